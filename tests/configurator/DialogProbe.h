#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include <functional>

#include "MainWindow.h"

// Opens the configurator's dialogs as a user would and looks at them while they are shown.
namespace DialogProbe
{

// The page of the main window a widget stands on.
inline QWidget* pageOf(MainWindow* window, QWidget* widget)
{
    while (widget != nullptr && widget->parentWidget() != window->configPages()) {
        widget = widget->parentWidget();
    }
    return widget;
}

// What opens the named dialog ("rule-editor", "rules-tester", "about", "reset-question",
// "save-settings" or "ldap-browse"), with its page shown first; empty when the window has no way
// to it (no LDAP page in this build).
inline std::function<void()> opener(MainWindow* window, const QString& name)
{
    if (name == QLatin1String("rule-editor") || name == QLatin1String("rules-tester")) {
        window->pageSelector()->setCurrentRow(3);
        window->findChild<QRadioButton*>(QStringLiteral("isAccessControlRulesProcessingEnabled"))->click();
        auto* trigger = window->findChild<QAbstractButton*>(name == QLatin1String("rule-editor")
                                                                ? QStringLiteral("addAccessControlRuleButton")
                                                                : QStringLiteral("testAccessControlRulesButton"));
        return trigger ? std::function<void()>([trigger]() { trigger->click(); }) : nullptr;
    }
    if (name == QLatin1String("about")) {
        return [window]() { window->aboutCorlan(); };
    }
    if (name == QLatin1String("reset-question") || name == QLatin1String("save-settings")) {
        auto* action = window->findChild<QAction*>(name == QLatin1String("reset-question")
                                                       ? QStringLiteral("actionResetConfiguration")
                                                       : QStringLiteral("actionSaveSettings"));
        return action ? std::function<void()>([action]() { action->trigger(); }) : nullptr;
    }
    auto* trigger = window->findChild<QPushButton*>(QStringLiteral("browseBaseDn"));
    const auto row = trigger ? window->configPages()->indexOf(pageOf(window, trigger)) : -1;
    if (row < 0) {
        return nullptr;
    }
    window->pageSelector()->setCurrentRow(row);
    if (!QTest::qWaitFor([trigger]() { return trigger->isVisible(); })) {
        return nullptr;
    }
    return [trigger]() { trigger->click(); };
}

// Opens a modal dialog, hands it to the inspection once it is shown, then rejects it. Whether a
// dialog came and went within the bound.
inline bool inspect(const std::function<void()>& open, const std::function<void(QDialog*)>& inspection)
{
    bool inspected = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&]() {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible() || inspected) {
            return;
        }
        inspected = true;
        poll.stop();
        inspection(dialog);
        dialog->reject();
    });
    poll.start(50);
    open();
    return QTest::qWaitFor([&inspected]() { return inspected; }, 30000) &&
           QTest::qWaitFor([]() { return QApplication::activeModalWidget() == nullptr; });
}

}
