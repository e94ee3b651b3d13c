#pragma once

// The icons of the access-control and master pages live in the configurator's static library,
// whose resources are not registered until something asks for them.
namespace ConfiguratorResources
{
void init();
}
