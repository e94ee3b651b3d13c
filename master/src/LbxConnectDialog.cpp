/*
 * Builds the teacher's pairing dialog and joins its controls to a PairingTable, a PairingScan and
 * PairingInvitations. Peers found by a scan flow through updatePeer into the table, which then
 * refilters and recounts the ticked rows. Sending unticks each ticked row and starts an invitation
 * that carries a proof built from the code shown in m_code. Each outcome comes back through
 * finishInvitation, which marks the row and, when the internal directory is used, files the
 * computer under the chosen location. computersAdded is emitted once for a burst of filings, using
 * m_addedCount as the shared counter.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "InternalDirectoryStore.h"
#include "LbxConnectDialog.h"
#include "PairingInvitations.h"
#include "PairingScan.h"
#include "PlainTextMessageBox.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"

namespace
{

// fillLocations adds the trailing "New location…" entry with true as its item data, which lands in
// Qt::UserRole; a true value under this role marks that entry and no other.
constexpr int NewLocationRole = Qt::UserRole;

}

// Each address passed in gets a row before any scan runs, on the invitation base port, and is
// ticked unless the table takes it for this computer.
LbxConnectDialog::LbxConnectDialog(const QStringList& addresses, QWidget* parent, const Options& options) :
    QDialog(parent),
    m_addresses(addresses)
{
    setWindowTitle(tr("Connect student computers"));
    resize(980, 620);

    auto* layout = new QVBoxLayout(this);

    // The code, large enough to be read from the back of the room.
    auto* codeGroup = new QGroupBox(tr("Pairing code"), this);
    auto* codeLayout = new QHBoxLayout(codeGroup);
    m_codeLabel = new QLabel(codeGroup);
    m_codeLabel->setObjectName(QStringLiteral("codeLabel"));
    auto codeFont = m_codeLabel->font();
    codeFont.setPointSizeF(codeFont.pointSizeF() * 3);
    codeFont.setWeight(QFont::Weight(700));
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 10.0);
    m_codeLabel->setFont(codeFont);
    m_codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* codeHint = new QLabel(tr("Students enter this code on their computer to accept the invitation. "
                                   "Show it on the projector before sending invitations."),
                                codeGroup);
    codeHint->setWordWrap(true);
    auto* newCodeButton = new QPushButton(tr("New code"), codeGroup);
    auto* fullScreenButton = new QPushButton(tr("Show full screen"), codeGroup);
    codeLayout->addWidget(m_codeLabel);
    codeLayout->addWidget(codeHint, 1);
    codeLayout->addWidget(newCodeButton);
    codeLayout->addWidget(fullScreenButton);
    layout->addWidget(codeGroup);

    auto* scanLayout = new QHBoxLayout;
    m_currentNetworkButton = new QRadioButton(tr("Current network"), this);
    m_currentNetworkButton->setChecked(true);
    m_rangeButton = new QRadioButton(tr("IP range:"), this);
    m_rangeButton->setObjectName(QStringLiteral("rangeButton"));
    m_rangeEdit = new QLineEdit(this);
    m_rangeEdit->setObjectName(QStringLiteral("rangeEdit"));
    m_rangeEdit->setPlaceholderText(tr("e.g. 192.168.1.0/24, 10.0.5.10-200"));
    // Stays disabled until the range button is toggled on, through the connection to setEnabled
    // below.
    m_rangeEdit->setEnabled(false);
    m_scanButton = new QPushButton(tr("Scan"), this);
    m_scanButton->setObjectName(QStringLiteral("scanButton"));
    // As the dialog's default button it is pressed by Enter, so typing a range and pressing Enter
    // starts a scan.
    m_scanButton->setDefault(true);
    m_progressBar = new QProgressBar(this);
    m_progressBar->setTextVisible(false);
    m_progressBar->setMaximumWidth(160);
    m_progressBar->setValue(0);
    m_progressBar->hide();
    scanLayout->addWidget(m_currentNetworkButton);
    scanLayout->addWidget(m_rangeButton);
    scanLayout->addWidget(m_rangeEdit, 1);
    scanLayout->addWidget(m_scanButton);
    scanLayout->addWidget(m_progressBar);
    layout->addLayout(scanLayout);

    auto* filterLayout = new QHBoxLayout;
    m_showFilter = new QComboBox(this);
    m_showFilter->setObjectName(QStringLiteral("showFilter"));
    // Only the index is passed to PairingTable::applyFilter, so this order must match the order
    // the table expects.
    m_showFilter->addItems({tr("All computers"), tr("Not paired"), tr("Connected"), tr("Waiting"), tr("Failed")});
    m_searchEdit = new QLineEdit(this);
    m_searchEdit->setObjectName(QStringLiteral("searchEdit"));
    m_searchEdit->setPlaceholderText(tr("Search name, IP, user…"));
    m_searchEdit->setClearButtonEnabled(true);
    auto* selectNotPairedButton = new QPushButton(tr("Select not paired"), this);
    selectNotPairedButton->setObjectName(QStringLiteral("selectNotPairedButton"));
    filterLayout->addWidget(new QLabel(tr("Show:"), this));
    filterLayout->addWidget(m_showFilter);
    filterLayout->addWidget(m_searchEdit, 1);
    filterLayout->addWidget(selectNotPairedButton);
    layout->addLayout(filterLayout);

    m_table = new PairingTable(options.isLocalHost, this);
    layout->addWidget(m_table, 1);

    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    m_statusLabel->setStyleSheet(QStringLiteral("color:gray"));
    layout->addWidget(m_statusLabel);

    auto* bottomLayout = new QHBoxLayout;
    m_locationBox = new QComboBox(this);
    m_locationBox->setObjectName(QStringLiteral("locationBox"));
    m_locationBox->setMinimumWidth(200);
    m_inviteButton = new QPushButton(tr("Send invitation"), this);
    m_inviteButton->setObjectName(QStringLiteral("inviteButton"));
    auto* closeButton = new QPushButton(tr("Close"), this);
    bottomLayout->addWidget(new QLabel(tr("Add to location:"), this));
    bottomLayout->addWidget(m_locationBox);
    bottomLayout->addStretch();
    bottomLayout->addWidget(m_inviteButton);
    bottomLayout->addWidget(closeButton);
    layout->addLayout(bottomLayout);

    // Computers can be filed only into the internal directory; otherwise the box stays disabled
    // and sendInvitations never asks it for a location.
    if (InternalDirectoryStore::usesInternalDirectory()) {
        fillLocations({});
    } else {
        m_locationBox->addItem(tr("(managed by the configured directory)"));
        m_locationBox->setEnabled(false);
    }

    m_scan = new PairingScan(this);
    // A positive time-out from the options wins; 0 or less falls back to InvitationTimeout (130000
    // ms).
    m_invitations = new PairingInvitations(options.invitationTimeout > 0 ? options.invitationTimeout : InvitationTimeout, this);

    connect(newCodeButton, &QPushButton::clicked, this, &LbxConnectDialog::renewCode);
    connect(fullScreenButton, &QPushButton::clicked, this, &LbxConnectDialog::showCodeFullScreen);
    connect(m_rangeButton, &QRadioButton::toggled, m_rangeEdit, &QLineEdit::setEnabled);
    connect(m_scanButton, &QPushButton::clicked, this, &LbxConnectDialog::startScan);
    connect(m_showFilter, &QComboBox::currentIndexChanged, this, &LbxConnectDialog::applyFilter);
    connect(m_searchEdit, &QLineEdit::textChanged, this, &LbxConnectDialog::applyFilter);
    connect(selectNotPairedButton, &QPushButton::clicked, this, &LbxConnectDialog::selectNotPaired);
    connect(m_table, &QTableWidget::itemChanged, this, &LbxConnectDialog::updateInviteButton);
    connect(m_inviteButton, &QPushButton::clicked, this, &LbxConnectDialog::sendInvitations);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
    // activated fires only on a user's choice, so the setCurrentIndex calls in fillLocations and
    // locationName do not open the name prompt again.
    connect(m_locationBox, &QComboBox::activated, this, &LbxConnectDialog::locationActivated);
    // The signal hands over a const peer while updatePeer takes a non-const reference, so the
    // lambda works on a copy.
    connect(m_scan, &PairingScan::peerFound, this, [this](const LbxPairing::Peer& found) {
        auto peer = found;
        updatePeer(peer);
    });
    connect(m_scan, &PairingScan::progressChanged, this, &LbxConnectDialog::showScanProgress);
    connect(m_scan, &PairingScan::finished, this, &LbxConnectDialog::finishScan);
    connect(m_invitations, &PairingInvitations::pending, this, [this](const QString& address) {
        setStatus(rowFor(address), PairingTable::Waiting, LbxPairing::resultText(LbxPairing::Pending));
    });
    connect(m_invitations, &PairingInvitations::finished, this, &LbxConnectDialog::finishInvitation);

    // rowFor is called right after updatePeer, which relies on updatePeer having created the row
    // for that address.
    for (const auto& address : m_addresses) {
        LbxPairing::Peer peer;
        peer.address = address;
        peer.port = LbxPairing::InvitationBasePort;
        peer.inv = true;
        updatePeer(peer);
        if (!m_table->isLocal(address)) {
            m_table->item(rowFor(address), PairingTable::ComputerColumn)->setCheckState(Qt::Checked);
        }
    }

    // A code must exist before the first invitation, since startInvitation builds its proof from
    // m_code.
    renewCode();
    updateInviteButton();

    // Runs once control returns to the event loop, so the constructor finishes and the caller can
    // connect to the dialog before any scan result arrives.
    QTimer::singleShot(0, this, &LbxConnectDialog::startScan);
}

LbxConnectDialog::~LbxConnectDialog()
{
    // Open invitations end without an outcome when their part goes; the dialog is no longer there
    // to hear of it.
    m_invitations->disconnect(this);
    m_scan->disconnect(this);
}

bool LbxConnectDialog::isCurrentNetwork() const
{
    return m_currentNetworkButton->isChecked();
}

int LbxConnectDialog::rowFor(const QString& address)
{
    return m_table->rowFor(address);
}

int LbxConnectDialog::rowStatus(int row) const
{
    return m_table->rowStatus(row);
}

void LbxConnectDialog::setStatus(int row, int status, const QString& text)
{
    m_table->setStatus(row, status, text);
}

void LbxConnectDialog::updatePeer(LbxPairing::Peer& peer)
{
    m_table->updatePeer(peer);
    applyFilter();
    updateInviteButton();
}

void LbxConnectDialog::applyFilter()
{
    m_table->applyFilter(m_showFilter->currentIndex(), m_searchEdit->text().trimmed());
}

void LbxConnectDialog::updateInviteButton()
{
    const auto ticked = m_table->tickedAddresses().size();
    // For example, 3 ticked rows give "Send invitation (3)"; with none the button reads "Send
    // invitation" and is disabled.
    m_inviteButton->setText(ticked < 1 ? tr("Send invitation") : tr("Send invitation (%1)").arg(ticked));
    m_inviteButton->setEnabled(ticked > 0);
}

void LbxConnectDialog::selectNotPaired()
{
    m_table->selectNotPaired();
    updateInviteButton();
}

void LbxConnectDialog::renewCode()
{
    m_code = LbxPairing::newCode();
    m_codeLabel->setText(m_code);
}

// Keeps the choice across a refill: a given name wins, otherwise the current text is used, matched
// exactly and case-sensitively, and index 0 is used when there is no match. For example, with
// "Room 2" shown and the names now "Room 1" and "Room 2", index 1 stays selected.
void LbxConnectDialog::fillLocations(const QString& name)
{
    const auto selected = name.isEmpty() ? m_locationBox->currentText() : name;
    m_locationBox->clear();
    auto names = InternalDirectoryStore::locationNames();
    if (names.isEmpty()) {
        // With no stored location a default name is offered; it is not stored until addComputer
        // files a computer under it.
        names.append(tr("My classroom"));
    }
    m_locationBox->addItems(names);
    // Always added last; locationName relies on this when it inserts a new name at count() - 1.
    m_locationBox->addItem(tr("New location…"), true);
    const int index = m_locationBox->findText(selected, Qt::MatchExactly | Qt::MatchCaseSensitive);
    m_locationBox->setCurrentIndex(index >= 0 ? index : 0);
}

// Returns the chosen location, asking for a name when the "New location…" entry is current. A
// blank or cancelled prompt selects index 0 and returns an empty string, which makes
// sendInvitations stop. A new name is inserted just before the trailing entry and selected, so
// later calls return it without asking again.
QString LbxConnectDialog::locationName()
{
    if (m_locationBox->currentData(NewLocationRole).toBool()) {
        const auto name = QInputDialog::getText(this, tr("New location"), tr("Location name:")).trimmed();
        if (name.isEmpty()) {
            m_locationBox->setCurrentIndex(0);
            return {};
        }
        const int newLocationEntry = m_locationBox->count() - 1;
        m_locationBox->insertItem(newLocationEntry, name);
        m_locationBox->setCurrentIndex(newLocationEntry);
        return name;
    }
    return m_locationBox->currentText();
}

void LbxConnectDialog::locationActivated(int index)
{
    // index is the entry the user picked, which may differ from the current one until the combo
    // box has updated.
    if (m_locationBox->itemData(index, NewLocationRole).toBool()) {
        locationName();
    }
}

// Shows the code on a modal dialog on the stack; exec blocks until Close is pressed, and the
// window is destroyed when this method returns.
void LbxConnectDialog::showCodeFullScreen()
{
    QDialog window(this);
    window.setStyleSheet(QStringLiteral("background:#0d47a1; color:white"));
    auto* layout = new QVBoxLayout(&window);
    auto* title = new QLabel(tr("Labrix pairing code"), &window);
    auto* code = new QLabel(m_code, &window);
    code->setObjectName(QStringLiteral("fullScreenCode"));
    auto* hint = new QLabel(tr("Enter this code on your computer and click Accept"), &window);

    const auto baseFont = title->font();
    auto titleFont = baseFont;
    titleFont.setPointSize(28);
    auto codeFont = baseFont;
    codeFont.setPointSize(160);
    codeFont.setWeight(QFont::Weight(700));
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 40.0);
    // Title and hint share the title font; only the code label gets the large bold spaced font.
    for (auto* label : {title, code, hint}) {
        label->setFont(label == code ? codeFont : titleFont);
        label->setAlignment(Qt::AlignCenter);
    }

    auto* closeButton = new QPushButton(tr("Close"), &window);
    closeButton->setFlat(true);
    connect(closeButton, &QPushButton::clicked, &window, &QDialog::accept);

    layout->addStretch();
    layout->addWidget(title);
    layout->addWidget(code);
    layout->addWidget(hint);
    layout->addStretch();
    layout->addWidget(closeButton, 0, Qt::AlignRight);

    // Full screen before it is run: a window shown already would not become modal.
    window.setWindowState(window.windowState() | Qt::WindowFullScreen);
    window.exec();
}

QList<QHostAddress> LbxConnectDialog::targetAddresses(bool* ok) const
{
    return PairingScan::targetAddresses(isCurrentNetwork(), m_rangeEdit->text(), ok);
}

QList<QHostAddress> LbxConnectDialog::broadcastAddresses()
{
    return PairingScan::broadcastAddresses();
}

// The override cursor is restored before any message box, so the wait cursor does not stay over
// it. A missing teacher key or an unreadable range ends the method before the scan button is
// disabled. Otherwise the button stays disabled until finishScan.
void LbxConnectDialog::startScan()
{
    QString error;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool haveKey = LbxPairing::ensureTeacherKey(&error);
    QApplication::restoreOverrideCursor();
    if (!haveKey) {
        PlainTextMessageBox::critical(this, windowTitle(), error);
        return;
    }

    bool ok = false;
    const auto targets = targetAddresses(&ok);
    if (!ok) {
        QMessageBox::warning(this, windowTitle(),
                             tr("Please enter a valid IP range, e.g. 192.168.1.0/24 or 192.168.1.10-200."));
        return;
    }

    m_progressBar->show();
    m_scanButton->setEnabled(false);
    m_statusLabel->setText(tr("Scanning %1 addresses…").arg(targets.size()));
    // Progress and completion come back through the progressChanged and finished connections made
    // in the constructor.
    m_scan->start(targets, isCurrentNetwork());
}

void LbxConnectDialog::scanTick()
{
    // Forwards to the scan; the dialog adds nothing of its own to the step.
    m_scan->tick();
}

void LbxConnectDialog::showScanProgress(int value, int maximum)
{
    m_progressBar->setRange(0, maximum);
    m_progressBar->setValue(value);
}

void LbxConnectDialog::finishScan()
{
    m_scanButton->setEnabled(true);
    m_progressBar->hide();
    // The row count covers every row in the table, including the addresses passed to the
    // constructor and rows left from earlier scans, since nothing here clears the table.
    m_statusLabel->setText(tr("Found %1 computer(s) with Labrix, %2 connected. Computers that are switched off "
                              "or in another network are not listed.")
                               .arg(m_table->rowCount())
                               .arg(m_table->connectedCount()));
}

// The key is checked again because the scan may not have run or may have failed before this click.
void LbxConnectDialog::sendInvitations()
{
    QString error;
    if (!LbxPairing::ensureTeacherKey(&error)) {
        PlainTextMessageBox::critical(this, windowTitle(), error);
        return;
    }

    // Resolving the location first, which may prompt, lets a cancelled prompt stop the method
    // before any row is unticked.
    if (InternalDirectoryStore::usesInternalDirectory() && locationName().isEmpty()) {
        return;
    }

    const auto addresses = m_table->tickedAddresses();
    for (const auto& address : std::as_const(addresses)) {
        // Unticking before dispatch keeps a second click from inviting the same computer again.
        m_table->item(rowFor(address), PairingTable::ComputerColumn)->setCheckState(Qt::Unchecked);
        // Unticking may re-sort the table.
        const int row = rowFor(address);
        switch (rowStatus(row)) {
        // This computer is never invited, and a waiting row already has an open invitation.
        case PairingTable::ThisComputer:
        case PairingTable::Waiting:
            break;
        case PairingTable::PairedNow:
            // Its agent confirmed over its own connection already.
            finishInvitation(address, LbxPairing::AlreadyPaired);
            break;
        default:
            // A "paired" flag came by UDP from anyone; only the agent's answer over TCP files a computer.
            startInvitation(row);
            break;
        }
    }

    m_statusLabel->setText(tr("Invitations sent. Ask the students to enter code %1 and click Accept.").arg(m_code));
}

// The proof is computed from the current code, a fresh salt and the public key. Renewing the code
// therefore changes only invitations sent afterwards; those already sent keep the proof of the old
// code. The teacher is named by full name, or by login name when the full name is empty.
void LbxConnectDialog::startInvitation(int row)
{
    const auto address = m_table->item(row, PairingTable::AddressColumn)->text();
    const auto peer = m_table->peer(address);

    auto& users = CorlanCore::instance()->platformPlugin()->userFunctions();
    auto teacher = users.currentUser(PlatformUserFunctions::UserProperty::FullName);
    if (teacher.isEmpty()) {
        teacher = users.currentUser(PlatformUserFunctions::UserProperty::LoginName);
    }

    LbxPairing::Invite invite;
    invite.name = LbxPairing::teacherKeyName();
    invite.teacher = teacher;
    invite.thost = QHostInfo::localHostName();
    invite.pem = LbxPairing::teacherPublicKeyPem();
    invite.salt = LbxPairing::newSalt();
    invite.proof = LbxPairing::proof(m_code, invite.salt, invite.pem);
    const auto message = LbxPairing::encodeInvite(invite);

    setStatus(row, PairingTable::Waiting, tr("Connecting…"));

    // For example, a peer port of 0 or 70000 falls back to InvitationBasePort, while 5001 is used
    // as it is.
    const quint16 port = peer.port >= 1 && peer.port <= 65535 ? quint16(peer.port) : LbxPairing::InvitationBasePort;
    m_invitations->invite(address, port, message);
}

void LbxConnectDialog::finishInvitation(const QString& address, LbxPairing::Result result)
{
    // Connected and AlreadyPaired both count as success and mark the row PairedNow; every other
    // result marks it Failed.
    const bool success = result == LbxPairing::Connected || result == LbxPairing::AlreadyPaired;
    setStatus(rowFor(address), success ? PairingTable::PairedNow : PairingTable::Failed, LbxPairing::resultText(result));

    if (success && InternalDirectoryStore::usesInternalDirectory()) {
        auto peer = m_table->peer(address);
        peer.address = address;
        peer.paired = true;
        m_table->storePeer(peer);

        // Filed under its host name, or under its address when the scan brought no host name.
        const auto name = peer.host.isEmpty() ? address : peer.host;
        // locationName may prompt again if the "New location…" entry has become current in the
        // meantime.
        if (InternalDirectoryStore::addComputer(locationName(), name, address, peer.mac)) {
            ++m_addedCount;
            // Each filing starts its own timer, and the first timer to fire emits for every filing
            // made so far. For example, filings at 0, 300 and 500 ms give one signal at 800 ms,
            // and the timers at 1100 and 1300 ms find the count at 0. addComputer returning false,
            // for nothing changed or a failed save, starts no timer.
            QTimer::singleShot(ComputersAddedDelay, this, [this]() {
                if (m_addedCount > 0) {
                    m_addedCount = 0;
                    Q_EMIT computersAdded();
                }
            });
        }
    }

    // The new status may move the row into or out of the chosen filter, so the filter is applied
    // again.
    applyFilter();
}
