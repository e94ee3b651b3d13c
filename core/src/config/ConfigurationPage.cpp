/*
 * Gives the configuration page widget its Qt parent and does nothing else on construction.
 */
#include "ConfigurationPage.h"

ConfigurationPage::ConfigurationPage(QWidget* parent) :
    QWidget(parent)
{
}
