// Entry point of the softkey program; see softkey_commands.h.
#include <iostream>

#include "tools/softkey/softkey_commands.h"

// The module files the build makes, space-separated (one SKF module per name).
#ifndef SOFTKEY_MODULE_NAMES
#error "the build names the modules in SOFTKEY_MODULE_NAMES"
#endif

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return softkey::run_softkey(args, SOFTKEY_MODULE_NAMES, std::cout, std::cerr);
}
