#include <QDesktopServices>

#include "CorlanCore.h"
#include "FileRelayPresenter.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"

// Not run modally: the worker reads its messages in a handler that a nested event loop would hold
// up, so a box nobody answers would stop every later file.
void FileRelayPresenter::showError(const QString& title, const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    CorlanCore::instance()->platformPlugin()->coreFunctions().raiseWindow(box, true);
}

QMessageBox::StandardButton FileRelayPresenter::ask(QMessageBox::Icon icon, const QString& title, const QString& text,
                                                    QMessageBox::StandardButtons buttons,
                                                    QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, title, text, buttons, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setDefaultButton(defaultButton);
    box.show();
    CorlanCore::instance()->platformPlugin()->coreFunctions().raiseWindow(&box, true);
    return QMessageBox::StandardButton(box.exec());
}

bool FileRelayPresenter::openUrl(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}
