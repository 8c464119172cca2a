// Software keys over the GM/T layer: SM2 keys get the default identity and the Z
// value there (gmext/sm2_id.h, gmext/gm_sign.h); RSA keys go through the library.
#include "core/soft_keys.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <vector>

#include "base/bounded_cache.h"
#include "core/codecs.h"
#include "core/given_cert.h"
#include "gmext/gm_sign.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_id.h"
#include "gmext/sm2_keys.h"

namespace velmora {
namespace {

using gmext::byte_view;

constexpr uint32_t k_min_rsa_bits = 1024;
constexpr uint32_t k_max_rsa_bits = 4096;

// Decodes `text` when it is exactly `digits` hexadecimal digits of either case (the
// whole text must match [a-fA-F0-9]{digits}).
bool exact_hex(std::string_view text, size_t digits, gmext::secure_bytes& out) {
    if (text.size() != digits) return false;
    out.assign(digits / 2, 0);
    for (size_t i = 0; i < digits; i += 2) {
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// An elliptic-curve key as the SM2 key it must be: null for a key on another curve.
// Keys of other kinds are passed through unchanged.
ossl_ptr<EVP_PKEY> sm2_or_other(ossl_ptr<EVP_PKEY> key, bool& refused) {
    refused = false;
    if (gmext::is_ec_key(key.get())) {
        ossl_ptr<EVP_PKEY> sm2 = gmext::as_sm2_key(key.get());
        refused = !sm2;
        return sm2;
    }
    return key;
}

ossl_ptr<EVP_PKEY> private_key_from_text(std::string_view text) {
    gmext::secure_bytes scalar;
    if (exact_hex(text, 64, scalar)) return gmext::sm2_key_from_scalar(scalar);
    const gmext::secure_bytes der = base64_decode_secret(text);
    const unsigned char* p = der.data();
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!p8) return nullptr;
    // The public point of an EC key stored without it is recomputed by the decoder.
    return ossl_ptr<EVP_PKEY>(EVP_PKCS82PKEY(p8.get()));
}

bool append_pkcs8(EVP_PKEY* key, gmext::secure_bytes& out) {
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key));
    if (!p8) return false;
    return encode_der(p8.get(), i2d_PKCS8_PRIV_KEY_INFO, out);
}

ossl_ptr<EVP_PKEY> new_rsa_key(uint32_t bits) {
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    ossl_ptr<BIGNUM> e(BN_new());
    if (!ctx || !e || BN_set_word(e.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1)
        return nullptr;
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return nullptr;
    return ossl_ptr<EVP_PKEY>(raw);
}

}  // namespace

const EVP_MD* digest_by_sgd_name(std::string_view hash_name) {
    if (hash_name.size() < 4) return nullptr;
    const std::string rest(hash_name.substr(4));
    if (rest.empty()) return nullptr;
    const EVP_MD* md = EVP_get_digestbyname(rest.c_str());
    if (md == nullptr) gmext::drain_openssl_errors(__func__);
    return md;
}

result_code generate_keypair(uint32_t bits, gmext::secure_bytes& key) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<EVP_PKEY> pair;
    if (bits > 512) {
        // Only sizes that give a usable and verifiable RSA key are made.
        if (bits < k_min_rsa_bits || bits > k_max_rsa_bits) return SAR_FAIL;
        pair = new_rsa_key(bits);
        if (!pair || !append_pkcs8(pair.get(), key)) return SAR_FAIL;
        return RESULT_OK;
    }
    pair = gmext::sm2_generate_key();
    if (!pair || !gmext::sm2_key_to_pkcs8(pair.get(), true, key)) return SAR_FAIL;
    return RESULT_OK;
}

