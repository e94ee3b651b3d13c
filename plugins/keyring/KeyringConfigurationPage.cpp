/*
 * Shows the two key-folder settings and a table of installed keys, and runs each key operation
 * through a modal dialog. The work goes to a KeyringManager or, for public keys in a user context,
 * to the elevated command-line keyring module. Each operation reads the selected row as
 * "name/type", shows the manager's result text in a box and then reloads the table so it matches
 * the folders again. Key creation sets a key owner uid in LbxUserConfig before the manager writes
 * and resets it to -1 afterwards, so that owner setting must bracket the manager call.
 */
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "ConfigurationUiMapping.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FileSystemBrowser.h"
#include "Filesystem.h"
#include "KeyringConfigurationPage.h"
#include "KeyringManager.h"
#include "KeyringTableModel.h"
#include "LbxPairing.h"
#include "LbxUserConfig.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "PublicKey.h"
#include "SafeFile.h"
#include "ui_KeyringConfigurationPage.h"

namespace
{

// Login name of the account running the page, as the platform plugin reports it; createKeyPair
// keeps only the part after the last backslash.
QString currentLoginName()
{
    return CorlanCore::instance()->platformPlugin()->userFunctions().currentUser(
        PlatformUserFunctions::UserProperty::LoginName);
}

// A key name proposed from an account name: every character a key name may not hold becomes "-".
// Key names are ASCII, so a letter such as "ö" is replaced too: the proposal must pass the check.
QString keyNameFromAccount(const QString& account)
{
    // Static so the pattern is compiled once. Each disallowed character is replaced on its own,
    // not as a run: "j.doe" gives "j-doe" and "a b.c" gives "a-b-c".
    static const QRegularExpression notAllowed(QStringLiteral("[^A-Za-z0-9_-]"));
    // The copy is needed because account is const and replace works in place.
    return QString(account).replace(notAllowed, QStringLiteral("-"));
}

}

// The model is parented to the page, so Qt deletes it with the page; m_ui is owned through the
// unique_ptr.
KeyringConfigurationPage::KeyringConfigurationPage() :
    m_ui(std::make_unique<Ui::KeyringConfigurationPage>()),
    m_keyTableModel(new KeyringTableModel(this)),
    m_keyFilesFilter(tr("Key files (*.pem)"))
{
    // setupUi must run first: every m_ui widget used below exists only after it.
    m_ui->setupUi(this);

    // Only the key file directories widget is flagged here; the two base-folder fields get the
    // same flag in initWidgets after they are bound to their properties.
    Configuration::UiMapping::setFlags(m_ui->keyFileDirectories, Configuration::Property::Flag::Advanced);

    // Pairs each button with its slot so one loop makes all seven connections; a new operation
    // needs one entry here plus its slot.
    const std::initializer_list<std::pair<QAbstractButton*, void (KeyringConfigurationPage::*)()>> buttons{
        {m_ui->openPublicKeyBaseDir, &KeyringConfigurationPage::openPublicKeyBaseDir},
        {m_ui->openPrivateKeyBaseDir, &KeyringConfigurationPage::openPrivateKeyBaseDir},
        {m_ui->createKeyPair, &KeyringConfigurationPage::createKeyPair},
        {m_ui->deleteKey, &KeyringConfigurationPage::deleteKey},
        {m_ui->importKey, &KeyringConfigurationPage::importKey},
        {m_ui->exportKey, &KeyringConfigurationPage::exportKey},
        {m_ui->setAccessGroup, &KeyringConfigurationPage::setAccessGroup},
    };
    for (const auto& [button, slot] : buttons) {
        connect(button, &QAbstractButton::clicked, this, slot);
    }

    // The model is filled before it is attached, so the view starts with the current keys.
    reloadKeyTable();
    m_ui->keyTable->setModel(m_keyTableModel);
}

KeyringConfigurationPage::~KeyringConfigurationPage() = default;

