/*
 * Tests how UiMapping binds configuration properties to page widgets. initWidgets fills each
 * widget from its property and marks it with the property's flags, and connectWidgets writes later
 * widget edits back into the property. TestConfiguration declares one property per widget kind
 * under the section "Page", and TestPage holds a matching widget for each, pairing them in
 * forEachBinding. Further tests drive the colour button and FileSystemBrowser through their modal
 * dialogs with onModalDialog. A CorlanCore built once in initTestCase supplies the crypto core for
 * passwords and the filesystem that expands %APPDATA%.
 */
#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QtTest>

#include "ConfigurationObject.h"
#include "ConfigurationPage.h"
#include "ConfigurationUiMapping.h"
#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "FileSystemBrowser.h"
#include "Filesystem.h"
#include "TestEnvironment.h"

using Configuration::Password;
using Configuration::Property;
using Configuration::TypedProperty;
using Configuration::UiMapping;
using Flag = Configuration::Property::Flag;

namespace
{

// These are stored as item data in uidCombo: firstUid at index 0 and secondUid at index 1.
const QUuid firstUid(QStringLiteral("{6f0b1b8e-3c2d-4f5a-9b7e-1d2c3b4a5f60}"));
const QUuid secondUid(QStringLiteral("{0c9d8e7f-6a5b-4c3d-8e1f-2a3b4c5d6e7f}"));

// A configuration with one property for every kind of widget binding.
class TestConfiguration : public Configuration::Object
{
public:
    TestConfiguration() :
        Object(Configuration::Store::Backend::None, Configuration::Store::Scope::System)
    {
    }

