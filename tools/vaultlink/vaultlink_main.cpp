// Entry point of the vaultlink program; see vaultlink_import.h.
#include <iostream>

#include "base/log_writer.h"
#include "gmext/gm_init.h"
#include "gmext/openssl_errors.h"
#include "platform/win/dialog_resources.h"
#include "platform/win/module_path.h"
#include "resources/dialog_scripts.h"
#include "tools/vaultlink/vaultlink_import.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (velmora::vaultlink::is_help_request(args)) {
        std::cout << velmora::vaultlink::usage_text();
        return velmora::vaultlink::k_exit_ok;
    }
    // The crypto library's failures go to the log the service named (SERVICE_LOG is
    // inherited), a line per entry, as the service's own do.
    velmora::gmext::set_openssl_error_sink([](std::string_view line) {
        velmora::log_text(velmora::log_level::warn, __FILE__, __LINE__, "openssl_error", line);
    });
    try {
        // SM2 key files need the GM/T objects; a USB key's PIN is asked in the
        // product's PIN dialog.
        if (!velmora::gmext::gm_init() ||
            velmora::win::register_module_resources(
                GetModuleHandleW(nullptr), velmora::resources::dialog_script("velmora_host")) !=
                0) {
            std::cerr << "vaultlink: the program could not be set up\n";
            return velmora::vaultlink::k_exit_write_fault;
        }
        return velmora::vaultlink::run_vaultlink(args, 0, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "vaultlink: " << e.what() << "\n";
        return velmora::vaultlink::k_exit_write_fault;
    }
}