// Fills both folder fields from their configuration properties, flags them advanced and reloads
// the table so the list matches the folders the configuration now names.
void KeyringConfigurationPage::initWidgets()
{
    auto* configuration = CorlanCore::instance()->configuration();
    Configuration::UiMapping::initWidgetFromProperty(*configuration->privateKeyBaseDirProperty(),
                                                     m_ui->privateKeyBaseDir);
    Configuration::UiMapping::initWidgetFromProperty(*configuration->publicKeyBaseDirProperty(),
                                                     m_ui->publicKeyBaseDir);
    Configuration::UiMapping::setFlags(m_ui->privateKeyBaseDir, Configuration::Property::Flag::Advanced);
    Configuration::UiMapping::setFlags(m_ui->publicKeyBaseDir, Configuration::Property::Flag::Advanced);
    reloadKeyTable();
}

// Binds the two folder fields to their configuration properties so that edits in the fields reach
// the configuration.
void KeyringConfigurationPage::connectWidgets()
{
    auto* configuration = CorlanCore::instance()->configuration();
    Configuration::UiMapping::connectWidgetToProperty(*configuration->privateKeyBaseDirProperty(),
                                                      m_ui->privateKeyBaseDir);
    Configuration::UiMapping::connectWidgetToProperty(*configuration->publicKeyBaseDirProperty(),
                                                      m_ui->publicKeyBaseDir);
}

// Nothing is pending here: the folder fields go through their property bindings and every key
// operation acts on disk when its dialog finishes.
void KeyringConfigurationPage::applyPageSettings()
{
}

// The browser is given the public folder field itself, so a confirmed choice lands in that field
// and reaches the configuration through the binding made in connectWidgets.
void KeyringConfigurationPage::openPublicKeyBaseDir()
{
    FileSystemBrowser browser(FileSystemBrowser::BrowseMode::ExistingDirectory, this);
    browser.setExpandPath(true);
    browser.setShrinkPath(true);
    browser.exec(m_ui->publicKeyBaseDir);
}

// Same as openPublicKeyBaseDir, for the private key folder field.
void KeyringConfigurationPage::openPrivateKeyBaseDir()
{
    FileSystemBrowser browser(FileSystemBrowser::BrowseMode::ExistingDirectory, this);
    browser.setExpandPath(true);
    browser.setShrinkPath(true);
    browser.exec(m_ui->privateKeyBaseDir);
}

