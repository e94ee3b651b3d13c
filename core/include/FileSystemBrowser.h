#pragma once

#include <QString>

#include "CorlanCoreExport.h"

class QLineEdit;
class QWidget;

// The dialog behind the browse buttons next to path fields: it starts at the field's path with its
// path variables expanded and puts the variables back into the chosen path.
class CORLAN_CORE_EXPORT FileSystemBrowser
{
public:
    enum class BrowseMode {
        ExistingDirectory,
        ExistingFile,
        SaveFile
    };

    FileSystemBrowser(BrowseMode browseMode, QWidget* parent = nullptr) :
        m_parent(parent),
        m_browseMode(browseMode)
    {
    }

    void setExpandPath(bool enabled)
    {
        m_expandPath = enabled;
    }

    void setShrinkPath(bool enabled)
    {
        m_shrinkPath = enabled;
    }

    // The chosen path, or the given one unchanged when the dialog was cancelled.
    QString exec(const QString& path, const QString& title = {}, const QString& filter = {}) const;
    void exec(QLineEdit* lineEdit, const QString& title = {}, const QString& filter = {}) const;

private:
    QWidget* m_parent;
    BrowseMode m_browseMode;
    bool m_expandPath{true};
    bool m_shrinkPath{true};
};
