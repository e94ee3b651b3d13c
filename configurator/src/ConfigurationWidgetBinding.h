#pragma once

#include <QComboBox>
#include <QPointer>

#include "ConfigurationUiMapping.h"

// Binding helpers for the configurator's pages: each widget is filled from its property and
// flagged with the property's flags in one call, and enumerated settings get the combo box
// binding whose item index is the enumerator's value.
namespace ConfigurationWidgetBinding
{

template<typename T, typename Widget>
void initWidget(const Configuration::TypedProperty<T>& property, Widget* widget)
{
    Configuration::UiMapping::initWidgetFromProperty(property, widget);
    Configuration::UiMapping::setFlags(widget, property.flags());
}

template<typename T, typename Widget>
void connectWidget(const Configuration::TypedProperty<T>& property, Widget* widget)
{
    Configuration::UiMapping::connectWidgetToProperty(property, widget);
}

template<typename Enum>
void initEnumWidget(const Configuration::TypedProperty<Enum>& property, QComboBox* widget)
{
    widget->setCurrentIndex(static_cast<int>(property.value()));
    Configuration::UiMapping::setFlags(widget, property.flags());
}

// Writes the enumerator of the chosen index. No current item is no choice, and an unchanged
// value is not written again: filling the box must not make the configuration look edited.
template<typename Enum>
void connectEnumWidget(const Configuration::TypedProperty<Enum>& property, QComboBox* widget)
{
    QPointer<Configuration::TypedProperty<Enum>> target(const_cast<Configuration::TypedProperty<Enum>*>(&property));
    QObject::connect(widget, &QComboBox::currentIndexChanged, property.lambdaContext(), [target](int index) {
        if (target && index >= 0 && static_cast<int>(target->value()) != index) {
            target->setValue(static_cast<Enum>(index));
        }
    });
}

}
