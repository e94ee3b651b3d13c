/*
 * Asks the user for a directory or file through a Qt file dialog that starts near a given path,
 * and returns the chosen path, optionally shrunk by the core filesystem helper; the line-edit
 * overload feeds the field's text in and writes the result back.
 */
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

#include "CorlanCore.h"
#include "FileSystemBrowser.h"
#include "Filesystem.h"

QString FileSystemBrowser::exec(const QString& path, const QString& title, const QString& filter) const
{
    const auto filesystem = CorlanCore::instance()->filesystem();
    const auto startPath = m_expandPath ? filesystem->expandPath(path) : path;
    const QFileInfo startInfo(startPath);

    QString chosenPath;
    switch (m_browseMode) {
    case BrowseMode::ExistingDirectory:
        // Only an existing directory is used as the start; a file path or a missing one opens the
        // dialog in the home directory.
        chosenPath = QFileDialog::getExistingDirectory(m_parent, title, startInfo.isDir() ? startPath : QDir::homePath(),
                                                       QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
        break;
    case BrowseMode::ExistingFile:
    case BrowseMode::SaveFile:
    {
        const auto startDirectory = startInfo.isFile() ? startInfo.absolutePath() : QDir::homePath();
        chosenPath = m_browseMode == BrowseMode::ExistingFile
                         ? QFileDialog::getOpenFileName(m_parent, title, startDirectory, filter)
                         : QFileDialog::getSaveFileName(m_parent, title, startDirectory, filter);
        break;
    }
    default:
        return path;
    }

    // A cancelled dialog yields an empty string, so the caller's path is returned unchanged.
    if (chosenPath.isEmpty()) {
        return path;
    }
    return m_shrinkPath ? filesystem->shrinkPath(chosenPath) : chosenPath;
}

void FileSystemBrowser::exec(QLineEdit* lineEdit, const QString& title, const QString& filter) const
{
    lineEdit->setText(exec(lineEdit->text(), title, filter));
}
