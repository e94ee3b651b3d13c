#pragma once

#include <QComboBox>
#include <QList>
#include <QPointer>
#include <QSignalBlocker>

#include "ConfigurationUiMapping.h"
#include "CorlanCore.h"
#include "PluginInterface.h"
#include "PluginManager.h"

// Binding helpers for the configurator's pages: each widget is filled from its property and
// flagged with the property's flags in one call, and enumerated settings get the combo box
// binding whose item index is the enumerator's value.
namespace ConfigurationWidgetBinding
{

// Names a widget of a page built in code: the name is the one the page's bindings, views and
// tests find it by.
template<typename Widget>
Widget* named(Widget* widget, const char* objectName)
{
    widget->setObjectName(QLatin1String(objectName));
    return widget;
}

// Keyboard focus passes through the widgets in this order.
inline void setFocusOrder(const QList<QWidget*>& widgets)
{
    for (int i = 1; i < widgets.size(); ++i) {
        QWidget::setTabOrder(widgets[i - 1], widgets[i]);
    }
}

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

// A plug-in setting left at its default (no uid) names no item of its box, while the programs use
// the plug-in that provides the default implementation: the box shows that one. Showing it writes
// nothing (the setting stays at its default until an item is chosen) and emits no change. Whether
// the box now shows the default plug-in; the page then updates what depends on the choice.
inline bool showDefaultPlugin(const Configuration::TypedProperty<QUuid>& property, QComboBox* widget)
{
    if (!property.value().isNull() || widget->currentIndex() >= 0) {
        return false;
    }
    const auto* plugins = CorlanCore::instance()->pluginManager();
    for (int index = 0; index < widget->count(); ++index) {
        const auto* plugin = plugins->pluginInterface(widget->itemData(index, Qt::UserRole).toUuid());
        if (plugin != nullptr && plugin->flags().testFlag(Plugin::ProvidesDefaultImplementation)) {
            const QSignalBlocker blocker(widget);
            widget->setCurrentIndex(index);
            return true;
        }
    }
    return false;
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
