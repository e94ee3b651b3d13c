#pragma once

#include <QMessageBox>

// Message boxes whose text may carry names from the directory, a student's computer or a pairing
// reply: shown exactly as written, never read as markup.
namespace PlainTextMessageBox
{

inline QMessageBox::StandardButton show(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok)
{
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    return QMessageBox::StandardButton(box.exec());
}

inline QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No)
{
    return show(QMessageBox::Question, parent, title, text, buttons);
}

inline void warning(QWidget* parent, const QString& title, const QString& text)
{
    show(QMessageBox::Warning, parent, title, text);
}

inline void critical(QWidget* parent, const QString& title, const QString& text)
{
    show(QMessageBox::Critical, parent, title, text);
}

}
