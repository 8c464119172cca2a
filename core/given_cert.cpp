// The given-certificate reader; see given_cert.h.
#include "core/given_cert.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <climits>

#include "gmext/openssl_errors.h"

namespace velmora {

bool usable_public_key(const EVP_PKEY* key) {
    if (key == nullptr) return false;
    if (!EVP_PKEY_is_a(key, "RSA") && !EVP_PKEY_is_a(key, "RSA-PSS")) return true;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    const bool read = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1;
    gmext::ossl_ptr<BIGNUM> modulus(n);
    const bool read_e = read && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    gmext::ossl_ptr<BIGNUM> exponent(e);
    if (!read_e) {
        gmext::drain_openssl_errors(__func__);
        return false;
    }
    return BN_num_bits(modulus.get()) <= k_max_rsa_modulus_bits &&
           BN_num_bits(exponent.get()) <= k_max_rsa_exponent_bits;
}

gmext::ossl_ptr<X509> read_given_cert(std::string_view der) {
    if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    gmext::ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) gmext::drain_openssl_errors(__func__);
    return cert;
}

}  // namespace velmora
