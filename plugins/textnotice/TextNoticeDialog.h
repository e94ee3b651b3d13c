#pragma once

#include <QDialog>

class QLineEdit;
class QTextEdit;

// Asks the teacher for a message and an optional title. On acceptance it writes the message as
// HTML (empty when it holds nothing but white space) and the trimmed title into the strings it
// was given.
class TextNoticeDialog : public QDialog
{
    Q_OBJECT
public:
    TextNoticeDialog(QString& message, QString& title, QWidget* parent = nullptr);

public Q_SLOTS:
    void accept() override;

private:
    QString& m_message;
    QString& m_title;
    QTextEdit* m_textEdit{nullptr};
    QLineEdit* m_titleEdit{nullptr};
};
