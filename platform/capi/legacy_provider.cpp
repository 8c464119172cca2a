// Loading the legacy provider once; see legacy_provider.h.
#include "platform/capi/legacy_provider.h"
#include "gmext/openssl_errors.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>

namespace velmora::capi {
namespace {

OSSL_PROVIDER* g_legacy = nullptr;

// Runs before OpenSSL's own clean-up (atexit handlers run in reverse order), so the
// library does not report the provider as leaked. A process that ends with _exit
// skips it, which is harmless.
void unload_legacy() {
    if (g_legacy) OSSL_PROVIDER_unload(g_legacy);
    g_legacy = nullptr;
}

}  // namespace

bool ensure_legacy_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        // retain_fallbacks = 1: the default provider still loads on its own, as it
        // would had nothing been loaded by hand.
        g_legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        VELMORA_DRAIN_OPENSSL_ERRORS();
        if (g_legacy) std::atexit(unload_legacy);
    });
    return g_legacy != nullptr;
}

}  // namespace velmora::capi
