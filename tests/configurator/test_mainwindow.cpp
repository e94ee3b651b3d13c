#include <QApplication>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

#include <memory>

#include "CorlanCore.h"
#include "MainWindow.h"
#include "TestEnvironment.h"

// The configurator's main window, offscreen, over the plug-ins of the build.
class MainWindowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                              QStringLiteral("Configurator"));
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void builtinRowsComeFirst()
    {
        MainWindow window;
        QVERIFY(window.pageSelector()->count() >= 4);
        QCOMPARE(window.pageSelector()->item(0)->text(), QStringLiteral("General"));
        QCOMPARE(window.pageSelector()->item(1)->text(), QStringLiteral("Service"));
        QCOMPARE(window.pageSelector()->item(2)->text(), QStringLiteral("Master"));
        QCOMPARE(window.pageSelector()->item(3)->text(), QStringLiteral("Access control"));
        QCOMPARE(window.configPages()->count(), window.pageSelector()->count());
        QCOMPARE(window.windowTitle(), QStringLiteral("Labrix Configurator 4.11.4"));
    }

private:
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_MAIN(MainWindowTest)

#include "test_mainwindow.moc"
