#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

// Answers the next message boxes that open modally, one answer per box in order, the way a user
// would click their buttons, and notes their titles and texts for the test.
class ModalAnswer : public QObject
{
public:
    explicit ModalAnswer(QMessageBox::StandardButton answer = QMessageBox::Ok) :
        ModalAnswer(QList<QMessageBox::StandardButton>{answer})
    {
    }

    explicit ModalAnswer(const QList<QMessageBox::StandardButton>& answers) :
        m_answers(answers)
    {
        connect(&m_timer, &QTimer::timeout, this, &ModalAnswer::poll);
        m_timer.start(20);
    }

    bool answered() const
    {
        return !m_titles.isEmpty();
    }
    int count() const
    {
        return int(m_titles.size());
    }
    QString title() const
    {
        return m_titles.value(0);
    }
    QString text() const
    {
        return m_texts.value(0);
    }
    const QStringList& titles() const
    {
        return m_titles;
    }
    const QStringList& texts() const
    {
        return m_texts;
    }

private:
    void poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        m_titles.append(box->windowTitle());
        m_texts.append(box->text());
        // A clicked box hides at once, so the next visible one is a new box.
        auto* button = box->button(m_answers.takeFirst());
        if (m_answers.isEmpty()) {
            m_timer.stop();
        }
        if (button != nullptr) {
            button->click();
        } else {
            box->reject();
        }
    }

    QList<QMessageBox::StandardButton> m_answers;
    QTimer m_timer;
    QStringList m_titles;
    QStringList m_texts;
};
