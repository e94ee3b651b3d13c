#pragma once

#include <QDialog>
#include <QJsonArray>
#include <QStringList>

// The master files computers into the internal directory itself: computers that accepted an
// invitation and computers typed in by hand go into the configuration's list of network objects.
class LbxConnectDialog : public QDialog
{
    Q_OBJECT
public:
    // Whether the configured directory is the internal one (or none is configured), so the master
    // may file computers at all.
    static bool usesInternalDirectory();
    static QJsonArray networkObjects();
    static QStringList locationNames();
    // Files the computer under the location (created when needed; matched by name, the last
    // namesake wins) and saves the configuration. A computer with the same host address in that
    // location is updated in place. False when nothing had to change, when the stored list is no
    // list (it is never replaced) or when saving failed.
    static bool addComputer(const QString& location, const QString& name, const QString& host, const QString& mac);
};
