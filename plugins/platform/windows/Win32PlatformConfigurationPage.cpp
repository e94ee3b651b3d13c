/*
 * Binds each Windows setting to the widget of the page that bears its getter's name. initWidgets
 * loads values and flags into the widgets, and connectWidgets writes later changes back. The
 * generic templates defer to the UI mapping, while an overload for the interfering window handling
 * maps the combo box index to the enum value.
 */
#include <QPointer>

#include "ConfigurationUiMapping.h"
#include "Win32PlatformConfigurationPage.h"
#include "ui_Win32PlatformConfigurationPage.h"

namespace
{

using InterferingWindowHandling = WindowsSessionFunctions::InterferingWindowHandling;

template<typename T, typename Widget>
void initWidget(const Configuration::TypedProperty<T>& property, Widget* widget)
{
    Configuration::UiMapping::initWidgetFromProperty(property, widget);
}

template<typename T, typename Widget>
void connectWidget(const Configuration::TypedProperty<T>& property, Widget* widget)
{
    Configuration::UiMapping::connectWidgetToProperty(property, widget);
}

// The combo box lists the handlings in the order of their values.
void initWidget(const Configuration::TypedProperty<InterferingWindowHandling>& property, QComboBox* widget)
{
    widget->setCurrentIndex(static_cast<int>(property.value()));
}

void connectWidget(const Configuration::TypedProperty<InterferingWindowHandling>& property, QComboBox* widget)
{
    // Held weakly, so a change that comes after the property is gone writes nothing; the
    // connection's context is the property's lambda context.
    QPointer target(const_cast<Configuration::TypedProperty<InterferingWindowHandling>*>(&property));
    QObject::connect(widget, &QComboBox::currentIndexChanged, property.lambdaContext(), [target](int index) {
        // A stored value the box does not list leaves it without a current item; that is no
        // choice and must not overwrite the setting.
        if (target && index >= 0) {
            target->setValue(static_cast<InterferingWindowHandling>(index));
        }
    });
}

}

Win32PlatformConfigurationPage::Win32PlatformConfigurationPage() :
    m_ui(std::make_unique<Ui::Win32PlatformConfigurationPage>())
{
    m_ui->setupUi(this);
    // The page itself is flagged Advanced, as is each widget in initWidgets.
    Configuration::UiMapping::setFlags(this, Configuration::Property::Flag::Advanced);
}

Win32PlatformConfigurationPage::~Win32PlatformConfigurationPage() = default;

void Win32PlatformConfigurationPage::initWidgets()
{
#define WIN32_PLATFORM_CONFIGURATION_INIT_WIDGET(type, getter, Setter, key, defaultValue) \
    initWidget(*m_configuration.getter##Property(), m_ui->getter); \
    Configuration::UiMapping::setFlags(m_ui->getter, m_configuration.getter##Property()->flags());
    WIN32_PLATFORM_CONFIGURATION_PROPERTIES(WIN32_PLATFORM_CONFIGURATION_INIT_WIDGET)
#undef WIN32_PLATFORM_CONFIGURATION_INIT_WIDGET
}

void Win32PlatformConfigurationPage::connectWidgets()
{
#define WIN32_PLATFORM_CONFIGURATION_CONNECT_WIDGET(type, getter, Setter, key, defaultValue) \
    connectWidget(*m_configuration.getter##Property(), m_ui->getter);
    WIN32_PLATFORM_CONFIGURATION_PROPERTIES(WIN32_PLATFORM_CONFIGURATION_CONNECT_WIDGET)
#undef WIN32_PLATFORM_CONFIGURATION_CONNECT_WIDGET
}

// Empty, because connectWidgets already writes each change to its property.
void Win32PlatformConfigurationPage::applyPageSettings()
{
}