// Asks for a key name and the owning account, creates the pair through KeyringManager, in a user
// context offers to install the public key machine-wide through the elevated program, and ends
// with a summary that shows the fingerprint and offers an export.
void KeyringConfigurationPage::createKeyPair()
{
    const auto title = tr("Create key pair");
    const auto userContext = LbxUserConfig::isUserContext();
    const auto callerUid = LbxUserConfig::callerUid();
    // section(..., -1) keeps the last part: "DOMAIN\anna" gives "anna", and a name without a
    // backslash stays whole.
    const auto loginName = currentLoginName().section(QLatin1Char('\\'), -1);

    QDialog dialog(this);
    dialog.setWindowTitle(title);
    dialog.setMinimumWidth(460);
    auto* layout = new QFormLayout(&dialog);
    auto* nameEdit = new QLineEdit(&dialog);
    auto* accountBox = new QComboBox(&dialog);
    layout->addRow(tr("Key name:"), nameEdit);
    layout->addRow(tr("Key used by account:"), accountBox);
    // With no known caller uid, or in a user context, the only entry is the current login, stored
    // with data -1 so that no owner uid is set later.
    if (callerUid < 0 || userContext) {
        accountBox->addItem(loginName, -1);
        accountBox->setEnabled(false);
    } else {
        for (const auto& [uid, name] : LbxUserConfig::localUsers()) {
            accountBox->addItem(name, uid);
        }
        // findData gives -1 when the caller is not among the local users; qMax then selects the
        // first entry instead of leaving the box empty.
        accountBox->setCurrentIndex(qMax(0, accountBox->findData(callerUid)));
    }
    auto* hint = new QLabel(tr("The private key is stored in the home folder of the selected account and only this "
                               "account can read it. The public key is installed as trusted key on this computer and "
                               "has to be exported to the student computers (or use Master > Add computers > "
                               "invitation)."),
                            &dialog);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color:gray"));
    layout->addRow(hint);
    auto* buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Create"));
    connect(buttonBox, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttonBox, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addRow(buttonBox);

    // A name is proposed from the account shown now and again on every account change, replacing
    // whatever was typed so far.
    nameEdit->setText(keyNameFromAccount(accountBox->currentText()));
    connect(accountBox, &QComboBox::currentTextChanged, nameEdit,
            [nameEdit](const QString& text) { nameEdit->setText(keyNameFromAccount(text)); });

    if (dialog.exec() != QDialog::Accepted) {
        return;
    }

    // The name is checked only after the dialog closes; a rejected name ends the operation without
    // reopening the dialog.
    const auto name = nameEdit->text().trimmed();
    if (!CorlanCore::isAuthenticationKeyNameValid(name)) {
        QMessageBox::warning(this, title, tr("Invalid key name: only letters, digits, \"-\" and \"_\" are allowed."));
        return;
    }

    // The uid is set only for a real account chosen outside a user context; the manager reads it
    // while writing the private key so that this account owns the file.
    const auto ownerUid = accountBox->currentData().toInt();
    if (ownerUid >= 0 && !userContext) {
        LbxUserConfig::setKeyOwnerUid(ownerUid);
    }

    bool created = false;
    QString message;
    {
        // Scoped so the result text is copied out before the manager is destroyed.
        KeyringManager manager;
        created = manager.createKeyPair(name);
        message = manager.resultMessage();
    }
    // Reset on success and on failure alike, so later manager calls do not keep writing for the
    // chosen account.
    LbxUserConfig::setKeyOwnerUid(-1);

    if (!created) {
        // The table is still reloaded so it shows whatever the folders hold after the failed
        // attempt.
        showResultMessage(false, title, message);
        reloadKeyTable();
        return;
    }

    const auto* filesystem = CorlanCore::instance()->filesystem();
    const auto privateKeyFile = filesystem->privateKeyPath(name);
    // In a user context the manager wrote the public key to the personal path, so that file is the
    // one read, imported and shown below.
    const auto publicKeyFile =
        userContext ? LbxUserConfig::personalPublicKeyPath(name) : filesystem->publicKeyPath(name);

    // Outside a user context the manager wrote straight into the machine-wide folder, so the key
    // counts as trusted with no further step.
    bool trusted = true;
    if (userContext) {
        // Because of &&, the elevated import runs only after a Yes; No or a failed import both
        // leave trusted false. The empty success text shows no extra box, since the summary
        // reports the result.
        trusted = QMessageBox::question(this, title,
                                        tr("Install the public key \"%1\" into the trusted keys of THIS computer now? "
                                           "(administrator rights required)")
                                            .arg(name),
                                        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton) ==
                      QMessageBox::Yes &&
                  runElevatedKeyring({QStringLiteral("import"), name + QStringLiteral("/public"), publicKeyFile}, title,
                                     QString());
    }

    const auto publicKey = crypto::PublicKey::fromPEMFile(publicKeyFile);
    // A missing or unparsable public key file shows "-" as the fingerprint instead of stopping the
    // summary.
    const auto fingerprint = publicKey.isNull() ? QStringLiteral("-") : LbxPairing::fingerprint(publicKey.toPEM().toUtf8());

    QMessageBox summary(QMessageBox::Information, title,
                        tr("Key pair \"%1\" created for account \"%2\".\n\nPrivate key: %3 (only %2 can read it)\n"
                           "Public key: %4\nTrusted on this computer: %5\nFingerprint: %6\n\nNext step: export the "
                           "public key and import it on the student computers, or pair them with Master > Add "
                           "computers > Send invitation.")
                            .arg(name, accountBox->currentText(), QDir::toNativeSeparators(privateKeyFile),
                                 QDir::toNativeSeparators(publicKeyFile), trusted ? tr("yes") : tr("no"), fingerprint),
                        QMessageBox::Close, this);
    // After exec, clickedButton is compared with this button to learn whether the user asked for
    // the export.
    auto* exportButton = summary.addButton(tr("Export public key…"), QMessageBox::ActionRole);
    summary.exec();

    if (summary.clickedButton() == exportButton) {
        const auto exportTitle = tr("Export public key");
        const auto target = QFileDialog::getSaveFileName(
            this, exportTitle, QDir::homePath() + QStringLiteral("/%1_public_key.pem").arg(name), m_keyFilesFilter);
        if (!target.isEmpty()) {
            // The file chosen is replaced only by a whole copy: a failed export leaves it as it was.
            QFile source(publicKeyFile);
            // At most one byte past the limit is read, so an oversize file is recognised without
            // being read in full; a file that cannot be opened gives empty content, which counts
            // as failure.
            const auto content = source.open(QFile::ReadOnly) ? source.read(crypto::MaximumKeyFileSize + 1) : QByteArray();
            QString reason;
            // Empty, oversize or unwritten content all lead to the failure message, with
            // SafeFile's reason appended when it gave one.
            if (!content.isEmpty() && content.size() <= crypto::MaximumKeyFileSize &&
                SafeFile::write(target, content, {}, SafeFile::FollowSymlinks, &reason)) {
                showResultMessage(true, exportTitle, tr("Public key exported to %1").arg(QDir::toNativeSeparators(target)));
            } else {
                showResultMessage(false, exportTitle,
                                  tr("Could not export the public key to %1.").arg(QDir::toNativeSeparators(target)) +
                                      (reason.isEmpty() ? QString() : QLatin1Char(' ') + reason));
            }
        }
    }

    reloadKeyTable();
}

// Deletes the selected key after a confirmation. A public key in a user context goes through the
// elevated program; every other case goes through KeyringManager directly.
void KeyringConfigurationPage::deleteKey()
{
    const auto title = m_ui->deleteKey->text();
    // selectedKeyParts has already shown the message when nothing is selected, so an empty list
    // only needs a return.
    const auto parts = selectedKeyParts(title, tr("Please select a key to delete!"));
    if (parts.isEmpty()) {
        return;
    }
    // selectedKeyParts returns either nothing or at least two parts, so both indexes exist here.
    const auto& name = parts[0];
    const auto& type = parts[1];

    if (QMessageBox::question(this, title,
                              tr("Do you really want to delete authentication key \"%1/%2\"?").arg(name, type),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        return;
    }

    if (LbxUserConfig::isUserContext() && type == KeyringManager::publicKeyType()) {
        runElevatedKeyring({QStringLiteral("delete"), name + QStringLiteral("/public")}, title,
                           tr("The public key has been deleted."));
    } else {
        KeyringManager manager;
        const auto success = manager.deleteKey(name, type);
        showResultMessage(success, title, manager.resultMessage());
    }

    reloadKeyTable();
}

// Takes the name from an exported file name, for example "teachers_public_key.pem" gives
// "teachers", or else asks the user for it.
void KeyringConfigurationPage::importKey()
{
    const auto title = m_ui->importKey->text();
    const auto inputFile = QFileDialog::getOpenFileName(this, title, {}, m_keyFilesFilter);
    if (inputFile.isEmpty()) {
        return;
    }

    auto name = KeyringManager::keyNameFromExportedKeyFile(inputFile);
    if (name.isEmpty()) {
        name = QInputDialog::getText(this, tr("Authentication key name"),
                                     tr("Please enter the name of the user group or role for which to import the "
                                        "authentication key.\n\nMake sure that the names of the keys belonging to "
                                        "each other are identical on all computers."));
        if (name.isEmpty()) {
            return;
        }
    }

    // The type comes from the file's content, not its name; a file that is neither kind gives an
    // empty type, which the manager rejects as an invalid type.
    const auto type = KeyringManager::detectKeyType(inputFile);

    if (LbxUserConfig::isUserContext() && type == KeyringManager::publicKeyType()) {
        runElevatedKeyring({QStringLiteral("import"), name + QStringLiteral("/public"), inputFile}, title,
                           tr("The public key has been imported."));
    } else if (!CorlanCore::isAuthenticationKeyNameValid(name)) {
        QMessageBox::critical(this, title, tr("Key name contains invalid characters!"));
    } else {
        KeyringManager manager;
        const auto success = manager.importKey(name, type, inputFile);
        showResultMessage(success, title, manager.resultMessage());
    }

    reloadKeyTable();
}

// Proposes "<name>_<type>_key.pem" in the home folder, the pattern importKey reads back.
// Overwriting is allowed because the save dialog has already asked about an existing file.
void KeyringConfigurationPage::exportKey()
{
    const auto title = m_ui->exportKey->text();
    const auto parts = selectedKeyParts(title, tr("Please select a key to export!"));
    if (parts.isEmpty()) {
        return;
    }
    const auto& name = parts[0];
    const auto& type = parts[1];

    // Paths are joined with "/" on this platform.
    const auto outputFile = QFileDialog::getSaveFileName(
        this, title, QDir::homePath() + QLatin1Char('/') + KeyringManager::exportedKeyFileName(name, type),
        m_keyFilesFilter);
    if (outputFile.isEmpty()) {
        return;
    }

    KeyringManager manager;
    const auto success = manager.exportKey(name, type, outputFile, true);
    showResultMessage(success, title, manager.resultMessage());
}

// Lets the owner keep the selected private key, hand it to another local account or share it with
// one of the owner's groups, then passes the choice to KeyringManager::setKeyAccess.
void KeyringConfigurationPage::setAccessGroup()
{
    const auto title = tr("Key access");
    const auto key = selectedKey();
    if (key.isEmpty()) {
        showResultMessage(false, title, tr("Please select a private key first."));
        return;
    }
    if (key.endsWith(QStringLiteral("/public"))) {
        QMessageBox::information(this, title,
                                 tr("Public keys are meant to be copied to the student computers and can be read by "
                                    "everyone - there is nothing to restrict. Select a private key."));
        return;
    }

    // Handing over and group sharing are offered only outside a user context.
    const auto mayHandOver = !LbxUserConfig::isUserContext();
    const auto ownUid = LbxUserConfig::effectiveUserUid();
    // A negative uid means no uid is known, so the platform login name is shown instead.
    const auto ownName = ownUid < 0 ? currentLoginName() : LbxUserConfig::loginNameOfUid(ownUid);

    QDialog dialog(this);
    dialog.setWindowTitle(title);
    dialog.setMinimumWidth(480);
    auto* layout = new QVBoxLayout(&dialog);
    auto* question = new QLabel(
        tr("Who may use the private key \"%1\" to access the student computers that trust it?").arg(key), &dialog);
    question->setWordWrap(true);
    layout->addWidget(question);

    auto* userRadio = new QRadioButton(tr("Only this account (recommended):"), &dialog);
    auto* userBox = new QComboBox(&dialog);
    auto* userRow = new QHBoxLayout;
    userRow->addWidget(userRadio);
    userRow->addWidget(userBox, 1);
    layout->addLayout(userRow);
    // The full account list appears only when the own uid is known and handing over is allowed;
    // otherwise the single, disabled entry is the own account.
    const auto userChoice = ownUid >= 0 && mayHandOver;
    if (userChoice) {
        for (const auto& [uid, name] : LbxUserConfig::localUsers()) {
            userBox->addItem(uid == ownUid ? tr("%1 (you)").arg(name) : name, uid);
        }
        userBox->setCurrentIndex(qMax(0, userBox->findData(ownUid)));
    } else {
        userBox->addItem(tr("%1 (you)").arg(ownName), ownUid);
        userBox->setEnabled(false);
    }

    auto* groupRadio = new QRadioButton(tr("Share with one of your groups (advanced):"), &dialog);
    auto* groupBox = new QComboBox(&dialog);
    auto* groupRow = new QHBoxLayout;
    groupRow->addWidget(groupRadio);
    groupRow->addWidget(groupBox, 1);
    layout->addLayout(groupRow);
    const auto groups = LbxUserConfig::groupsOfUid(ownUid);
    groupBox->addItems(groups);
    // The primary group is preselected when it is listed; indexOf gives -1 otherwise, and qMax
    // falls back to the first group.
    groupBox->setCurrentIndex(qMax(0, groups.indexOf(LbxUserConfig::primaryGroupOfUid(ownUid))));
    // Sharing is offered only when there are groups to choose from; the group box starts disabled
    // because the account radio is checked first.
    groupRadio->setEnabled(mayHandOver && !groups.isEmpty());
    groupBox->setEnabled(false);

    auto* explanation = new QLabel(&dialog);
    explanation->setWordWrap(true);
    explanation->setStyleSheet(QStringLiteral("color:gray"));
    layout->addWidget(explanation);

    auto* buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttonBox, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttonBox, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttonBox);

    // Captures the widget pointers by value; they are children of the dialog, and every connection
    // below uses the dialog as context, so none outlives them. It enables the box of the checked
    // radio and explains the outcome by comparing the selected uid with the own uid.
    const auto update = [=]() {
        groupBox->setEnabled(groupRadio->isChecked());
        userBox->setEnabled(userRadio->isChecked() && userChoice);
        if (groupRadio->isChecked()) {
            explanation->setText(tr("Every member of group \"%1\" can then control the student computers with this "
                                    "key. Only groups you belong to are listed, so you keep access yourself.")
                                     .arg(groupBox->currentText()));
        } else if (userBox->currentData().toInt() == ownUid) {
            explanation->setText(tr("The key stays in your home folder and only your account can read it."));
        } else {
            explanation->setText(tr("The key is moved into the home folder of %1. YOU will no longer be able to use "
                                    "it - Labrix Master under your account needs its own key.")
                                     .arg(userBox->currentText()));
        }
    };
    connect(userRadio, &QRadioButton::toggled, &dialog, update);
    connect(groupRadio, &QRadioButton::toggled, &dialog, update);
    connect(userBox, &QComboBox::currentIndexChanged, &dialog, update);
    connect(groupBox, &QComboBox::currentIndexChanged, &dialog, update);
    userRadio->setChecked(true);
    update();

    if (dialog.exec() != QDialog::Accepted) {
        return;
    }

    // Only a hand-over to another account asks a second time; keeping the key or sharing it with a
    // group goes ahead at once.
    const auto selectedUid = userBox->currentData().toInt();
    if (userRadio->isChecked() && selectedUid != ownUid &&
        QMessageBox::question(this, title,
                              tr("Hand the key over to %1? You will no longer be able to use it.")
                                  .arg(userBox->currentText()),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        return;
    }

    KeyringManager manager;
    // For a group the uid is passed as -1; for an account the group name is empty.
    const auto success = groupRadio->isChecked() ? manager.setKeyAccess(key, true, -1, groupBox->currentText())
                                                 : manager.setKeyAccess(key, false, selectedUid, {});
    showResultMessage(success, title, manager.resultMessage());
    reloadKeyTable();
}

void KeyringConfigurationPage::reloadKeyTable()
{
    m_keyTableModel->reload();
    m_ui->keyTable->resizeColumnsToContents();
}

// Joins the name and type columns of the current row as "name/type"; with no current index the row
// is -1 and the result is empty.
QString KeyringConfigurationPage::selectedKey() const
{
    const auto row = m_ui->keyTable->currentIndex().row();
    if (row < 0 || row >= m_keyTableModel->rowCount()) {
        return {};
    }
    return m_keyTableModel->data(m_keyTableModel->index(row, KeyringTableModel::ColumnKeyName)).toString() +
           QLatin1Char('/') +
           m_keyTableModel->data(m_keyTableModel->index(row, KeyringTableModel::ColumnKeyType)).toString();
}

QStringList KeyringConfigurationPage::selectedKeyParts(const QString& title, const QString& missingText)
{
    // An empty selection splits into one empty part and fails the size test; a listed key splits
    // into its name and type.
    const auto parts = selectedKey().split(QLatin1Char('/'));
    if (parts.size() < 2) {
        QMessageBox::critical(this, title, missingText);
        return {};
    }
    return parts;
}

// An empty message shows no box at all; runElevatedKeyring relies on this when it is given an
// empty success text.
void KeyringConfigurationPage::showResultMessage(bool success, const QString& title, const QString& message)
{
    if (message.isEmpty()) {
        return;
    }
    if (success) {
        QMessageBox::information(this, title, message);
    } else {
        QMessageBox::critical(this, title, message);
    }
}

// Prefixes "keyring" so the arguments reach the keyring module of the command-line program; on
// failure the error text it returned is shown, or nothing if that text is empty.
bool KeyringConfigurationPage::runElevatedKeyring(const QStringList& arguments, const QString& title,
                                                  const QString& successMessage)
{
    QString errorText;
    if (LbxUserConfig::runElevatedCli(QStringList{QStringLiteral("keyring")} + arguments, &errorText)) {
        showResultMessage(true, title, successMessage);
        return true;
    }
    showResultMessage(false, title, errorText);
    return false;
}
