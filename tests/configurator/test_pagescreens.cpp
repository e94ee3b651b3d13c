#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QSet>
#include <QStackedWidget>
#include <QtTest>

#include <memory>

#include "ConfigurationUiMapping.h"
#include "CorlanCore.h"
#include "MainWindow.h"
#include "Screenshots.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

namespace
{

XvfbServer* xvfb = nullptr;

}

// The configurator's pages in this process on a private X server, taken as the X server shows them.
class PageScreensTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_XVFB(*xvfb);
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                              QStringLiteral("Configurator"));
        m_window = std::make_unique<MainWindow>();
        m_window->resize(900, 760);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanupTestCase()
    {
        m_window.reset();
        m_core.reset();
    }

    void servicePageWithUpdates()
    {
        m_window->pageSelector()->setCurrentRow(1);
        auto* updates = m_window->findChild<QGroupBox*>(QStringLiteral("updatesGroupBox"));
        QVERIFY(updates != nullptr);
        QTRY_VERIFY(updates->isVisible());
        QVERIFY(m_window->findChild<QLabel*>(QStringLiteral("updateStatus"))->text().startsWith(
            QStringLiteral("Installed version: ")));
        const auto image = grab();
        QVERIFY(Screenshots::distinctColors(image) > 4);
        Screenshots::save(image, QStringLiteral("configurator-service-page.png"));
    }

    void pluginPage()
    {
        auto* selector = m_window->pageSelector();
        int row = -1;
        for (int candidate = 4; candidate < selector->count() && row < 0; ++candidate) {
            if (!selector->item(candidate)->isHidden()) {
                row = candidate;
            }
        }
        QVERIFY2(row >= 0, "no plug-in page in the standard view");
        selector->setCurrentRow(row);
        QTRY_VERIFY(m_window->configPages()->widget(row)->isVisible());
        const auto image = grab();
        QVERIFY(Screenshots::distinctColors(image) > 4);
        Screenshots::save(image, QStringLiteral("configurator-plugin-page.png"));
    }

private:
    QImage grab()
    {
        QTest::qWait(300);
        return m_window->screen()->grabWindow(m_window->winId()).toImage();
    }

    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<MainWindow> m_window;
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    XvfbServer server(1280, 1024);
    xvfb = &server;
    if (server.isRunning()) {
        server.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication application(argc, argv);
    PageScreensTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_pagescreens.moc"