    // The flags vary across Standard, Advanced, Hidden and Legacy so that
    // marksWidgetsWithTheirPropertysFlags can tell the marks apart.
    TypedProperty<bool> checkBox{this, QStringLiteral("CheckBox"), QStringLiteral("Page"), false, Flag::Standard};
    TypedProperty<bool> groupBox{this, QStringLiteral("GroupBox"), QStringLiteral("Page"), false, Flag::Advanced};
    TypedProperty<bool> radioButton{this, QStringLiteral("RadioButton"), QStringLiteral("Page"), false, Flag::Hidden};
    TypedProperty<QString> textCombo{this, QStringLiteral("TextCombo"), QStringLiteral("Page"), QString(), Flag::Standard};
    TypedProperty<QString> lineEdit{this, QStringLiteral("LineEdit"), QStringLiteral("Page"), QString(), Flag::Standard};
    TypedProperty<Password> password{this, QStringLiteral("Password"), QStringLiteral("Page"), QString(), Flag::Advanced};
    TypedProperty<QColor> color{this, QStringLiteral("Color"), QStringLiteral("Page"), QColor(Qt::white), Flag::Standard};
    TypedProperty<int> indexCombo{this, QStringLiteral("IndexCombo"), QStringLiteral("Page"), 0, Flag::Standard};
    TypedProperty<int> spinBox{this, QStringLiteral("SpinBox"), QStringLiteral("Page"), 0, Flag::Standard};
    TypedProperty<QUuid> uidCombo{this, QStringLiteral("UidCombo"), QStringLiteral("Page"), QUuid(), Flag::Legacy};
};

class TestPage : public ConfigurationPage
{
public:
    // The widgets need this setup before any binding. A group box only keeps a checked state once
    // it is checkable. A lone auto-exclusive radio button cannot be unchecked. The third uid item
    // has no data, which is how the null uid gets written.
    explicit TestPage(TestConfiguration& configuration) :
        m_configuration(configuration)
    {
        groupBox->setCheckable(true);
        radioButton->setAutoExclusive(false);
        textCombo->addItems({QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma")});
        indexCombo->addItems({QStringLiteral("zero"), QStringLiteral("one"), QStringLiteral("two")});
        spinBox->setRange(0, 1000);
        uidCombo->addItem(QStringLiteral("first"), firstUid);
        uidCombo->addItem(QStringLiteral("second"), secondUid);
        uidCombo->addItem(QStringLiteral("none"));
    }

    // The tests call connectWidgets before initWidgets. Filling must therefore not echo values
    // back through the connections, and fillsEveryWidgetFromItsProperty checks exactly that.
    void initWidgets() override
    {
        forEachBinding([](const auto& property, auto widget) {
            UiMapping::initWidgetFromProperty(property, widget);
            UiMapping::setFlags(widget, property.flags());
        });
    }

    void connectWidgets() override
    {
        forEachBinding([](const auto& property, auto widget) { UiMapping::connectWidgetToProperty(property, widget); });
    }

    // The bindings already write each change into its property, so the page has nothing more to
    // apply.
    void applyPageSettings() override
    {
    }

    QCheckBox* checkBox{new QCheckBox(this)};
    QGroupBox* groupBox{new QGroupBox(this)};
    QRadioButton* radioButton{new QRadioButton(this)};
    QComboBox* textCombo{new QComboBox(this)};
    QLineEdit* lineEdit{new QLineEdit(this)};
    QLineEdit* password{new QLineEdit(this)};
    QPushButton* color{new QPushButton(this)};
    QComboBox* indexCombo{new QComboBox(this)};
    QSpinBox* spinBox{new QSpinBox(this)};
    QComboBox* uidCombo{new QComboBox(this)};

private:
    // The generic lambda is instantiated for each property and widget type pair. Each UiMapping
    // call therefore picks its overload for that pair at compile time.
    template<typename Function>
    void forEachBinding(Function function)
    {
        function(m_configuration.checkBox, checkBox);
        function(m_configuration.groupBox, groupBox);
        function(m_configuration.radioButton, radioButton);
        function(m_configuration.textCombo, textCombo);
        function(m_configuration.lineEdit, lineEdit);
        function(m_configuration.password, password);
        function(m_configuration.color, color);
        function(m_configuration.indexCombo, indexCombo);
        function(m_configuration.spinBox, spinBox);
        function(m_configuration.uidCombo, uidCombo);
    }

    TestConfiguration& m_configuration;
};

QString encrypted(const char* plainText)
{
    // Returns the cipher text for the plain text. It needs the crypto core that initTestCase
    // checks.
    return Password::fromPlainText(crypto::SecureArray(plainText))->encrypted();
}

// Runs the function on the next modal dialog of the type as soon as it is open.
template<typename Dialog, typename Function>
void onModalDialog(Function function)
{
    // A zero-delay timer runs once the event loop is running again, here the nested loop of the
    // modal dialog. If no dialog of that type is active yet, the function re-arms itself and tries
    // again on the next pass. Callers must arm it before the call that opens the dialog, because
    // that call blocks until the dialog closes.
    QTimer::singleShot(0, qApp, [function]() {
        auto dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return onModalDialog<Dialog>(function);
        }
        function(dialog);
    });
}

}

class ConfigurationPageTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_core.reset(new CorlanCore(qApp, CorlanCore::Component::Configurator, QStringLiteral("Configurator")));
        // Password encryption in these tests needs the crypto core, so it is checked up front.
        QVERIFY(m_core->cryptoCore());
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    // Every property gets a non-default value before the page is built. Each widget must show that
    // value, with the password field showing the decrypted plain text.
    void fillsEveryWidgetFromItsProperty()
    {
        TestConfiguration configuration;
        const auto cipherText = encrypted("top secret");
        configuration.checkBox.setValue(true);
        configuration.groupBox.setValue(true);
        configuration.radioButton.setValue(true);
        configuration.textCombo.setValue(QStringLiteral("gamma"));
        configuration.lineEdit.setValue(QStringLiteral("some text"));
        configuration.password.setValue(Password::fromEncrypted(cipherText));
        configuration.color.setValue(QColor(Qt::darkCyan));
        configuration.indexCombo.setValue(2);
        configuration.spinBox.setValue(42);
        configuration.uidCombo.setValue(secondUid);
        const auto stored = configuration.data();

        TestPage page(configuration);
        page.connectWidgets();
        page.initWidgets();

        QVERIFY(page.checkBox->isChecked());
        QVERIFY(page.groupBox->isChecked());
        QVERIFY(page.radioButton->isChecked());
        QCOMPARE(page.textCombo->currentText(), QStringLiteral("gamma"));
        QCOMPARE(page.lineEdit->text(), QStringLiteral("some text"));
        QCOMPARE(page.password->text(), QStringLiteral("top secret"));
        // The colour is applied to the button brush in all three palette groups.
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            QCOMPARE(page.color->palette().brush(group, QPalette::Button), QBrush(QColor(Qt::darkCyan)));
        }
        QCOMPARE(page.indexCombo->currentIndex(), 2);
        QCOMPARE(page.spinBox->value(), 42);
        // secondUid is the data of item 1.
        QCOMPARE(page.uidCombo->currentIndex(), 1);

