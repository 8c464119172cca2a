// The module's log: its lines, and the crypto library's failures inside it, go to the
// log of the program that loads it, through the writer that program hands over when it
// loads the module. Until then (a program that hands none) they go to the module's own
// copy of the writer.
#include "base/log_writer.h"
#include "gmext/openssl_errors.h"
#include "tools/softkey/skf_api.h"

extern "C" SKF_EXPORT void velmora_set_log_writer(velmora::log_line_fn* writer) {
    velmora::log_write_through(writer);
}

namespace {

// This module's copy of the crypto library's error sink is its own: set here, when the
// module is loaded.
[[maybe_unused]] const bool k_crypto_errors_logged = [] {
    velmora::gmext::set_openssl_error_sink([](std::string_view line) {
        velmora::log_text(velmora::log_level::warn, __FILE__, __LINE__, "openssl_error", line);
    });
    return true;
}();

}  // namespace
