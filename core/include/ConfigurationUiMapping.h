/*
 * Pairs widget types with property value types through two parallel overload sets, one that shows
 * a property's value in a widget and one that ties the widget's later edits to that property, plus
 * a pair that sets and reads flags on any QObject. Overloads are chosen at compile time, so a
 * widget and property pairing that has no matching overload does not compile.
 */
#pragma once

#include <QColor>
#include <QString>
#include <QUuid>

#include "ConfigurationProperty.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace Configuration
{

// Binds widgets to configuration properties: fills a widget from its property, writes every change
// of the widget back into the property and marks the widget with the property's flags, which the
// configuration program reads to decide what its standard and advanced views show.
class CORLAN_CORE_EXPORT UiMapping
{
public:
    // The constructor is deleted and every member is static, so the class only groups these
    // functions and is never instantiated.
    UiMapping() = delete;

    // These pairings match the connect set below one for one, so each widget that can be filled
    // from a property can also write back to it.
    static void initWidgetFromProperty(const TypedProperty<bool>& property, QCheckBox* widget);
    static void initWidgetFromProperty(const TypedProperty<bool>& property, QGroupBox* widget);
    static void initWidgetFromProperty(const TypedProperty<bool>& property, QRadioButton* widget);
    static void initWidgetFromProperty(const TypedProperty<QString>& property, QComboBox* widget);
    static void initWidgetFromProperty(const TypedProperty<QString>& property, QLineEdit* widget);
    static void initWidgetFromProperty(const TypedProperty<Password>& property, QLineEdit* widget);
    static void initWidgetFromProperty(const TypedProperty<QColor>& property, QPushButton* widget);
    static void initWidgetFromProperty(const TypedProperty<int>& property, QComboBox* widget);
    static void initWidgetFromProperty(const TypedProperty<int>& property, QSpinBox* widget);
    static void initWidgetFromProperty(const TypedProperty<QUuid>& property, QComboBox* widget);

    static void connectWidgetToProperty(const TypedProperty<bool>& property, QCheckBox* widget);
    static void connectWidgetToProperty(const TypedProperty<bool>& property, QGroupBox* widget);
    static void connectWidgetToProperty(const TypedProperty<bool>& property, QRadioButton* widget);
    static void connectWidgetToProperty(const TypedProperty<QString>& property, QComboBox* widget);
    static void connectWidgetToProperty(const TypedProperty<QString>& property, QLineEdit* widget);
    static void connectWidgetToProperty(const TypedProperty<Password>& property, QLineEdit* widget);
    static void connectWidgetToProperty(const TypedProperty<QColor>& property, QPushButton* widget);
    static void connectWidgetToProperty(const TypedProperty<int>& property, QComboBox* widget);
    static void connectWidgetToProperty(const TypedProperty<int>& property, QSpinBox* widget);
    static void connectWidgetToProperty(const TypedProperty<QUuid>& property, QComboBox* widget);

    // Takes any QObject rather than only the widget types above, and pairs with flags(), which
    // reads back what was set.
    static void setFlags(QObject* widget, Property::Flags flags);
    static Property::Flags flags(QObject* widget);

    static constexpr const char* FlagsProperty = "ConfigPropertyFlags";
};

}