        // Filling writes nothing back: the password keeps its very cipher text.
        QCOMPARE(configuration.data(), stored);
    }

    // Starting from default values, each widget edit must land in its property under "Page".
    void writesEveryChangeIntoItsProperty()
    {
        TestConfiguration configuration;
        TestPage page(configuration);
        page.connectWidgets();
        page.initWidgets();

        page.checkBox->setChecked(true);
        page.groupBox->setChecked(true);
        page.radioButton->setChecked(true);
        page.textCombo->setCurrentIndex(1);
        page.lineEdit->setText(QStringLiteral("typed"));
        page.password->setText(QStringLiteral("pässword"));
        page.indexCombo->setCurrentIndex(1);
        page.spinBox->setValue(7);
        page.uidCombo->setCurrentIndex(0);

        const auto value = [&configuration](const char* key) {
            return configuration.value(QString::fromLatin1(key), QStringLiteral("Page"));
        };
        QCOMPARE(value("CheckBox"), QVariant(true));
        QCOMPARE(value("GroupBox"), QVariant(true));
        QCOMPARE(value("RadioButton"), QVariant(true));
        // The text combo stores the item's text, so index 1 gives "beta".
        QCOMPARE(value("TextCombo"), QVariant(QStringLiteral("beta")));
        QCOMPARE(value("LineEdit"), QVariant(QStringLiteral("typed")));
        // The index, not the item's text.
        QCOMPARE(value("IndexCombo"), QVariant(1));
        QCOMPARE(value("SpinBox"), QVariant(7));
        QCOMPARE(value("UidCombo"), QVariant(firstUid));

        // Only the cipher text is stored.
        const auto storedPassword = value("Password").toString();
        // The stored string must not contain the typed text, yet decrypting it through the
        // property must give the typed text back.
        QVERIFY(!storedPassword.isEmpty());
        QVERIFY(!storedPassword.contains(QStringLiteral("ssword")));
        QCOMPARE(configuration.password.value().plainText()->toString(), QStringLiteral("pässword"));

        // An item without a uid writes the null uid.
        page.uidCombo->setCurrentIndex(2);
        QCOMPARE(value("UidCombo"), QVariant(QUuid()));
    }

    // The combo is moved to index 1 before connecting, so that change is not written. Filling with
    // an unknown uid must select no item (index -1) and must not overwrite the stored uid.
    void unknownUidSelectsNoItemAndKeepsTheStoredOne()
    {
        TestConfiguration configuration;
        const QUuid unknown(QStringLiteral("{11111111-2222-4333-8444-555555555555}"));
        configuration.uidCombo.setValue(unknown);

        TestPage page(configuration);
        page.uidCombo->setCurrentIndex(1);
        page.connectWidgets();
        page.initWidgets();

        QCOMPARE(page.uidCombo->currentIndex(), -1);
        QCOMPARE(configuration.uidCombo.value(), unknown);
    }

    // When the stored password fails to decrypt, filling clears the field and leaves the cipher
    // text as it was. A later edit still replaces it with the new password.
    void passwordThatDoesNotDecryptStaysStored()
    {
        TestConfiguration configuration;
        configuration.password.setValue(Password::fromEncrypted(QStringLiteral("00ff")));

        TestPage page(configuration);
        page.password->setText(QStringLiteral("left over"));
        page.connectWidgets();
        page.initWidgets();

        QVERIFY(page.password->text().isEmpty());
        QCOMPARE(configuration.password.value().encrypted(), QStringLiteral("00ff"));

        page.password->setText(QStringLiteral("new"));
        QCOMPARE(configuration.password.value().plainText()->toString(), QStringLiteral("new"));
    }

    // The configuration is freed after the widgets are connected. Later edits to the widgets must
    // then go nowhere instead of reaching the freed properties.
    void connectionsEndWithTheConfiguration()
    {
        auto configuration = std::make_unique<TestConfiguration>();
        TestPage page(*configuration);
        page.connectWidgets();
        configuration.reset();

        page.checkBox->setChecked(true);
        page.password->setText(QStringLiteral("nobody listens"));
        QVERIFY(page.checkBox->isChecked());
    }

    // The mark is the dynamic property "ConfigPropertyFlags", holding a Property::Flags. A widget
    // without the mark reads as empty flags, and a plain integer set by hand is converted when
    // read.
    void marksWidgetsWithTheirPropertysFlags()
    {
        TestConfiguration configuration;
        TestPage page(configuration);
        page.initWidgets();

        QCOMPARE(UiMapping::flags(page.checkBox), Property::Flags(Flag::Standard));
        QCOMPARE(UiMapping::flags(page.groupBox), Property::Flags(Flag::Advanced));
        QCOMPARE(UiMapping::flags(page.radioButton), Property::Flags(Flag::Hidden));
        QCOMPARE(UiMapping::flags(page.uidCombo), Property::Flags(Flag::Legacy));
        QCOMPARE(page.groupBox->property("ConfigPropertyFlags").metaType(), QMetaType::fromType<Property::Flags>());

        QWidget unmarked;
        QCOMPARE(UiMapping::flags(&unmarked), Property::Flags());

        // A mark set by hand as a number converts.
        unmarked.setProperty("ConfigPropertyFlags", 6);
        QCOMPARE(UiMapping::flags(&unmarked), Property::Flags(Flag::Advanced | Flag::Hidden));
    }

    void colorDialog_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("accepted") << true;
        QTest::newRow("cancelled") << false;
    }

    // The stored red must be the dialog's starting colour. Accepting the dialog writes blue into
    // both the property and the button palette, while cancelling keeps red in both.
    void colorDialog()
    {
        QFETCH(bool, accept);

        TestConfiguration configuration;
        configuration.color.setValue(QColor(Qt::red));
        TestPage page(configuration);
        page.connectWidgets();
        page.initWidgets();

        QColor initialColor;
        // The handler is armed before click(), because click() blocks while the dialog is open.
        onModalDialog<QColorDialog>([&initialColor, accept](QColorDialog* dialog) {
            initialColor = dialog->currentColor();
            dialog->setCurrentColor(Qt::blue);
            accept ? dialog->accept() : dialog->reject();
        });
        page.color->click();

        QCOMPARE(initialColor, QColor(Qt::red));
        const QColor expected = accept ? QColor(Qt::blue) : QColor(Qt::red);
        QCOMPARE(configuration.color.value(), expected);
        QCOMPARE(page.color->palette().color(QPalette::Button), expected);
    }

    // The field's path expands to a folder that does not exist, so the dialog opens at the home
    // folder. Rejecting it must leave the field's text untouched.
    void cancelledBrowseKeepsTheFieldAsItWas()
    {
        QLineEdit field(QStringLiteral("%APPDATA%/nowhere"));
        QString startDirectory;
        onModalDialog<QFileDialog>([&startDirectory](QFileDialog* dialog) {
            startDirectory = dialog->directory().absolutePath();
            dialog->reject();
        });
        FileSystemBrowser(FileSystemBrowser::BrowseMode::ExistingDirectory).exec(&field);

        QCOMPARE(field.text(), QStringLiteral("%APPDATA%/nowhere"));
        // The field's folder does not exist: the dialog starts at home.
        QCOMPARE(startDirectory, QDir::homePath());
    }

    // The dialog must open in the field's expanded folder. The chosen directory must come back
    // with its %APPDATA% prefix restored instead of the expanded path.
    void chosenDirectoryGetsItsPathVariableBack()
    {
        const auto appData = m_core->filesystem()->expandPath(QStringLiteral("%APPDATA%"));
        // The chosen directory must exist for an ExistingDirectory browse.
        QVERIFY(QDir().mkpath(appData + QStringLiteral("/Screenshots/Class 5")));

        QLineEdit field(QStringLiteral("%APPDATA%/Screenshots"));
        QString startDirectory;
        onModalDialog<QFileDialog>([&startDirectory, &appData](QFileDialog* dialog) {
            startDirectory = dialog->directory().absolutePath();
            dialog->selectFile(appData + QStringLiteral("/Screenshots/Class 5"));
            QMetaObject::invokeMethod(dialog, &QDialog::accept);
        });
        FileSystemBrowser(FileSystemBrowser::BrowseMode::ExistingDirectory).exec(&field);

        QCOMPARE(startDirectory, appData + QStringLiteral("/Screenshots"));
        QCOMPARE(field.text(), QStringLiteral("%APPDATA%/Screenshots/Class 5"));
    }

    // A file browse starts in the folder of the file the path names. Cancelling returns the path
    // as passed in, with its variable still unexpanded.
    void browseForFileStartsInItsFolder()
    {
        const auto folder = m_core->filesystem()->expandPath(QStringLiteral("%APPDATA%/keys"));
        QVERIFY(QDir().mkpath(folder));
        // An empty file is created so that the path names an existing file.
        QFile key(folder + QStringLiteral("/teacher.pem"));
        QVERIFY(key.open(QFile::WriteOnly));
        key.close();

        QString startDirectory;
        onModalDialog<QFileDialog>([&startDirectory](QFileDialog* dialog) {
            startDirectory = dialog->directory().absolutePath();
            dialog->reject();
        });
        const auto path = QStringLiteral("%APPDATA%/keys/teacher.pem");
        QCOMPARE(FileSystemBrowser(FileSystemBrowser::BrowseMode::ExistingFile).exec(path), path);
        QCOMPARE(startDirectory, folder);
    }

private:
    // It is declared before m_core, so it is destroyed after the core.
    CoreTestSupport::PluginFolder m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_MAIN(ConfigurationPageTest)

#include "test_configurationpage.moc"
