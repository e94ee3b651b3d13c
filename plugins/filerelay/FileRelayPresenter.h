#pragma once

#include <QMessageBox>
#include <QUrl>

// What the student-side work shows and opens on the student's desktop. Tests replace it to answer
// the boxes and to see what would have been opened.
class FileRelayPresenter
{
public:
    virtual ~FileRelayPresenter() = default;

    // A critical box with one OK button, left open while the work goes on.
    virtual void showError(const QString& title, const QString& text);
    // A modal box; returns the button that was chosen.
    virtual QMessageBox::StandardButton ask(QMessageBox::Icon icon, const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton);
    // Hands a local file or folder to the desktop's default application.
    virtual bool openUrl(const QUrl& url);
};
