#pragma once

#include <QJsonArray>
#include <QStringList>

#include <functional>

// The internal directory as the master files computers into it: the list of network objects kept
// in the configuration, changed by edits that are made again on the list as stored when saving
// (never replaced as a whole, which would drop what other programs stored meanwhile), and saved
// at once.
class InternalDirectoryStore
{
public:
    // Whether the configured directory is the internal one (or none is configured), so the master
    // may file computers at all.
    static bool usesInternalDirectory();
    static QJsonArray networkObjects();
    // False when a stored value is there but no list: whoever rewrites the list must leave it alone.
    static bool networkObjectsStoredAsList();
    // Changes the list by the function and saves the configuration. The function runs again on the
    // list as stored when the configuration is written, so that what others stored meanwhile stays.
    static bool editNetworkObjects(const std::function<void(QJsonArray&)>& edit, QString* error = nullptr);
    static QStringList locationNames();
    // Files the computer under the location (created when needed; matched by name, the last
    // namesake wins) and saves the configuration. A computer with the same host address in that
    // location is updated in place. False when nothing had to change, when the stored list is no
    // list (it is never replaced) or when saving failed.
    static bool addComputer(const QString& location, const QString& name, const QString& host, const QString& mac);
};
