/*
 * Data-driven checks of CorlanCore's static text helpers. cleanupFuncinfo reduces a compiler-style
 * function signature to its qualified name. shortenFuncinfo shortens it further when no core
 * instance exists. stripDomain drops a domain prefix, and isAuthenticationKeyNameValid screens key
 * names. Each _data slot fills a table, and QtTest runs the paired slot once per row, fetching the
 * columns by the names given to addColumn.
 */
#include <QtTest>

#include "CorlanCore.h"
#include "TestEnvironment.h"

class CorlanCoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanupFuncinfo_data()
    {
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QByteArray>("expected");

        // The rows expect return types, virtual, const, parameter lists, template arguments and a
        // trailing [with ...] note to be removed, while the class and function names survive.
        QTest::newRow("destructor") << QByteArray("virtual PluginManager::~PluginManager()") << QByteArray("PluginManager::~PluginManager");
        QTest::newRow("plain") << QByteArray("int CorlanCore::exec()") << QByteArray("CorlanCore::exec");
        QTest::newRow("const") << QByteArray("bool AuthenticationCredentials::hasCredentials(Type) const")
                               << QByteArray("AuthenticationCredentials::hasCredentials");
        QTest::newRow("templates") << QByteArray("QList<int> Foo<int>::bar(int) const") << QByteArray("Foo::bar");
        QTest::newRow("with note") << QByteArray("void X<T>::f() [with T = int]") << QByteArray("X::f");
        // The expected output keeps the operator's own <, >, <=, >= or () characters, so these are
        // not treated as template brackets or as the parameter list here.
        QTest::newRow("operator<") << QByteArray("bool operator<(const A&, const B&)") << QByteArray("operator<");
        QTest::newRow("operator>") << QByteArray("bool operator>(const A&, const B&)") << QByteArray("operator>");
        QTest::newRow("operator<=") << QByteArray("bool operator<=(const A&, const B&)") << QByteArray("operator<=");
        QTest::newRow("operator>=") << QByteArray("bool operator>=(const A&, const B&)") << QByteArray("operator>=");
        QTest::newRow("operator()") << QByteArray("void Foo::operator()(int)") << QByteArray("Foo::operator()");
        // Text without a closing parenthesis is expected back unchanged.
        QTest::newRow("no parenthesis") << QByteArray("a text without any closing parenthesis")
                                        << QByteArray("a text without any closing parenthesis");
        QTest::newRow("pointer result") << QByteArray("Foo* Bar::make()") << QByteArray("Bar::make");
        // For a function that returns a function pointer, the expected name is the one before the
        // inner parameter list (int), not before the outer one.
        QTest::newRow("function pointer") << QByteArray("void (* Foo::handler(int))(int)") << QByteArray("Foo::handler");
        // A null QByteArray in gives an empty result; QByteArray compares null and empty as equal.
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void cleanupFuncinfo()
    {
        QFETCH(QByteArray, signature);
        QFETCH(QByteArray, expected);
        QCOMPARE(CorlanCore::cleanupFuncinfo(signature), expected);
    }

    void shortenWithoutCore()
    {
        // Runs with no CorlanCore constructed and debugging off. For both signatures the expected
        // output is the class name followed by one colon, so CorlanCore::exec becomes CorlanCore:
        // .
        QVERIFY(CorlanCore::instance() == nullptr);
        QVERIFY(!CorlanCore::isDebugging());
        QCOMPARE(CorlanCore::shortenFuncinfo("int CorlanCore::exec()"), QByteArray("CorlanCore:"));
        QCOMPARE(CorlanCore::shortenFuncinfo("virtual CorlanCore::~CorlanCore()"), QByteArray("CorlanCore:"));
    }

    void stripDomain()
    {
        // Only the part up to the first backslash goes: a\b\c keeps b\c, and a name with no
        // backslash comes back as is.
        QCOMPARE(CorlanCore::stripDomain(QStringLiteral("DOMAIN\\user")), QStringLiteral("user"));
        QCOMPARE(CorlanCore::stripDomain(QStringLiteral("a\\b\\c")), QStringLiteral("b\\c"));
        QCOMPARE(CorlanCore::stripDomain(QStringLiteral("user")), QStringLiteral("user"));
    }

    void keyNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        // The one accepted row uses only ASCII letters, digits, underscore and hyphen. Blanks,
        // slashes and line breaks at any position, non-ASCII letters and digits, and the empty
        // name are all rejected.
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blank") << QStringLiteral("my key") << false;
        QTest::newRow("slash") << QStringLiteral("../x") << false;
        QTest::newRow("word") << QStringLiteral("teacher_1-a") << true;
        QTest::newRow("trailing line feed") << QStringLiteral("teacher\n") << false;
        QTest::newRow("trailing carriage return") << QStringLiteral("teacher\r") << false;
        QTest::newRow("line feed inside") << QStringLiteral("tea\ncher") << false;
        QTest::newRow("leading blank") << QStringLiteral(" teacher") << false;
        QTest::newRow("leading line feed") << QStringLiteral("\nteacher") << false;
        QTest::newRow("non-ASCII letter") << QStringLiteral("j\u00f6rg") << false;
        QTest::newRow("non-ASCII digit") << QStringLiteral("key\u0663") << false;
    }

    void keyNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(CorlanCore::isAuthenticationKeyNameValid(name), valid);
    }
};

CORLAN_TEST_GUILESS_MAIN(CorlanCoreTest)
#include "test_corlancore.moc"
