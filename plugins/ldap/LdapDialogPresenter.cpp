#include <QFileDialog>
#include <QInputDialog>

#include "LdapDialogPresenter.h"

void LdapDialogPresenter::showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                      const QString& text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // The texts carry names from the directory: shown as they are, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString LdapDialogPresenter::askText(QWidget* parent, const QString& title, const QString& label, bool* ok)
{
    return QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), ok);
}

QString LdapDialogPresenter::askOpenFileName(QWidget* parent, const QString& caption, const QString& filter)
{
    return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}
