#include <QtTest>

#include "CoreTestSupport.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

// The feature module over the echo test plug-in: lists, the feature table and command help.
class FeatureCommandsTest : public QObject
{
    Q_OBJECT
private:
    static TestProgram::Result feature(const QStringList& arguments)
    {
        return TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("feature")} + arguments);
    }

    static QStringList lines(const QString& text)
    {
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    CoreTestSupport::PluginFolder m_plugins{{QStringLiteral("test-platform"), QStringLiteral("echo-feature")}};

private Q_SLOTS:
    void listIncludesMetaFeatures()
    {
        const auto run = feature({QStringLiteral("list")});
        QCOMPARE(run.exitCode, 0);

        const auto names = lines(run.output);
        const auto echo = names.indexOf(QStringLiteral("TestEcho"));
        QVERIFY(echo >= 0);
        QCOMPARE(names.value(echo + 1), QStringLiteral("TestEchoMeta"));
    }

    void showSkipsMetaFeaturesAndSortsByName()
    {
        const auto run = feature({QStringLiteral("show")});
        QCOMPARE(run.exitCode, 0);

        const auto table = lines(run.output);
        QCOMPARE(table[1].simplified(), QStringLiteral("| Name | Description | Master | Service | Worker | UID | Plugin |"));

        const auto rows = table.mid(3, table.size() - 4);
        QStringList names;
        for (const auto& row : rows) {
            names.append(row.section(QLatin1Char('|'), 1, 1).trimmed());
        }
        auto sorted = names;
        sorted.sort();
        QCOMPARE(names, sorted);
        QVERIFY(!names.contains(QStringLiteral("TestEchoMeta")));

        const auto echoRow = rows.value(names.indexOf(QStringLiteral("TestEcho")));
        const auto cells = echoRow.split(QLatin1Char('|')).mid(1, 7);
        QStringList trimmed;
        for (const auto& cell : cells) {
            trimmed.append(cell.trimmed());
        }
        QCOMPARE(trimmed, (QStringList{QStringLiteral("TestEcho"), QStringLiteral("Echo for tests"), QString(), QString(),
                                       QStringLiteral("x"), QStringLiteral("0f7d3c2b-8a41-4e6f-b1d2-5c9e7a3f6b10"),
                                       QStringLiteral("EchoFeature")}));
    }

    void help_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("outputStart");
        QTest::addColumn<QString>("error");

        QTest::newRow("list") << QStringList{QStringLiteral("list")} << QStringLiteral("USAGE") << QString();
        QTest::newRow("show") << QStringList{QStringLiteral("show")} << QStringLiteral("USAGE") << QString();
        QTest::newRow("no word") << QStringList{} << QString()
                                 << QStringLiteral("[ERROR] Please specify the command to display help for.");
        QTest::newRow("unknown word") << QStringList{QStringLiteral("List")} << QString()
                                      << QStringLiteral("[ERROR] The specified command does not exist or no help is available for it.");
    }

    void help()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, outputStart);
        QFETCH(QString, error);

        // Help never counts as a failure.
        const auto run = feature(QStringList{QStringLiteral("help")} + arguments);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.errors.trimmed(), error);
        QVERIFY(run.output.trimmed().startsWith(outputStart));
        if (!outputStart.isEmpty()) {
            QVERIFY(run.output.contains(QLatin1String("DESCRIPTION")));
        }
    }
};

CORLAN_TEST_GUILESS_MAIN(FeatureCommandsTest)

#include "test_feature.moc"
