// Entry point of the vaultlink program; see vaultlink_import.h.
#include <iostream>

#include "tools/vaultlink/vaultlink_import.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return velmora::vaultlink::run_vaultlink(args, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "vaultlink: " << e.what() << "\n";
        return velmora::vaultlink::k_exit_write_fault;
    }
}
