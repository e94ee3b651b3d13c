/*
 * Hands the process arguments to the configurator program and returns its exit code.
 */
#include "ConfiguratorProgram.h"

int main(int argc, char** argv)
{
    return ConfiguratorProgram::run(argc, argv);
}
