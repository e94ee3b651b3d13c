#pragma once

#include <memory>

#include <QDialog>

#include "CorlanCoreExport.h"

// The "About" window of the master and the configurator: version, contributors, translation note
// and licence.
class CORLAN_CORE_EXPORT AboutDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

    static QString websiteUrl();
    static QString donationUrl();

public Q_SLOTS:
    void openDonationWebsite();

private:
    struct Form;
    std::unique_ptr<Form> m_form;
};
