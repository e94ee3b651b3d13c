#pragma once

#include <QJsonArray>

#include "ConfigurationPagePluginInterface.h"
#include "DesktopToolsConfiguration.h"
#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

class CorlanMasterInterface;
class QMenu;

// Starts programs and opens websites in the students' sessions. Programs run from the server as
// the logged-on user; a website is opened by a session worker that ends after each message.
// Stored programs and websites (configured ones and the teacher's own) are sub-features that show
// as the entries of the tool buttons' menus.
class DesktopToolsFeaturePlugin : public QObject,
                                  PluginInterface,
                                  FeatureProviderInterface,
                                  ConfigurationPagePluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.DesktopTools")
    Q_INTERFACES(PluginInterface FeatureProviderInterface ConfigurationPagePluginInterface)
public:
    enum class Argument {
        Applications,
        WebsiteUrls
    };
    Q_ENUM(Argument)

    explicit DesktopToolsFeaturePlugin(QObject* parent = nullptr);
    ~DesktopToolsFeaturePlugin() override = default;

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;
    void upgrade(const QVersionNumber& oldVersion) override;

    const FeatureList& featureList() const override
    {
        return m_features;
    }

    bool controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                        const ComputerControlInterfaceList& computerControlInterfaces) override;
    bool startFeature(CorlanMasterInterface& master, const Feature& feature,
                      const ComputerControlInterfaceList& computerControlInterfaces) override;
    bool handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                              const FeatureMessage& message) override;
    bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) override;

    ConfigurationPage* createConfigurationPage() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    DesktopToolsConfiguration& configuration()
    {
        return m_configuration;
    }

    // The key of an argument in controlFeature()'s map: the enumerator's name starting in lower case.
    static QString argumentKeyName(Argument argument);

    // Program and parameters of a command line, split into words as a POSIX shell quotes them
    // (single quotes, double quotes with backslash escapes, a backslash outside quotes) but with
    // no shell run and nothing expanded. An unterminated quote leaves the line incomplete: it is
    // refused rather than guessed at. A blank line gives an empty program.
    struct CommandLine
    {
        QString program;
        QStringList parameters;
        bool complete = true;
    };
    static CommandLine splitCommandLine(const QString& commandLine);

    static void runApplicationAsUser(const QString& commandLine);
    static bool openWebsite(const QString& url);

public Q_SLOTS:
    void updateFeatures();

private:
    static CorlanMasterInterface* master();

    void startApplications(const QString& applications, const QString& saveItemName, CorlanMasterInterface& master,
                           const ComputerControlInterfaceList& computerControlInterfaces);
    void openWebsiteOnComputers(const QString& website, const QString& saveItemName, CorlanMasterInterface& master,
                                const ComputerControlInterfaceList& computerControlInterfaces);
    void rememberItem(CorlanMasterInterface& master, int type, const QString& name, const QString& path);

    static FeatureList subFeatures(const Feature& parent, const QJsonArray& items, const QString& descriptionFormat,
                                   const QString& customName);
    static bool containsUid(const FeatureList& features, Feature::Uid uid);
    QString storedPath(Feature::Uid uid) const;

    void reloadLists();
    void installMenuFilter(CorlanMasterInterface& master, const QString& buttonName);
    void showMenuAgain(const QString& buttonName);

    DesktopToolsConfiguration m_configuration;
    QJsonArray m_predefinedApplications;
    QJsonArray m_predefinedWebsites;
    const Feature m_startAppFeature;
    const Feature m_openWebsiteFeature;
    FeatureList m_appSubFeatures;
    FeatureList m_websiteSubFeatures;
    FeatureList m_features;
};
