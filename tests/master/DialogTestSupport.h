#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <functional>

namespace DialogTestSupport
{

// Answers every message box that shows up while it exists with the given button, and keeps the
// boxes' texts in order.
class MessageBoxCatcher : public QObject
{
public:
    explicit MessageBoxCatcher(QMessageBox::StandardButton answer = QMessageBox::Ok) :
        m_answer(answer)
    {
        connect(&m_timer, &QTimer::timeout, this, [this]() {
            for (auto* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box && box->isVisible() && !box->property("answeredByTest").toBool()) {
                    box->setProperty("answeredByTest", true);
                    m_texts.append(box->text());
                    m_formats.append(box->textFormat());
                    if (auto* button = box->button(m_answer)) {
                        button->click();
                    } else {
                        box->done(m_answer);
                    }
                }
            }
        });
        m_timer.start(20);
    }

    const QStringList& texts() const
    {
        return m_texts;
    }

    // How each box read its text: plain, rich or guessed.
    const QList<Qt::TextFormat>& formats() const
    {
        return m_formats;
    }

private:
    QMessageBox::StandardButton m_answer;
    QTimer m_timer;
    QStringList m_texts;
    QList<Qt::TextFormat> m_formats;
};

// Runs the function on the next modal window (a dialog opened by the code under test) once it is
// shown.
inline void onNextModal(const std::function<void(QWidget*)>& function, QWidget* previous = nullptr)
{
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, function, previous]() {
        auto* modal = QApplication::activeModalWidget();
        if (modal && modal != previous && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            function(modal);
        }
    });
    timer->start(20);
}

}
