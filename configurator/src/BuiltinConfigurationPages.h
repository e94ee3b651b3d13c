#pragma once

#include <QList>
#include <QString>

#include <functional>

class ConfigurationPage;

// One built-in row of the configurator's page list: its text, its icon, the object name of its
// page and how the page is made.
struct BuiltinConfigurationPage
{
    QString text;
    QString icon;
    QString objectName;
    std::function<ConfigurationPage*()> create;
};

// The built-in pages in the order of the page list (General, Service, Master, Access control).
// The main window shows exactly these rows before the plug-in pages; a built-in page joins the
// program by its entry here and nowhere else.
QList<BuiltinConfigurationPage> builtinConfigurationPages();
