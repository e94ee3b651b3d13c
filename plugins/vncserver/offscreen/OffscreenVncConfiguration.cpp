/*
 * Sets up the offscreen server's only stored setting: the background colour that fills its whole
 * framebuffer. It is kept as BackgroundColor in the OffscreenVncServer section and marked
 * Advanced.
 */
#include "OffscreenVncConfiguration.h"

OffscreenVncConfiguration::OffscreenVncConfiguration(Configuration::Object* object) :
    Configuration::Proxy(object),
    m_backgroundColor(new Configuration::TypedProperty<QColor>(this, QStringLiteral("BackgroundColor"),
                                                               QStringLiteral("OffscreenVncServer"),
                                                               QColor(QStringLiteral("#198cb3")),
                                                               Configuration::Property::Flag::Advanced))
{
}
