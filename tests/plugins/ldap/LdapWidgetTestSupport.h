#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <functional>

#include "LdapDialogPresenter.h"

// Helpers of the tests of the LDAP page and dialogs: a presenter that answers questions from a
// script and records every message, and a hook into the next modal dialog.
namespace LdapWidgetTestSupport
{

class RecordingPresenter : public LdapDialogPresenter
{
public:
    struct Message
    {
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };

    void showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) override
    {
        parents.append(parent);
        messages.append({icon, title, text});
    }

    // The next scripted answer; a question without one is cancelled.
    QString askText(QWidget* parent, const QString& title, const QString& label, bool* ok) override
    {
        parents.append(parent);
        questions.append(title + QLatin1Char('|') + label);
        *ok = !answers.isEmpty();
        return answers.isEmpty() ? QString() : answers.takeFirst();
    }

    QString askOpenFileName(QWidget* parent, const QString& caption, const QString& filter) override
    {
        parents.append(parent);
        questions.append(caption + QLatin1Char('|') + filter);
        return fileAnswer;
    }

    void clear()
    {
        messages.clear();
        questions.clear();
        answers.clear();
        parents.clear();
    }

    QList<Message> messages;
    QStringList questions;
    QStringList answers;
    QString fileAnswer;
    QList<QWidget*> parents;
};

// Runs the function on the next modal dialog that opens, from inside its event loop. The function
// must close the dialog.
inline void onModalDialog(const std::function<void(QDialog*)>& function)
{
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, function]() {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            function(dialog);
        }
    });
    timer->start();
}

}
