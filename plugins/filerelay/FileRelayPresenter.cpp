#include <QDesktopServices>

#include "CorlanCore.h"
#include "FileRelayPresenter.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"

void FileRelayPresenter::showError(const QString& title, const QString& text)
{
    QMessageBox::critical(nullptr, title, text, QMessageBox::Ok);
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
