#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

// Answers every modal message box that shows while it exists with the given button, and keeps
// what the boxes said as "title: text".
class MessageBoxAnswerer
{
public:
    explicit MessageBoxAnswerer(QMessageBox::StandardButton answer)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this, answer]() {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                m_boxes.append(box->windowTitle() + QStringLiteral(": ") + box->text());
                if (auto* button = box->button(answer)) {
                    button->click();
                } else {
                    box->reject();
                }
            }
        });
        m_timer.start(20);
    }

    const QStringList& boxes() const
    {
        return m_boxes;
    }

private:
    QTimer m_timer;
    QStringList m_boxes;
};
