#pragma once

// The configurator's start-up and run: core, optional elevated restart, writability check, main
// window, terms notice, event loop. The exit status of the program.
namespace ConfiguratorProgram
{

// The environment variable that asks a configurator without administrator rights to restart
// itself elevated ("1").
inline constexpr char ElevateVariable[] = "CORLAN_CONFIGURATOR_ELEVATE";
// The one argument of the elevated restart.
inline constexpr char ElevatedArgument[] = "-elevated";

int run(int argc, char** argv);

}
