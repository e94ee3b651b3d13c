#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSpinBox>

#include "ConfigurationUiMapping.h"
#include "ConfigurationValidator.h"
#include "CorlanCore.h"

namespace Configuration
{

namespace
{

// Widgets that are being filled from their property right now. Their change signals still reach
// the page's own slots, but are not written back: a fill that cannot show the stored value (a uid
// no item carries, a password that does not decrypt) must not overwrite it, and re-encrypting an
// unchanged password would make the configuration look edited.
QSet<const QObject*>& widgetsBeingFilled()
{
    static QSet<const QObject*> widgets;
    return widgets;
}

class FillGuard
{
public:
    explicit FillGuard(const QObject* widget) :
        m_widget(widget)
    {
        widgetsBeingFilled().insert(m_widget);
    }
    ~FillGuard()
    {
        widgetsBeingFilled().remove(m_widget);
    }
    FillGuard(const FillGuard&) = delete;
    FillGuard& operator=(const FillGuard&) = delete;

private:
    const QObject* m_widget;
};

// Writes every change signal of the widget into the property, converted by toValue. The connection
// ends with the property's configuration object or proxy.
template<typename T, typename Widget, typename Signal, typename ToValue>
void connectWriting(const TypedProperty<T>& property, Widget* widget, Signal signal, ToValue toValue)
{
    QPointer<Property> target(const_cast<TypedProperty<T>*>(&property));
    QObject::connect(widget, signal, property.lambdaContext(), [target, widget, toValue](auto... arguments) {
        if (target && !widgetsBeingFilled().contains(widget)) {
            target->setVariantValue(QVariant::fromValue<T>(toValue(arguments...)));
        }
    });
}

template<typename T>
T identity(T value)
{
    return value;
}

void setButtonColor(QPushButton* button, const QColor& color)
{
    auto palette = button->palette();
    palette.setBrush(QPalette::All, QPalette::Button, QBrush(color, Qt::SolidPattern));
    button->setPalette(palette);
}

}

void UiMapping::initWidgetFromProperty(const TypedProperty<bool>& property, QCheckBox* widget)
{
    const FillGuard guard(widget);
    widget->setChecked(property.value());
}

void UiMapping::initWidgetFromProperty(const TypedProperty<bool>& property, QGroupBox* widget)
{
    const FillGuard guard(widget);
    widget->setChecked(property.value());
}

void UiMapping::initWidgetFromProperty(const TypedProperty<bool>& property, QRadioButton* widget)
{
    const FillGuard guard(widget);
    widget->setChecked(property.value());
}

void UiMapping::initWidgetFromProperty(const TypedProperty<QString>& property, QComboBox* widget)
{
    const FillGuard guard(widget);
    widget->setCurrentText(property.value());
}

void UiMapping::initWidgetFromProperty(const TypedProperty<QString>& property, QLineEdit* widget)
{
    const FillGuard guard(widget);
    widget->setText(property.value());
}

void UiMapping::initWidgetFromProperty(const TypedProperty<Password>& property, QLineEdit* widget)
{
    const FillGuard guard(widget);
    const auto plainText = property.value().plainText();
    if (!plainText) {
        // Shown empty, but the stored cipher text stays until the user types a new password.
        vWarning() << "the stored password of" << property.parentKey() << property.key() << "cannot be decrypted";
        widget->clear();
        return;
    }
    widget->setText(plainText->toString());
}

void UiMapping::initWidgetFromProperty(const TypedProperty<QColor>& property, QPushButton* widget)
{
    const FillGuard guard(widget);
    setButtonColor(widget, property.value());
}

void UiMapping::initWidgetFromProperty(const TypedProperty<int>& property, QComboBox* widget)
{
    const FillGuard guard(widget);
    widget->setCurrentIndex(property.value());
}

void UiMapping::initWidgetFromProperty(const TypedProperty<int>& property, QSpinBox* widget)
{
    const FillGuard guard(widget);
    // The box offers exactly the values the property accepts: a larger maximum would let the box
    // store what every other reader refuses, a smaller one would hide a valid stored value.
    if (Validator::hasRange(&property)) {
        widget->setRange(int(Validator::minimum(&property)), int(Validator::maximum(&property)));
    }
    widget->setValue(property.value());
}

void UiMapping::initWidgetFromProperty(const TypedProperty<QUuid>& property, QComboBox* widget)
{
    const FillGuard guard(widget);
    widget->setCurrentIndex(widget->findData(property.value(), Qt::UserRole));
}

void UiMapping::connectWidgetToProperty(const TypedProperty<bool>& property, QCheckBox* widget)
{
    connectWriting(property, widget, &QCheckBox::toggled, identity<bool>);
}

void UiMapping::connectWidgetToProperty(const TypedProperty<bool>& property, QGroupBox* widget)
{
    connectWriting(property, widget, &QGroupBox::toggled, identity<bool>);
}

void UiMapping::connectWidgetToProperty(const TypedProperty<bool>& property, QRadioButton* widget)
{
    connectWriting(property, widget, &QRadioButton::toggled, identity<bool>);
}

void UiMapping::connectWidgetToProperty(const TypedProperty<QString>& property, QComboBox* widget)
{
    connectWriting(property, widget, &QComboBox::currentTextChanged, identity<QString>);
}

void UiMapping::connectWidgetToProperty(const TypedProperty<QString>& property, QLineEdit* widget)
{
    connectWriting(property, widget, &QLineEdit::textChanged, identity<QString>);
}

void UiMapping::connectWidgetToProperty(const TypedProperty<Password>& property, QLineEdit* widget)
{
    // Only the cipher text reaches the property, through its typed setter.
    QPointer<TypedProperty<Password>> target(const_cast<TypedProperty<Password>*>(&property));
    QObject::connect(widget, &QLineEdit::textChanged, property.lambdaContext(), [target, widget](const QString& text) {
        if (!target || widgetsBeingFilled().contains(widget)) {
            return;
        }
        const auto password = Password::fromPlainText(crypto::SecureArray(text.toUtf8()));
        if (!password) {
            vWarning() << "could not encrypt the password of" << target->parentKey() << target->key();
            return;
        }
        target->setValue(*password);
    });
}

void UiMapping::connectWidgetToProperty(const TypedProperty<QColor>& property, QPushButton* widget)
{
    QPointer<Property> target(const_cast<TypedProperty<QColor>*>(&property));
    QObject::connect(widget, &QPushButton::clicked, property.lambdaContext(), [target, widget]() {
        QColorDialog dialog(widget->palette().color(QPalette::Button), widget);
        if (dialog.exec() != QDialog::Accepted || !target) {
            return;
        }
        const auto color = dialog.selectedColor();
        target->setVariantValue(QVariant::fromValue(color));
        setButtonColor(widget, color);
    });
}

void UiMapping::connectWidgetToProperty(const TypedProperty<int>& property, QComboBox* widget)
{
    connectWriting(property, widget, &QComboBox::currentIndexChanged, identity<int>);
}

void UiMapping::connectWidgetToProperty(const TypedProperty<int>& property, QSpinBox* widget)
{
    connectWriting(property, widget, &QSpinBox::valueChanged, identity<int>);
}

void UiMapping::connectWidgetToProperty(const TypedProperty<QUuid>& property, QComboBox* widget)
{
    connectWriting(property, widget, &QComboBox::currentIndexChanged, [widget](int index) {
        return widget->itemData(index, Qt::UserRole).toUuid();
    });
}

void UiMapping::setFlags(QObject* widget, Property::Flags flags)
{
    widget->setProperty(FlagsProperty, QVariant::fromValue(flags));
}

Property::Flags UiMapping::flags(QObject* widget)
{
    const auto value = widget->property(FlagsProperty);
    if (value.metaType() == QMetaType::fromType<Property::Flags>()) {
        return value.value<Property::Flags>();
    }
    // Marks set by hand (in a designer form, say) are plain numbers; no mark converts to 0.
    return Property::Flags(value.toInt());
}

}
