#pragma once

#include <QWidget>

#include "CorlanCoreExport.h"

// One page of the configuration program or of a plug-in's settings. The configuration program
// connects every page once, fills it whenever it (re)loads the configuration and lets it apply
// what needs more than the stored value after every successful save.
class CORLAN_CORE_EXPORT ConfigurationPage : public QWidget
{
    Q_OBJECT
public:
    explicit ConfigurationPage(QWidget* parent = nullptr);

    virtual void initWidgets() = 0;
    virtual void connectWidgets() = 0;
    virtual void applyPageSettings() = 0;

Q_SIGNALS:
    // The page replaced widgets of its own: their visibility has to be decided again.
    void widgetsChanged();
};
