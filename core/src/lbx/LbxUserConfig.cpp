/*
 * Splits the program's configuration into a per-user part, kept as a JSON file in the user's
 * personal application data folder, and a machine part. overlay reads the per-user file and lays
 * its user sections over a configuration without marking them as changes. saveUserPart takes a
 * lock file, rebuilds the view the user sees (the machine's values with the stored file over
 * them), applies only this program's changes to it, and writes back just the user's own values.
 * Machine sections are written to a temporary file and handed to an elevated command-line program.
 * Key migration copies keys from a legacy program-data folder into an empty key folder, and
 * describeKeyProblem explains missing or unreadable private keys.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QPointer>
#include <QTemporaryDir>

#include "ConfigurationJsonStore.h"
#include "ConfigurationObject.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "PlatformCoreFunctions.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "LbxUserConfig.h"
#include "config/ConfigurationFiles.h"

namespace
{

// Held weakly: a destroyed configuration must not stay the target.
QPointer<Configuration::Object> s_overlayTarget;

// Key owner user id set by setKeyOwnerUid; any negative value means none and is reported as -1.
int s_keyOwnerUid = -1;

// Owner read and write only: the mode for private keys, and the mode every copy is created with
// before its final rights are set.
constexpr QFile::Permissions OwnerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
// Public keys may be read by everyone, but only the owner writes them.
constexpr QFile::Permissions PublicKeyFile = OwnerOnlyFile | QFile::ReadGroup | QFile::ReadOther;
// Owner execute is needed so the owner can enter the folder.
constexpr QFile::Permissions OwnerOnlyFolder = OwnerOnlyFile | QFile::ExeOwner;

// Prefers the platform plugin's folder; without a core or plugin it falls back to expanding the
// %APPDATA% placeholder.
QString personalAppDataPath()
{
    const auto core = CorlanCore::instance();
    if (core && core->platformPlugin()) {
        return core->platformPlugin()->filesystemFunctions().personalAppDataPath();
    }
    return Configuration::Files::expandPath(QStringLiteral("%APPDATA%"));
}

// Gives the legacy folder for one kind of key, e.g. kind "private" ends in /keys/private under the
// program data path.
QString legacyKeyDirectory(const QString& kind)
{
    return QDir::toNativeSeparators(Filesystem::programDataPath() + QStringLiteral("/Corlan/keys/") + kind);
}

// Each key sits in its own subfolder: directory D and name "alice" give D/alice/key in native
// separators.
QString keyFile(const QString& directory, const QString& name)
{
    return QDir::toNativeSeparators(directory + QLatin1Char('/') + name + QStringLiteral("/key"));
}

// The copy is created with owner-only access and only then filled, so a private key is never
// readable by others, not even for a moment; an existing file or link is never written through.
bool copyKeyFile(const QString& sourcePath, const QString& targetPath, QFile::Permissions permissions)
{
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly)) {
        return false;
    }
    QFile target(targetPath);
    // NewOnly makes the open fail if anything already exists at the name; the mask keeps group and
    // other read bits off until the content is complete.
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly, permissions & OwnerOnlyFile)) {
        return false;
    }

    bool copied = true;
    // Copies in 64 KiB blocks; an empty read before the end or a short write ends the loop as a
    // failure.
    while (copied && !source.atEnd()) {
        const auto block = source.read(64 * 1024);
        copied = !block.isEmpty() && target.write(block) == block.size();
    }
    copied = copied && target.flush();
    if (copied) {
        // On the open file: the name could point elsewhere by now.
        target.setPermissions(permissions);
    }
    target.close();

    // A half-written key is no key: it would only block a later copy.
    if (!copied || target.error() != QFileDevice::NoError) {
        // Removing after close drops the partial file so the next migration can try this key
        // again.
        target.remove();
        return false;
    }
    return true;
}

// Copies every valid key subfolder of the source into the target and returns how many keys were
// copied; keys the target already has are left alone.
int migrateKeyDirectory(const QString& sourceDirectory, const QString& targetDirectory, QFile::Permissions permissions)
{
    // OwnerOnlyFile lacks ReadOther, so it selects private handling; PublicKeyFile has it and
    // selects public handling.
    const bool privateKeys = !(permissions & QFile::ReadOther);
    int count = 0;

    // Each subfolder name is a key name; sorting by name gives a fixed copy order.
    const auto names = QDir(sourceDirectory).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const auto& name : names) {
        const auto targetPath = keyFile(targetDirectory, name);
        const auto sourcePath = keyFile(sourceDirectory, name);
        // Skips invalid names, keys the target already holds, a link at the target name (isSymLink
        // catches a dangling link that exists() reports as absent) and sources this process cannot
        // read.
        if (!CorlanCore::isAuthenticationKeyNameValid(name) || QFileInfo::exists(targetPath) ||
            QFileInfo(targetPath).isSymLink() || !QFileInfo(sourcePath).isReadable()) {
            continue;
        }

        const auto keyFolder = QFileInfo(targetPath).absolutePath();
        // For private keys both the key's folder and the base folder are narrowed to the owner
        // before any key is written into them.
        QDir().mkpath(keyFolder);
        if (privateKeys) {
            QFile::setPermissions(keyFolder, OwnerOnlyFolder);
            QFile::setPermissions(targetDirectory, OwnerOnlyFolder);
        }

        if (copyKeyFile(sourcePath, targetPath, permissions)) {
            ++count;
        }
    }
    return count;
}

// True when the folder holds at least one subfolder, i.e. at least one key; a missing folder gives
// false.
bool holdsSubdirectory(const QString& directory)
{
    return !QDir(directory).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty();
}

// userPart true keeps only top-level sections named in userSections, false keeps all others:
// {"Master":…, "Core":…} with true gives {"Master":…}.
QJsonObject filterSections(const QJsonObject& json, bool userPart)
{
    QJsonObject result;
    for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
        if (LbxUserConfig::userSections().contains(it.key()) == userPart) {
            result.insert(it.key(), it.value());
        }
    }
    return result;
}

// A stored list or object value of the JSON form, as opposed to a group of keys.
bool isStoredValue(const QJsonValue& value)
{
    // A non-object value is always a stored value; an object counts as a group unless it carries
    // one of the JSON store markers.
    const auto object = value.toObject();
    return !value.isObject() || object.contains(QStringLiteral("JsonStoreObject")) ||
           object.contains(QStringLiteral("JsonStoreArray"));
}

// The machine's store may be an INI file that keeps every plain value as text.
bool sameValue(const QJsonValue& a, const QJsonValue& b)
{
    // A JSON true and an INI "true" compare equal through their text; objects, arrays and a
    // missing value match only by plain equality.
    if (a == b) {
        return true;
    }
    if (a.isUndefined() || b.isUndefined() || a.isObject() || b.isObject() || a.isArray() || b.isArray()) {
        return false;
    }
    return a.toVariant().toString() == b.toVariant().toString();
}

// The values of `current` that are the user's own: those the per-user file held already, and those
// that differ from the machine's. The machine's values copied in would shadow every later change
// an administrator makes to them.
QJsonObject ownValues(const QJsonObject& current, const QJsonObject& machine, const QJsonObject& previous)
{
    // Recurses into groups with the matching machine and previous groups, empty when absent, and
    // drops groups left empty. Example: current {UI:{Theme:"dark",Size:"2"}}, machine
    // {UI:{Theme:"dark"}}, previous {} give {UI:{Size:"2"}}.
    QJsonObject result;
    for (auto it = current.constBegin(); it != current.constEnd(); ++it) {
        if (!isStoredValue(it.value())) {
            const auto group =
                ownValues(it.value().toObject(), machine.value(it.key()).toObject(), previous.value(it.key()).toObject());
            if (!group.isEmpty()) {
                result.insert(it.key(), group);
            }
        } else if (previous.contains(it.key()) || !sameValue(machine.value(it.key()), it.value())) {
            result.insert(it.key(), it.value());
        }
    }
    return result;
}

// A per-user file larger than this is no settings file of ours and is not read.
constexpr qint64 MaximumUserConfigFileSize = 64 * 1024 * 1024;

// Gives an empty object for a missing, oversized, unopenable or non-JSON file; of a valid file
// only the user sections are returned.
QJsonObject storedUserPart()
{
    QFile file(LbxUserConfig::userConfigFile());
    // Only a regular file: a FIFO in its place would block the program.
    if (!QFileInfo(file.fileName()).isFile() || file.size() > MaximumUserConfigFileSize ||
        !file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // The read limit also holds if the file grew after the size check.
    return filterSections(QJsonDocument::fromJson(file.read(MaximumUserConfigFileSize)).object(), true);
}

}

// Only the master, command-line and configurator components running without administrator rights
// count as a user context; any other component, or a call before the core and its plugin exist,
// does not.
bool LbxUserConfig::isUserContext()
{
    const auto core = CorlanCore::instance();
    if (core == nullptr || core->platformPlugin() == nullptr) {
        return false;
    }
    switch (core->component()) {
    case CorlanCore::Component::Master:
    case CorlanCore::Component::CLI:
    case CorlanCore::Component::Configurator:
        return !core->platformPlugin()->coreFunctions().isRunningAsAdmin();
    default:
        return false;
    }
}

QString LbxUserConfig::userConfigFile()
{
    return QDir::toNativeSeparators(personalAppDataPath() + QStringLiteral("/Labrix.json"));
}

// Top-level sections that make up the user part; every other section belongs to the machine part.
const QStringList& LbxUserConfig::userSections()
{
    static const QStringList sections{QStringLiteral("Master"), QStringLiteral("InternalDirectory"),
                                      QStringLiteral("NetworkObjectDirectory"), QStringLiteral("DesktopTools"),
                                      QStringLiteral("UI")};
    return sections;
}

void LbxUserConfig::setOverlayTarget(Configuration::Object* object)
{
    // Held weakly, so overlayTarget gives null once the object is destroyed.
    s_overlayTarget = object;
}

Configuration::Object* LbxUserConfig::overlayTarget()
{
    return s_overlayTarget.data();
}

// Does nothing outside a user context or when the per-user file gives no user sections.
void LbxUserConfig::overlay(Configuration::Object& object)
{
    if (!isUserContext()) {
        return;
    }

    const auto userPart = storedUserPart();
    if (userPart.isEmpty()) {
        return;
    }

    // A store-less object that only carries the values loaded from the JSON.
    Configuration::Object userConfiguration(Configuration::Store::Backend::None, Configuration::Store::Scope::User);
    Configuration::JsonStore::loadJson(userPart, &userConfiguration);
    // The user's own settings are laid over the machine's, not changes to be written to its store.
    object.mergeUntracked(userConfiguration);
}

// Returns true also when there is nothing to save; errorText may be null.
bool LbxUserConfig::saveUserPart(const Configuration::Object& object, QString* errorText)
{
    const auto filePath = userConfigFile();
    const auto failed = [&](const QString& reason) {
        if (errorText) {
            *errorText = tr("Could not write user configuration file %1").arg(filePath) + QStringLiteral(": ") + reason;
        }
        return false;
    };

    // Only this program's changes of the user sections go into what the file holds when it is
    // locked: a master and a command-line program of the same user both keep theirs.
    Configuration::Object changes(object);
    // With no change of the user sections left, the file is not touched and the call succeeds.
    changes.discardChanges(userSections(), true);
    if (!changes.hasChanges()) {
        return true;
    }

    // The folder must exist before the lock file can be created next to the settings file.
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    QLockFile lock(filePath + QStringLiteral(".lock"));
    // Waits up to 30000 ms for another process of the same user to release the lock.
    if (!Configuration::Files::takeLock(lock, 30000)) {
        return failed(tr("its lock file cannot be taken"));
    }

    // The user sees the machine's settings with the own file laid over them; the changes are made
    // to that view as it is now, so a computer an administrator added meanwhile stays in the list.
    const CorlanConfiguration machine;
    const auto stored = storedUserPart();
    Configuration::Object userFile(Configuration::Store::Backend::None, Configuration::Store::Scope::User);
    Configuration::JsonStore::loadJson(stored, &userFile);
    Configuration::Object current(Configuration::Store::Backend::None, Configuration::Store::Scope::User);
    // The machine's values go in first so that the stored user values override them.
    current.mergeUntracked(machine);
    current.mergeUntracked(userFile);
    auto tree = current.data();
    QString error;
    // The changes are applied to a copy of the merged tree; a failure is reported with the text it
    // gives.
    if (!changes.applyChanges(tree, &error, false)) {
        return failed(error);
    }
    Configuration::Object result(Configuration::Store::Backend::None, Configuration::Store::Scope::User);
    // Rebuilds an object key by key from the changed tree so it can be turned into JSON again.
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        result.setValue(it.key(), it.value());
    }

    const auto userPart = ownValues(filterSections(Configuration::JsonStore::toJson(result), true),
                                    filterSections(Configuration::JsonStore::toJson(machine), true), stored);
    // Written atomically with owner-only rights; the lock is released when it leaves scope at
    // return.
    if (!Configuration::Files::writeFileAtomically(filePath, QJsonDocument(userPart).toJson(QJsonDocument::Indented),
                                                   QFile::ReadOwner | QFile::WriteOwner, &error)) {
        return failed(error);
    }
    return true;
}

// True when any section outside the user sections and the "Core" section differs between the two
// configurations.
bool LbxUserConfig::systemPartDiffers(const Configuration::Object& a, const Configuration::Object& b)
{
    const auto systemPart = [](const Configuration::Object& object) {
        auto json = filterSections(Configuration::JsonStore::toJson(object), false);
        json.remove(QStringLiteral("Core"));
        return json;
    };
    return systemPart(a) != systemPart(b);
}

bool LbxUserConfig::applySystemPartElevated(const Configuration::Object& object, QString* errorText)
{
    // The temporary folder and the file in it are removed when temporaryDir is destroyed at
    // function end.
    const QTemporaryDir temporaryDir;
    const auto filePath = QDir::toNativeSeparators(temporaryDir.filePath(QStringLiteral("labrix-system.json")));
    const auto systemPart = filterSections(Configuration::JsonStore::toJson(object), false);
    // An invalid temporary folder and a failed write both give the same error text.
    if (!temporaryDir.isValid() ||
        !Configuration::Files::writeFileAtomically(filePath, QJsonDocument(systemPart).toJson(QJsonDocument::Indented),
                                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                       QFile::ReadOther)) {
        if (errorText) {
            *errorText = tr("Could not write temporary configuration file");
        }
        return false;
    }

    // The folder goes only after the program has ended: runElevatedCli waits for it.
    return runElevatedCli({QStringLiteral("config"), QStringLiteral("apply"), filePath}, errorText);
}

// Looks for the command-line program next to the running executable, with the platform's
// executable suffix, and asks the platform plugin to start it with administrator rights.
bool LbxUserConfig::runElevatedCli(const QStringList& arguments, QString* errorText)
{
    // Only the first two arguments are logged, e.g. "config" "apply", not the file path.
    vInfo() << "Labrix: elevated" << arguments.value(0) << arguments.value(1);

    const auto program = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() +
                                                  QStringLiteral("/corlan-wcli") + CorlanCore::executableSuffix());
    if (!QFileInfo(program).isExecutable()) {
        if (errorText) {
            *errorText = tr("The program %1 is missing. It must be installed next to this program.").arg(program);
        }
        return false;
    }

    const auto core = CorlanCore::instance();
    const auto platform = core ? core->platformPlugin() : nullptr;
    // A missing plugin, a cancelled prompt and a refused account all give the same message.
    if (platform == nullptr || !platform->coreFunctions().runProgramAsAdmin(program, arguments)) {
        if (errorText) {
            *errorText = tr("The change requires administrator rights. It was cancelled or the account is not "
                            "an administrator of this computer.");
        }
        return false;
    }
    return true;
}

int LbxUserConfig::callerUid()
{
    return -1;
}

int LbxUserConfig::effectiveUserUid()
{
    return -1;
}

void LbxUserConfig::setKeyOwnerUid(int uid)
{
    s_keyOwnerUid = uid;
}

// Any negative value stored gives -1, so callers need test only for -1.
int LbxUserConfig::keyOwnerUid()
{
    return s_keyOwnerUid < 0 ? -1 : s_keyOwnerUid;
}

QString LbxUserConfig::homeOfUid(int uid)
{
    Q_UNUSED(uid)
    return {};
}

QString LbxUserConfig::loginNameOfUid(int uid)
{
    Q_UNUSED(uid)
    return {};
}

QStringList LbxUserConfig::groupsOfUid(int uid)
{
    Q_UNUSED(uid)
    return {};
}

QString LbxUserConfig::primaryGroupOfUid(int uid)
{
    Q_UNUSED(uid)
    return {};
}

QList<QPair<int, QString>> LbxUserConfig::localUsers()
{
    return {};
}

void LbxUserConfig::chownToKeyOwner(const QString& path)
{
    Q_UNUSED(path)
}

// The service migrates public keys and a user-context program migrates private keys; any other
// component migrates nothing.
void LbxUserConfig::migrateLegacyKeys()
{
    const auto core = CorlanCore::instance();
    if (core == nullptr) {
        return;
    }

    const auto migrate = [core](const QString& baseDir, const QString& kind, QFile::Permissions permissions,
                                const char* what) {
        // The configured base folder may hold placeholders that the core's filesystem expands.
        const auto target = core->filesystem()->expandPath(baseDir);
        // A target with any key subfolder is taken as in use: nothing is migrated into it, even
        // keys it lacks.
        if (holdsSubdirectory(target)) {
            return;
        }
        const auto count = migrateKeyDirectory(legacyKeyDirectory(kind), target, permissions);
        if (count > 0) {
            vInfo() << "Labrix: migrated" << count << what << target;
        }
    };

    if (core->component() == CorlanCore::Component::Service) {
        migrate(core->configuration()->publicKeyBaseDir(), QStringLiteral("public"), PublicKeyFile, "public key(s) to");
    } else if (isUserContext()) {
        migrate(core->configuration()->privateKeyBaseDir(), QStringLiteral("private"), OwnerOnlyFile,
                "private key(s) to");
    }
}

// Returns an empty string for an invalid key name instead of a path in the personal folder.
QString LbxUserConfig::personalPublicKeyPath(const QString& name)
{
    if (!CorlanCore::isAuthenticationKeyNameValid(name)) {
        return {};
    }
    return QDir::toNativeSeparators(personalAppDataPath() + QStringLiteral("/keys/public/%1/key").arg(name));
}

// Builds a message for the user: key files that exist but cannot be opened, each with owner and
// group, or else that no key was found in the configured folder; both end with the same advice.
QString LbxUserConfig::describeKeyProblem()
{
    const auto core = CorlanCore::instance();
    const auto platform = core ? core->platformPlugin() : nullptr;
    const auto loginName =
        platform ? platform->userFunctions().currentUser(PlatformUserFunctions::UserProperty::LoginName) : QString();
    const auto expand = [core](const QString& path) {
        return core ? core->filesystem()->expandPath(path) : Configuration::Files::expandPath(path);
    };
    const auto configuredDirectory =
        core ? expand(core->configuration()->privateKeyBaseDir()) : expand(QStringLiteral("%APPDATA%/keys/private"));

    // The configured folder is usually the default one: each folder is looked at once.
    QStringList directories;
    QStringList cleanDirectories;
    for (const auto& directory : {configuredDirectory, expand(QStringLiteral("%APPDATA%/keys/private")),
                                  expand(QStringLiteral("%GLOBALAPPDATA%/keys/private")),
                                  legacyKeyDirectory(QStringLiteral("private"))}) {
        // Paths differing only in spelling, such as a doubled slash, count as one folder; the
        // first spelling is kept.
        const auto cleanDirectory = QDir::cleanPath(directory);
        if (!cleanDirectories.contains(cleanDirectory)) {
            cleanDirectories.append(cleanDirectory);
            directories.append(directory);
        }
    }

    QStringList unreadableFiles;
    for (const auto& directory : std::as_const(directories)) {
        const auto names = QDir(directory).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
        for (const auto& name : names) {
            const QString path = directory + QLatin1Char('/') + name + QStringLiteral("/key");
            QFile file(path);
            // Opening is the real test: a file that exists but cannot be opened is listed as
            // unreadable.
            if (file.exists() && !file.open(QIODevice::ReadOnly)) {
                const QFileInfo info(path);
                unreadableFiles.append(
                    QStringLiteral("%1 (%2:%3)").arg(QDir::toNativeSeparators(path), info.owner(), info.group()));
            }
        }
    }

    const auto advice = tr("Fix: open Labrix Configurator > Authentication keys > Create key pair (the key is created "
                           "for your account %1 and only you can read it), or use Master > Add computers which "
                           "creates the key automatically. Then pair the student computers again (invitation) or "
                           "import the new public key on them.")
                            .arg(loginName);

    // Unreadable files take precedence over the not-found message.
    if (!unreadableFiles.isEmpty()) {
        return tr("Private key file(s) exist but your account \"%1\" cannot read them:\n%2\n\n")
                   .arg(loginName, unreadableFiles.join(QLatin1Char('\n'))) +
               advice;
    }
    return tr("No private authentication key was found for your account \"%1\" in %2.\n\n")
               .arg(loginName, QDir::toNativeSeparators(configuredDirectory)) +
           advice;
}
