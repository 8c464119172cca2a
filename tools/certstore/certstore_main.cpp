// Entry point of the certstore program; see certstore_commands.h.
#include <iostream>

#include "tools/certstore/certstore_commands.h"

int main(int argc, char** argv) {
    // Skips argv[0], the program's own name, so args starts at the command word.
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return velmora::certstore::run_certstore(args, std::cout, std::cerr);
    } catch (const std::exception& e) {
        // Any exception escaping a command becomes one prefixed line on stderr and the failed exit
        // status.
        std::cerr << "certstore: " << e.what() << "\n";
        return velmora::certstore::k_exit_failed;
    }
}
