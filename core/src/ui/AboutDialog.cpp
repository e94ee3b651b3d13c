/*
 * Builds the about window in code: a header, four tabs (about, contributors, translation, license)
 * and an OK button. The Form struct creates and lays out the widgets and keeps pointers to the
 * ones the dialog fills in later. The dialog sets the version, loads the contributors and license
 * texts from Qt resources, and opens the donation page in the desktop's browser when its button is
 * clicked.
 */
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "AboutDialog.h"
#include "CorlanCore.h"

namespace
{

// A resource that cannot be opened yields an empty string, which leaves its text box empty.
QString readResource(const QString& name)
{
    QFile file(name);
    return file.open(QFile::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The box is created with its tab as parent, so the tab owns it; Form only keeps the pointer.
QPlainTextEdit* readOnlyTextBox(const QString& objectName, QWidget* parent)
{
    auto box = new QPlainTextEdit(parent);
    box->setObjectName(objectName);
    box->setReadOnly(true);
    return box;
}

}

// The widgets of the window; named as the rest of the system refers to them.
struct AboutDialog::Form
{
    // These pointers belong to the dialog's widget tree; Form does not delete them.
    QTabWidget* tabWidget;
    QLabel* versionLabel;
    QPushButton* donateButton;
    QPlainTextEdit* authors;
    QPlainTextEdit* license;

    // The tab pages are created without a parent and become children of the tab widget when addTab
    // takes them.
    explicit Form(AboutDialog* dialog)
    {
        dialog->setObjectName(QStringLiteral("AboutDialog"));

        auto headerIcon = new QLabel(dialog);
        headerIcon->setPixmap(QPixmap(QStringLiteral(":/core/icon64.png")));
        auto headerText = new QLabel(tr("About Labrix"), dialog);
        auto headerFont = headerText->font();
        headerFont.setBold(true);
        headerFont.setPointSize(14);
        headerText->setFont(headerFont);
        // The header layout gets no parent here; it joins the dialog's main layout further down.
        auto header = new QHBoxLayout;
        header->addWidget(headerIcon);
        header->addWidget(headerText, 1);

        tabWidget = new QTabWidget(dialog);
        tabWidget->setObjectName(QStringLiteral("tabWidget"));

        auto aboutTab = new QWidget;
        auto productLabel = new QLabel(tr("<b>Labrix</b> - classroom management: watch, present to and help the "
                                          "computers of a classroom from the teacher's desk."),
                                       aboutTab);
        productLabel->setWordWrap(true);
        versionLabel = new QLabel(aboutTab);
        versionLabel->setObjectName(QStringLiteral("versionLabel"));
        auto versionRow = new QHBoxLayout;
        versionRow->addWidget(new QLabel(tr("Version:"), aboutTab));
        versionRow->addWidget(versionLabel, 1);
        auto rightsLabel = new QLabel(tr("Copyright © the Corlan developers. Labrix is free software, distributed under "
                                         "the terms of the GNU General Public License, version 2."),
                                      aboutTab);
        rightsLabel->setWordWrap(true);
        // The link shows the website address, and setOpenExternalLinks lets a click open it
        // without further code.
        auto websiteLabel = new QLabel(QStringLiteral("<a href=\"%1\">%1</a>").arg(websiteUrl()), aboutTab);
        websiteLabel->setOpenExternalLinks(true);
        auto websiteRow = new QHBoxLayout;
        websiteRow->addWidget(new QLabel(tr("Website:"), aboutTab));
        websiteRow->addWidget(websiteLabel, 1);
        donateButton = new QPushButton(tr("Support Corlan project with a donation"), aboutTab);
        donateButton->setObjectName(QStringLiteral("donateButton"));
        auto aboutLayout = new QVBoxLayout(aboutTab);
        aboutLayout->addWidget(productLabel);
        aboutLayout->addLayout(versionRow);
        aboutLayout->addWidget(rightsLabel);
        aboutLayout->addLayout(websiteRow);
        // Left alignment keeps the button at its own width instead of stretching it across the
        // tab.
        aboutLayout->addWidget(donateButton, 0, Qt::AlignLeft);
        // The stretch pushes the contents to the top of the tab.
        aboutLayout->addStretch(1);
        tabWidget->addTab(aboutTab, QIcon(QStringLiteral(":/core/help-about.png")), tr("About"));

        auto contributorsTab = new QWidget;
        authors = readOnlyTextBox(QStringLiteral("authors"), contributorsTab);
        (new QVBoxLayout(contributorsTab))->addWidget(authors);
        tabWidget->addTab(contributorsTab, QIcon(QStringLiteral(":/core/user-group-new.png")), tr("Contributors"));

        auto translationTab = new QWidget;
        auto translationLabel = new QLabel(
            tr("Current language not translated yet (or native English).\n\nIf you're interested in translating "
               "Corlan into your local or another language or want to improve an existing translation, please "
               "contact a Corlan developer!"),
            translationTab);
        translationLabel->setWordWrap(true);
        translationLabel->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        (new QVBoxLayout(translationTab))->addWidget(translationLabel);
        tabWidget->addTab(translationTab, QIcon(QStringLiteral(":/core/languages.png")), tr("Translation"));

        auto licenseTab = new QWidget;
        license = readOnlyTextBox(QStringLiteral("license"), licenseTab);
        (new QVBoxLayout(licenseTab))->addWidget(license);
        tabWidget->addTab(licenseTab, QIcon(QStringLiteral(":/core/license.png")), tr("License"));
        // The dialog always opens on the About tab.
        tabWidget->setCurrentIndex(0);

        auto buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);

        auto layout = new QVBoxLayout(dialog);
        layout->addLayout(header);
        layout->addWidget(tabWidget, 1);
        layout->addWidget(buttonBox);
    }

    // Form is not a QObject, so it has no tr() of its own. This one uses the "AboutDialog"
    // context, so its strings share the dialog's translations.
    static QString tr(const char* text)
    {
        return QCoreApplication::translate("AboutDialog", text);
    }
};

AboutDialog::AboutDialog(QWidget* parent) :
    QDialog(parent),
    m_form(std::make_unique<Form>(this))
{
    setWindowTitle(tr("About Labrix %1").arg(CorlanCore::versionString()));
    m_form->versionLabel->setText(CorlanCore::versionString());
    m_form->authors->setPlainText(readResource(QStringLiteral(":/CONTRIBUTORS")));
    m_form->license->setPlainText(readResource(QStringLiteral(":/core/COPYING")));

    connect(m_form->donateButton, &QPushButton::clicked, this, &AboutDialog::openDonationWebsite);
}

// Defaulted here, after Form is complete, so that the unique_ptr can delete it.
AboutDialog::~AboutDialog() = default;

QString AboutDialog::websiteUrl()
{
    return QStringLiteral("https://labrix.org/");
}

QString AboutDialog::donationUrl()
{
    return QStringLiteral("https://labrix.org/donate/");
}

void AboutDialog::openDonationWebsite()
{
    // The result of opening the page is not checked.
    QDesktopServices::openUrl(QUrl(donationUrl()));
}
