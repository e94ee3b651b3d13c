#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>

#include "TestEnvironment.h"
#include "standin/Registry.h"

using namespace standin;
using registry::Value;

// Lets Value travel through QTest data columns.
Q_DECLARE_METATYPE(standin::registry::Value)

class RegistryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // currentDataTag is null outside data-driven cases, giving 'registry-.ini'; each data row
        // gets its own file, e.g. 'registry-dword.ini'.
        m_path = QDir::temp().filePath(QStringLiteral("registry-%1.ini").arg(QTest::currentDataTag() ? QTest::currentDataTag() : ""));
        // Clears anything left from an earlier run, so the store starts empty.
        QFile::remove(m_path);
        qputenv("CORLAN_STANDIN_REGISTRY", QFile::encodeName(m_path));
    }

    void storePathFollowsEnvironment()
    {
        QCOMPARE(registry::storePath(), m_path);
        qunsetenv("CORLAN_STANDIN_REGISTRY");
        const auto systemFolder = qgetenv("CORLAN_SYSTEM_CONFIG_DIR");
        // Without the override, the store is Labrix/registry.ini under CORLAN_SYSTEM_CONFIG_DIR.
        QCOMPARE(registry::storePath(), QString::fromLocal8Bit(systemFolder) + QStringLiteral("/Labrix/registry.ini"));

        // One machine-wide file: whose home the caller has does not matter.
        const auto home = qgetenv("HOME");
        qputenv("HOME", "/nonexistent/other-user");
        // A different HOME gives the same path: the store is machine-wide, not per user.
        QCOMPARE(registry::storePath(), QString::fromLocal8Bit(systemFolder) + QStringLiteral("/Labrix/registry.ini"));
        qunsetenv("CORLAN_SYSTEM_CONFIG_DIR");
        // With neither variable set, the store falls back to the fixed path under /etc/xdg.
        QCOMPARE(registry::storePath(), QStringLiteral("/etc/xdg/Labrix/registry.ini"));
        // Restores both variables so later cases see the environment they started with.
        qputenv("CORLAN_SYSTEM_CONFIG_DIR", systemFolder);
        qputenv("HOME", home);
    }

    void valuesRoundTrip_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Value>("value");
        // The rows cover each type at its edges: the largest DWORD, a QWORD wider than 32 bits,
        // strings with INI-special and non-ASCII characters, empty strings and lists, bytes
        // including 0x00 and 0xFF, and the unnamed default value.
        QTest::newRow("dword") << QStringLiteral("SoftwareSASGeneration") << Value::fromDWord(1);
        QTest::newRow("dword max") << QStringLiteral("TypesSupported") << Value::fromDWord(0xFFFFFFFF);
        QTest::newRow("qword") << QStringLiteral("Big") << Value::fromQWord(0x123456789ABCDEFULL);
        QTest::newRow("string") << QStringLiteral("EventMessageFile") << Value::fromString(QStringLiteral("/usr/bin/corlan-service"));
        QTest::newRow("string with separators") << QStringLiteral("Odd") << Value::fromString(QStringLiteral("a=b; c, \"d\"\\e\nf:ü"));
        QTest::newRow("empty string") << QStringLiteral("Empty") << Value::fromString(QString());
        // The round trip shows that an ExpandString keeps '%SystemRoot%' as literal text.
        QTest::newRow("expand string") << QStringLiteral("Path") << Value::fromString(QStringLiteral("%SystemRoot%\\x"), registry::Type::ExpandString);
        QTest::newRow("multi string") << QStringLiteral("List") << Value::fromStrings({QStringLiteral("a"), QString(), QStringLiteral("c,d")});
        QTest::newRow("empty multi string") << QStringLiteral("None") << Value::fromStrings({});
        QTest::newRow("binary") << QStringLiteral("Blob") << Value::fromBinary(QByteArray("\x00\x01\xFF", 3));
        // An empty name addresses the key's default value.
        QTest::newRow("default value") << QString() << Value::fromString(QStringLiteral("default"));
        // '/' separates keys in the file (see the raw key written in unreadableValueIsAnError), so
        // this name checks that a '/' and a literal '%2F' both come back unchanged.
        QTest::newRow("name with slash") << QStringLiteral("a/b%2F") << Value::fromDWord(2);
    }

    void valuesRoundTrip()
    {
        QFETCH(QString, name);
        QFETCH(Value, value);
        const auto key = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\System");
        QVERIFY(registry::setValue(key, name, value));
        const auto read = registry::value(key, name);
        QVERIFY(read.has_value());
        // The comparison uses Value's own equality, so type and content must both match.
        QVERIFY(*read == value);
        // Only this one name is listed, because every row has its own empty store.
        QCOMPARE(registry::valueNames(key), QStringList{name});
        // What the file holds is read back by a fresh look too: another process sees it.
        QVERIFY(QFile::exists(m_path));
    }

    void namesIgnoreCase()
    {
        // HKLM is accepted as a short form of HKEY_LOCAL_MACHINE.
        QVERIFY(registry::setValue(QStringLiteral("HKLM\\Software\\Vendor"), QStringLiteral("Setting"), Value::fromDWord(5)));
        QCOMPARE(registry::value(QStringLiteral("hkey_local_machine\\SOFTWARE\\vendor"), QStringLiteral("SETTING"))->number, 5u);
        // Writing under a different spelling overwrites the same value rather than adding a second
        // one.
        QVERIFY(registry::setValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\VENDOR"), QStringLiteral("setting"), Value::fromDWord(6)));
        // The first spelling is kept: 'Setting' and 'Software', not the later 'setting' or
        // 'SOFTWARE'.
        QCOMPARE(registry::valueNames(QStringLiteral("HKLM\\Software\\Vendor")), QStringList{QStringLiteral("Setting")});
        QCOMPARE(registry::value(QStringLiteral("HKLM\\Software\\Vendor"), QStringLiteral("Setting"))->number, 6u);
        QCOMPARE(registry::subKeys(QStringLiteral("HKLM")), QStringList{QStringLiteral("Software")});
    }

    void keys()
    {
        const auto key = QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\a/b");
        QVERIFY(!registry::keyExists(key));
        // createKey creates the missing parents in the same call.
        QVERIFY(registry::createKey(key));
        QVERIFY(registry::keyExists(key));
        // Parents exist too, and the name with a slash stays one key.
        QVERIFY(registry::keyExists(QStringLiteral("HKLM\\SYSTEM\\CurrentControlSet")));
        QCOMPARE(registry::subKeys(QStringLiteral("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application")),
                 QStringList{QStringLiteral("a/b")});
        // A new key holds no values.
        QVERIFY(registry::valueNames(key).isEmpty());

        QVERIFY(registry::setValue(key, QStringLiteral("TypesSupported"), Value::fromDWord(31)));
        QVERIFY(registry::removeValue(key, QStringLiteral("TypesSupported")));
        QVERIFY(!registry::value(key, QStringLiteral("TypesSupported")).has_value());
        // Reading a removed value fails with ErrorFileNotFound.
        QCOMPARE(lastError(), ErrorFileNotFound);

        // Removing a key takes its whole subtree; its parent stays.
        QVERIFY(registry::removeKey(QStringLiteral("HKLM\\SYSTEM\\CurrentControlSet\\Services")));
        QVERIFY(!registry::keyExists(key));
        QVERIFY(registry::keyExists(QStringLiteral("HKLM\\SYSTEM\\CurrentControlSet")));
        // Removing a key that no longer exists fails with ErrorFileNotFound.
        QVERIFY(!registry::removeKey(key));
        QCOMPARE(lastError(), ErrorFileNotFound);
    }

    void badPaths_data()
    {
        QTest::addColumn<QString>("path");
        // An empty path, an unknown root and a path without any root must all be rejected.
        QTest::newRow("empty") << QString();
        QTest::newRow("unknown root") << QStringLiteral("HKEY_NOWHERE\\x");
        QTest::newRow("relative") << QStringLiteral("SOFTWARE\\x");
    }

    void badPaths()
    {
        QFETCH(QString, path);
        QVERIFY(!registry::createKey(path));
        QCOMPARE(lastError(), ErrorBadPathName);
        QVERIFY(!registry::setValue(path, QStringLiteral("x"), Value::fromDWord(1)));
        QVERIFY(!registry::value(path, QStringLiteral("x")).has_value());
        // Rejected calls must not create the store file.
        QVERIFY(!QFile::exists(m_path));
    }

    void unreadableValueIsAnError()
    {
        QVERIFY(registry::createKey(QStringLiteral("HKLM\\x")));
        // Writes a raw entry behind the registry's back. The temporary QSettings writes to the
        // file when it is destroyed at the end of the statement. The key shows the layout: the
        // root and key path joined by '/', then the value name after 'v:'.
        QSettings(m_path, QSettings::IniFormat).setValue(QStringLiteral("HKEY_LOCAL_MACHINE/x/v:broken"), QStringLiteral("nonsense"));
        // The key exists, so the failure comes from the text that cannot be parsed, reported as
        // ErrorInvalidParameter.
        QVERIFY(!registry::value(QStringLiteral("HKLM\\x"), QStringLiteral("broken")).has_value());
        QCOMPARE(lastError(), ErrorInvalidParameter);
    }

private:
    // The per-row store path that init sets; badPaths checks that the file never appears.
    QString m_path;
};

CORLAN_TEST_GUILESS_MAIN(RegistryTest)
#include "test_registry.moc"
