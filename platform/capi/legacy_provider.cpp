// Loading the legacy provider once; see legacy_provider.h.
#include "platform/capi/legacy_provider.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>

namespace velmora::capi {

bool ensure_legacy_provider() {
    static std::once_flag once;
    static bool loaded = false;
    std::call_once(once, [] {
        // Loading any provider by hand stops the default one from loading on its
        // own, so it is loaded explicitly too. The providers stay loaded for the
        // life of the process, which is how OpenSSL expects them to be used.
        OSSL_PROVIDER* def = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        loaded = def != nullptr && legacy != nullptr;
        ERR_clear_error();
    });
    return loaded;
}

}  // namespace velmora::capi
