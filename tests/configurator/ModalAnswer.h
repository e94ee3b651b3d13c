#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

// Answers the next message box that opens modally, the way a user would click one of its buttons,
// and notes its title and text for the test.
class ModalAnswer : public QObject
{
public:
    explicit ModalAnswer(QMessageBox::StandardButton answer = QMessageBox::Ok) :
        m_answer(answer)
    {
        connect(&m_timer, &QTimer::timeout, this, &ModalAnswer::poll);
        m_timer.start(20);
    }

    bool answered() const
    {
        return m_answered;
    }
    const QString& title() const
    {
        return m_title;
    }
    const QString& text() const
    {
        return m_text;
    }

private:
    void poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        m_timer.stop();
        m_title = box->windowTitle();
        m_text = box->text();
        m_answered = true;
        auto* button = box->button(m_answer);
        if (button != nullptr) {
            button->click();
        } else {
            box->reject();
        }
    }

    QMessageBox::StandardButton m_answer;
    QTimer m_timer;
    bool m_answered{false};
    QString m_title;
    QString m_text;
};
