// One-time start-up of the GM/T layer; see gm_init.h.
#include "gmext/gm_init.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <mutex>

#include "gmext/gm_objects_internal.h"

namespace velmora::gmext {

bool gm_init() {
    static std::once_flag once;
    static bool result = false;
    std::call_once(once, [] {
        bool ok = create_gm_objects();
        // Providers stay loaded for the life of the process: the handles are kept
        // on purpose and never unloaded. RC4 and RC2 exist only in "legacy"; loading
        // any provider explicitly disables the implicit "default", so load both.
        ok = OSSL_PROVIDER_load(nullptr, "default") != nullptr && ok;
        ok = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr && ok;
        // Envelopes labelled with the sm4-bc content-encryption OID are SM4-CBC.
        ok = EVP_add_cipher_alias(SN_sm4_cbc, "SM4-Block-Cipher") == 1 && ok;
        ok = EVP_add_cipher_alias(SN_sm4_cbc, "sm4-bc") == 1 && ok;
        result = ok;
    });
    return result;
}

}  // namespace velmora::gmext
