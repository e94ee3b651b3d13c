#pragma once

#include <QIcon>
#include <QStringListModel>

class FileRelayController;

// The files of a distribution with an icon for their state.
class FileRelayListModel : public QStringListModel
{
    Q_OBJECT
public:
    FileRelayListModel(FileRelayController* controller, QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role) const override;

private:
    FileRelayController* const m_controller;
    const QIcon m_scheduledIcon;
    const QIcon m_transferringIcon;
    const QIcon m_finishedIcon;
};
