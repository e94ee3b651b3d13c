#pragma once

#include <memory>

#include "ConfigurationPage.h"

class KeyringTableModel;

namespace Ui
{
class KeyringConfigurationPage;
}

// The "Authentication keys" page: the two key folders as settings and every key in a table, with
// the dialogs around the key operations. In a user context (a teacher without administrator
// rights) public keys reach the machine-wide folder only through the elevated command-line program.
class KeyringConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    KeyringConfigurationPage();
    ~KeyringConfigurationPage() override;

    void initWidgets() override;
    void connectWidgets() override;
    void applyPageSettings() override;

    KeyringTableModel* keyTableModel() const
    {
        return m_keyTableModel;
    }

public Q_SLOTS:
    void openPublicKeyBaseDir();
    void openPrivateKeyBaseDir();
    void createKeyPair();
    void deleteKey();
    void importKey();
    void exportKey();
    void setAccessGroup();
    void reloadKeyTable();

private:
    QString selectedKey() const;
    // Name and type of the selected key; with none selected, a box with the text and nothing.
    QStringList selectedKeyParts(const QString& title, const QString& missingText);
    void showResultMessage(bool success, const QString& title, const QString& message);
    // Runs the keyring module elevated and reports the outcome; true on success.
    bool runElevatedKeyring(const QStringList& arguments, const QString& title, const QString& successMessage);

    const std::unique_ptr<Ui::KeyringConfigurationPage> m_ui;
    KeyringTableModel* m_keyTableModel;
    const QString m_keyFilesFilter;
};
