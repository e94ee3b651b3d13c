/*
 * Exercises the static LbxUserConfig helpers with no core running, against the real per-user
 * folder that QStandardPaths reports: file locations, the refusal of key names, the identity
 * queries, the overlay target and the writing of the per-user file. Configuration objects are
 * filled in memory through the local setValues helper, sometimes backed by a JsonStore or a
 * system-scope LocalStore. Each written file is read back and compared, either byte for byte or as
 * parsed JSON. The cleanup slot deletes the per-user file after every test, so each test starts
 * without one.
 */
#include <QtTest>

#include "ConfigurationJsonStore.h"
#include "ConfigurationLocalStore.h"
#include "ConfigurationObject.h"
#include "LbxUserConfig.h"
#include "TestEnvironment.h"

using Configuration::JsonStore;
using Configuration::Object;
using Configuration::Store;

namespace
{

// Returns an empty array when the file cannot be opened, so a missing file simply compares unequal
// to any expected content.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Splits each key at its last slash into section and name: for "Master/HideLocalComputer" the
// separator is at 6, the name is "HideLocalComputer" and the section is "Master".
void setValues(Object& object, const QVariantMap& values)
{
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        const auto separator = it.key().lastIndexOf(QLatin1Char('/'));
        object.setValue(it.key().mid(separator + 1), *it, it.key().left(separator));
    }
}

}

class LbxUserConfigTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs after every test function and every data row, so a per-user file written by one test
    // never reaches the next; the overlay and saveUserPart tests depend on starting without that
    // file.
    void cleanup()
    {
        QFile::remove(LbxUserConfig::userConfigFile());
    }

    // Without a core the personal application-data folder is the platform's default one.
    void userFiles()
    {
        const QString appData = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Labrix");
        QCOMPARE(LbxUserConfig::userConfigFile(), appData + QStringLiteral("/Labrix.json"));
        QCOMPARE(LbxUserConfig::personalPublicKeyPath(QStringLiteral("teacher-1_a")), appData + QStringLiteral("/keys/public/teacher-1_a/key"));
        // Asking for a key path must only compute the name: the keys folder may not be created as
        // a side effect.
        QVERIFY(!QFileInfo::exists(appData + QStringLiteral("/keys")));
    }

    // The rows cover a parent reference, a relative path climbing two levels, an empty name and a
    // name with a blank; each must give an empty path instead of one outside the public key
    // folder.
    void personalPublicKeyPathRefusesNamesThatLeaveTheFolder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent") << QStringLiteral("..");
        QTest::newRow("path") << QStringLiteral("../../x");
        QTest::newRow("empty") << QString();
        QTest::newRow("blank") << QStringLiteral("a b");
    }

    void personalPublicKeyPathRefusesNamesThatLeaveTheFolder()
    {
        QFETCH(QString, name);
        QCOMPARE(LbxUserConfig::personalPublicKeyPath(name), QString());
    }

    // This platform has no numeric user ids: every identity query answers "unknown".
    void userIdentities()
    {
        // -1 means "no such user" in every query; the loop tries a root-like 0, an ordinary 1000
        // and -1 itself, and every answer must be empty.
        QCOMPARE(LbxUserConfig::callerUid(), -1);
        QCOMPARE(LbxUserConfig::effectiveUserUid(), -1);
        QCOMPARE(LbxUserConfig::keyOwnerUid(), -1);
        for (const int uid : {0, 1000, -1}) {
            QCOMPARE(LbxUserConfig::homeOfUid(uid), QString());
            QCOMPARE(LbxUserConfig::loginNameOfUid(uid), QString());
            QCOMPARE(LbxUserConfig::groupsOfUid(uid), QStringList());
            QCOMPARE(LbxUserConfig::primaryGroupOfUid(uid), QString());
        }
        QVERIFY(LbxUserConfig::localUsers().isEmpty());

        // With no known key owner, chownToKeyOwner must leave the owner of an existing folder
        // unchanged.
        QTemporaryDir folder;
        const auto before = QFileInfo(folder.path()).ownerId();
        LbxUserConfig::chownToKeyOwner(folder.path());
        QCOMPARE(QFileInfo(folder.path()).ownerId(), before);
    }

    // A negative uid is stored as -1, while 0 and positive uids are kept as given: -5 reads back
    // as -1 and 1000 as 1000.
    void keyOwnerUid_data()
    {
        QTest::addColumn<int>("uid");
        QTest::addColumn<int>("stored");
        QTest::newRow("negative") << -5 << -1;
        QTest::newRow("user") << 1000 << 1000;
        QTest::newRow("root") << 0 << 0;
    }

    void keyOwnerUid()
    {
        QFETCH(int, uid);
        QFETCH(int, stored);
        LbxUserConfig::setKeyOwnerUid(uid);
        QCOMPARE(LbxUserConfig::keyOwnerUid(), stored);
        // Resets the stored owner so that later tests see -1 again.
        LbxUserConfig::setKeyOwnerUid(-1);
    }

    // The pointer must fall back to null once the Object it names is destroyed at the end of the
    // inner block, so a dangling target is never handed out.
    void overlayTargetIsForgottenWithItsObject()
    {
        QVERIFY(LbxUserConfig::overlayTarget() == nullptr);
        {
            Object object(nullptr);
            LbxUserConfig::setOverlayTarget(&object);
            QCOMPARE(LbxUserConfig::overlayTarget(), &object);
        }
        QVERIFY(LbxUserConfig::overlayTarget() == nullptr);
    }

    // Without a core there is no user context: the per-user file is never laid over anything.
    void noOverlayOutsideAUserContext()
    {
        QVERIFY(!LbxUserConfig::isUserContext());

        // The per-user file sets HideLocalComputer to false while the system store holds true, so
        // the test can tell whether the overlay was applied; after overlay the value must still be
        // the system's true.
        QDir().mkpath(QFileInfo(LbxUserConfig::userConfigFile()).absolutePath());
        QFile file(LbxUserConfig::userConfigFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"Master":{"HideLocalComputer":false}})");
        file.close();

        QTemporaryDir folder;
        JsonStore store(Store::Scope::System, folder.filePath(QStringLiteral("system.json")));
        Object system(nullptr);
        system.setValue(QStringLiteral("HideLocalComputer"), true, QStringLiteral("Master"));
        QVERIFY(store.flush(&system));

        Object object(&store);
        LbxUserConfig::setOverlayTarget(&object);
        object.reloadFromStore();
        LbxUserConfig::overlay(object);
        QCOMPARE(object.value(QStringLiteral("HideLocalComputer"), QStringLiteral("Master")), QVariant(true));
        LbxUserConfig::setOverlayTarget(nullptr);
    }

    // Master, UI and InternalDirectory are written, while Network and Core are left out; the
    // expected text also shows arrays wrapped in a JsonStoreArray object, keys in sorted order,
    // four-space indentation and a trailing newline.
    void saveUserPartWritesOnlyTheUserSections()
    {
        Object object(nullptr);
        setValues(object, {{QStringLiteral("Master/HideLocalComputer"), false},
                           {QStringLiteral("UI/Style"), 1},
                           {QStringLiteral("InternalDirectory/NetworkObjects"), QJsonArray{1}},
                           {QStringLiteral("Network/CorlanServerPort"), 11100},
                           {QStringLiteral("Core/ApplicationVersion"), 11}});

        // A successful save must leave the error string as it was rather than clearing it.
        QString error = QStringLiteral("untouched");
        QVERIFY(LbxUserConfig::saveUserPart(object, &error));
        QCOMPARE(error, QStringLiteral("untouched"));

        const auto path = LbxUserConfig::userConfigFile();
        // The saved file must grant neither read nor write access to the group or to others.
        QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());

        const QByteArray expected = R"({
    "InternalDirectory": {
        "NetworkObjects": {
            "JsonStoreArray": [
                1
            ]
        }
    },
    "Master": {
        "HideLocalComputer": false
    },
    "UI": {
        "Style": 1
    }
}
)";
        QCOMPARE(readFile(path), expected);
    }

    // Values the machine's configuration holds alike are not copied into the per-user file, where
    // they would hide every later change an administrator makes; values the file named before stay.
    void saveUserPartKeepsOnlyTheUsersOwnValues()
    {
        // The system-scope store is written here and cleared after the save, so the machine values
        // do not reach other tests.
        Configuration::LocalStore store(Store::Scope::System);
        Object machine(nullptr);
        setValues(machine, {{QStringLiteral("Master/HideLocalComputer"), true},
                            {QStringLiteral("Master/AutoOpenComputerSelectPanel"), false},
                            {QStringLiteral("InternalDirectory/NetworkObjects"), QJsonArray{1}},
                            {QStringLiteral("UI/Style"), 2},
                            {QStringLiteral("Network/CorlanServerPort"), 11100}});
        QVERIFY(store.flush(&machine));

        QDir().mkpath(QFileInfo(LbxUserConfig::userConfigFile()).absolutePath());
        QFile file(LbxUserConfig::userConfigFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"UI":{"Style":2}})");
        file.close();

        // Against the machine values, HideLocalComputer and NetworkObjects are equal and are
        // dropped, and AutoOpenComputerSelectPanel differs and is kept. UI/Style equals the
        // machine value but stays because the old file already named it. TermsNoticeVersion is new
        // and is kept, and the Network section is never written.
        Object object(nullptr);
        setValues(object, {{QStringLiteral("Master/HideLocalComputer"), true},
                           {QStringLiteral("Master/AutoOpenComputerSelectPanel"), true},
                           {QStringLiteral("InternalDirectory/NetworkObjects"), QJsonArray{1}},
                           {QStringLiteral("UI/Style"), 2},
                           {QStringLiteral("UI/TermsNoticeVersion"), QStringLiteral("2026-11-06")},
                           {QStringLiteral("Network/CorlanServerPort"), 11100}});
        QVERIFY(LbxUserConfig::saveUserPart(object));
        QVERIFY(store.clear());

        const auto saved = QJsonDocument::fromJson(readFile(LbxUserConfig::userConfigFile())).object();
        const QJsonObject expected{
            {QStringLiteral("Master"), QJsonObject{{QStringLiteral("AutoOpenComputerSelectPanel"), true}}},
            {QStringLiteral("UI"), QJsonObject{{QStringLiteral("Style"), 2},
                                               {QStringLiteral("TermsNoticeVersion"), QStringLiteral("2026-11-06")}}}};
        QCOMPARE(saved, expected);
    }

    void saveUserPartReportsFailure()
    {
        // A folder where the file should be makes the write fail for every user, root included.
        QDir().mkpath(LbxUserConfig::userConfigFile());
        Object object(nullptr);
        object.setValue(QStringLiteral("HideLocalComputer"), false, QStringLiteral("Master"));

        QString error;
        // ignoreMessage also fails the test if this critical message is never logged, so the
        // failure must be reported both through the log and through the error string.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("could not write to configuration file")));
        QVERIFY(!LbxUserConfig::saveUserPart(object, &error));
        // The reason comes with the file's name.
        QVERIFY2(error.startsWith(QStringLiteral("Could not write user configuration file %1: ")
                                      .arg(LbxUserConfig::userConfigFile())) &&
                     error.contains(QLatin1String("is a folder")),
                 qPrintable(error));
        // Removes the folder by hand, because cleanup's QFile::remove does not delete a folder.
        QVERIFY(QDir().rmdir(LbxUserConfig::userConfigFile()));
    }

    void systemPartDiffers_data()
    {
        QTest::addColumn<QVariantMap>("a");
        QTest::addColumn<QVariantMap>("b");
        QTest::addColumn<bool>("differs");

        // Changes only in the user sections (Master, UI) or in Core must not count as differences,
        // while a changed Network port or a new plug-in key must count.
        const QVariantMap base{{QStringLiteral("Network/CorlanServerPort"), 11100}, {QStringLiteral("Master/HideLocalComputer"), true}};
        auto userChange = base;
        userChange[QStringLiteral("Master/HideLocalComputer")] = false;
        userChange[QStringLiteral("UI/Style")] = 1;
        auto coreChange = base;
        coreChange[QStringLiteral("Core/ApplicationVersion")] = 11;
        auto systemChange = base;
        systemChange[QStringLiteral("Network/CorlanServerPort")] = 11101;
        auto pluginChange = base;
        pluginChange[QStringLiteral("Plugin/Instance/Key")] = QStringLiteral("x");

        QTest::newRow("equal") << base << base << false;
        QTest::newRow("user sections only") << base << userChange << false;
        QTest::newRow("Core only") << base << coreChange << false;
        QTest::newRow("system section") << base << systemChange << true;
        QTest::newRow("plug-in section") << base << pluginChange << true;
    }

    void systemPartDiffers()
    {
        QFETCH(QVariantMap, a);
        QFETCH(QVariantMap, b);
        QFETCH(bool, differs);

        Object first(nullptr);
        setValues(first, a);
        Object second(nullptr);
        setValues(second, b);
        QCOMPARE(LbxUserConfig::systemPartDiffers(first, second), differs);
        // Checked in both orders, because a key present in only one object must count the same
        // from either side.
        QCOMPARE(LbxUserConfig::systemPartDiffers(second, first), differs);
    }
};

CORLAN_TEST_GUILESS_MAIN(LbxUserConfigTest)
#include "test_lbxuserconfig.moc"