namespace {

// The SM2 key of a DER SubjectPublicKeyInfo, or null for any other key or bytes that
// are no key. Decoding through the library's decoders costs far more than the digest,
// and a USB key's signature asks for the digest of the same key on every call, so the
// verdicts of the last few encodings are kept (public keys only, by exact encoding).
// Never destroyed: no key is freed after the library's clean-up at exit. The verdict
// for an encoding is its SM2 key, or null for one that is not.
using sm2_key_verdicts = bounded_cache<std::string, ossl_ptr<EVP_PKEY>>;

sm2_key_verdicts& key_verdicts() {
    static sm2_key_verdicts* verdicts = new sm2_key_verdicts(16);
    return *verdicts;
}

ossl_ptr<EVP_PKEY> sm2_key_of_spki(std::string_view der) {
    ossl_ptr<EVP_PKEY> known;
    const std::string key(der);
    if (key_verdicts().find(
            key, [&](const ossl_ptr<EVP_PKEY>& k) { known = k ? gmext::share(k.get()) : nullptr; }))
        return known;
    ossl_ptr<EVP_PKEY> sm2;
    if (der.size() <= static_cast<size_t>(LONG_MAX)) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        ossl_ptr<X509_PUBKEY> spki(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
        EVP_PKEY* k = spki ? X509_PUBKEY_get0(spki.get()) : nullptr;
        // Only a key on the SM2 curve gets the SM2 digest; any other key, or bytes
        // that are no key, give the plain digest.
        if (gmext::is_sm2_key(k) || gmext::is_ec_key(k)) sm2 = gmext::as_sm2_key(k);
        gmext::drain_openssl_errors(__func__);
    }
    key_verdicts().keep(key, sm2 ? gmext::share(sm2.get()) : nullptr);
    return sm2;
}

}  // namespace

result_code digest_for_key(std::string_view hash_name, std::string_view data,
                           std::string_view public_key, std::string& digest) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<EVP_PKEY> sm2;
    if (!public_key.empty()) sm2 = sm2_key_of_spki(public_key);
    const EVP_MD* md = digest_by_sgd_name(sm2 ? std::string_view("SGD_SM3") : hash_name);
    if (md == nullptr) return SAR_INVALIDPARAMERR;

    gmext::bytes out;
    if (sm2) {
        if (!gmext::sm2_message_digest(sm2.get(), md, byte_view(data), out)) return SAR_FAIL;
    } else {
        out.resize(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1)
            return SAR_FAIL;
        out.resize(length);
    }
    digest.assign(out.begin(), out.end());
    return RESULT_OK;
}

result_code soft_sign(std::string_view private_key_text, std::string_view hash_name,
                      std::string_view data, std::string& signature) {
    gmext::openssl_error_scope errors(__func__);
    const EVP_MD* md = digest_by_sgd_name(hash_name);
    if (md == nullptr) return SAR_INVALIDPARAMERR;
    ossl_ptr<EVP_PKEY> key = private_key_from_text(private_key_text);
    if (!key) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    bool refused = false;
    key = sm2_or_other(std::move(key), refused);
    if (refused) return SAR_FAIL;  // SM2 on another curve: a signature nobody verifies
    gmext::bytes out;
    if (!gmext::digest_sign(key.get(), md, byte_view(data), out)) {
        gmext::drain_openssl_errors(__func__);
        return SAR_FAIL;
    }
    signature.assign(out.begin(), out.end());
    return RESULT_OK;
}

result_code soft_verify(std::string_view public_key_text, std::string_view hash_name,
                        std::string_view data, std::string_view signature) {
    gmext::openssl_error_scope errors(__func__);
    const EVP_MD* md = digest_by_sgd_name(hash_name);
    if (md == nullptr) return SAR_INVALIDPARAMERR;
    ossl_ptr<EVP_PKEY> key;
    gmext::secure_bytes point;
    if (exact_hex(public_key_text, 128, point)) {
        // The bare point keeps the digest the caller named.
        key = gmext::sm2_key_from_point(point);
        if (!key) return SAR_HASHNOTEQUALERR;
    } else {
        const std::string der = base64_decode(public_key_text);
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
        if (!key) {
            gmext::drain_openssl_errors(__func__);
            return SAR_INVALIDPARAMERR;
        }
        if (gmext::is_sm2_key(key.get()) || gmext::is_ec_key(key.get())) {
            bool refused = false;
            key = sm2_or_other(std::move(key), refused);
            if (refused) return SAR_HASHNOTEQUALERR;
            md = EVP_sm3();  // an SM2 key given as SubjectPublicKeyInfo always uses SM3
        }
    }
    if (!usable_public_key(key.get())) return SAR_HASHNOTEQUALERR;
    const int verdict = gmext::digest_verify(key.get(), md, byte_view(data), byte_view(signature));
    gmext::drain_openssl_errors(__func__);
    return verdict == 1 ? RESULT_OK : SAR_HASHNOTEQUALERR;
}

}  // namespace velmora
