// One-time start-up of the GM/T layer; see gm_init.h.
#include "gmext/gm_init.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>

#include "gmext/gm_objects_internal.h"
#include "gmext/openssl_errors.h"

namespace velmora::gmext {
namespace {

OSSL_PROVIDER* g_default = nullptr;
OSSL_PROVIDER* g_legacy = nullptr;

// Runs at exit before the library's own clean-up (registered after the library's
// initialisation, so it runs first): a provider still held then is never released.
void unload_providers() {
    if (g_legacy) OSSL_PROVIDER_unload(g_legacy);
    if (g_default) OSSL_PROVIDER_unload(g_default);
    g_legacy = g_default = nullptr;
}

}  // namespace

bool gm_init() {
    openssl_error_scope errors(__func__);
    static std::once_flag once;
    static bool result = false;
    std::call_once(once, [] {
        bool ok = create_gm_objects();
        // Providers stay loaded for the life of the process. RC4 and RC2 exist only in
        // "legacy"; loading any provider explicitly disables the implicit "default",
        // so load both.
        g_default = OSSL_PROVIDER_load(nullptr, "default");
        g_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        ok = g_default != nullptr && g_legacy != nullptr && ok;
        std::atexit(unload_providers);
        // Envelopes labelled with the sm4-bc content-encryption OID are SM4-CBC.
        ok = EVP_add_cipher_alias(SN_sm4_cbc, "SM4-Block-Cipher") == 1 && ok;
        ok = EVP_add_cipher_alias(SN_sm4_cbc, "sm4-bc") == 1 && ok;
        result = ok;
    });
    return result;
}

}  // namespace velmora::gmext
