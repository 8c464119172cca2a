// OpenSSL side of the software key. SM2 keys are always made with the "SM2" key
// manager so that signing and decryption use SM2 and never ECDSA on the same curve;
// signatures are made over the digest the caller hands in (GM/T 0016: the caller
// has already hashed Z and the message). Library failures clear the error queue and
// answer an SKF code at the spot where they happen.
#include "tools/softkey/crypto_backend.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "base/bounded_cache.h"
#include "gmext/byte_cursor.h"
#include "gmext/der_writer.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"

namespace softkey::crypto {
namespace {

using velmora::gmext::byte_view;
using velmora::gmext::take_right_aligned;

// PBKDF2 iteration count used by pin_hash; changing it changes the hash that pin_hash produces for
// the same PIN and salt.
constexpr int k_pin_iterations = 10000;

// Every library failure in this file passes through here. The OpenSSL error queue is drained so a
// leftover error cannot surface on a later, unrelated call, and the SKF code is handed back
// unchanged so callers can write return fail(code).
sar fail(sar code) {
    velmora::gmext::drain_openssl_errors(__func__);
    return code;
}

// Operation context bound to an existing key in the default library context. A failed allocation
// gives an empty handle, so every caller tests it before use.
ossl_ptr<EVP_PKEY_CTX> ctx_for(EVP_PKEY* key) {
    return ossl_ptr<EVP_PKEY_CTX>(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
}

// Public point of an SM2 key, 0x04 || X || Y.
bool sm2_point(EVP_PKEY* key, uint8_t out[65]) {
    size_t len = 0;
    // Copies the encoded public key into out and accepts only the 65-byte uncompressed form, so
    // callers may take X at out+1 and Y at out+33. A compressed encoding or an encoding of another
    // size is refused.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out, 65, &len) !=
        1)
        return false;
    return len == 65 && out[0] == 0x04;
}

// Builds an SM2-typed key from a point and, when d is non-null, a private scalar; a null d yields
// a public-only key. Builder failures answer SAR_MEMORYERR, a rejected import answers
// SAR_INVALIDPARAMERR, and key is set only on success.
sar sm2_from_parts(const BIGNUM* d, const uint8_t* point, size_t point_len,
                   ossl_ptr<EVP_PKEY>& key) {
    ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld) return fail(SAR_MEMORYERR);
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, point_len) !=
            1 ||
        (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1))
        return fail(SAR_MEMORYERR);
    // The builder reads d when the parameters are made here, so d must still be alive at this
    // line.
    ossl_ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return fail(SAR_INVALIDPARAMERR);
    key.reset(made);
    return SAR_OK;
}

// Reads a numeric key parameter into a new BIGNUM owned by out; a missing parameter answers
// SAR_FAIL.
sar bn_param(EVP_PKEY* key, const char* name, ossl_ptr<BIGNUM>& out) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return fail(SAR_FAIL);
    out.reset(bn);
    return SAR_OK;
}

// EVP_PKEY_check tests the private and public parts together, so a set of parts that does not form
// one key pair is refused with SAR_INVALIDPARAMERR.
sar check_keypair(EVP_PKEY* key) {
    ossl_ptr<EVP_PKEY_CTX> ctx = ctx_for(key);
    if (!ctx || EVP_PKEY_check(ctx.get()) != 1) return fail(SAR_INVALIDPARAMERR);
    return SAR_OK;
}

}  // namespace

sar random_bytes(size_t n, uint8_t* out) {
    // Zero bytes succeed without touching out, so out may be null in that case. RAND_bytes takes
    // an int count, hence the INT32_MAX limit.
    if (n == 0) return SAR_OK;
    if (n > INT32_MAX || RAND_bytes(out, static_cast<int>(n)) != 1) return fail(SAR_GENRANDERR);
    return SAR_OK;
}

sar generate_rsa(uint32_t bits, secure_bytes& pkcs8) {
    // Any other size is refused before any library call; for example, 1000 answers
    // SAR_MODULUSLENERR.
    if (bits != 1024 && bits != 2048) return SAR_MODULUSLENERR;
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_generate(ctx.get(), &made) != 1)
        return fail(SAR_GENRSAKEYERR);
    ossl_ptr<EVP_PKEY> key(made);
    return to_pkcs8(key.get(), pkcs8);
}

sar generate_sm2(secure_bytes& pkcs8) {
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* made = nullptr;
    // Generating under the SM2 key manager with the SM2 group makes the key SM2-typed, so kind_of
    // reports it as key_kind::sm2.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), "SM2") != 1 ||
        EVP_PKEY_generate(ctx.get(), &made) != 1)
        return fail(SAR_FAIL);
    ossl_ptr<EVP_PKEY> key(made);
    return to_pkcs8(key.get(), pkcs8);
}

sar to_pkcs8(EVP_PKEY* key, secure_bytes& pkcs8) {
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key));
    if (!p8) return fail(SAR_FAIL);
    // The encoding goes into a scratch buffer and is swapped in only on success, so pkcs8 keeps
    // its old contents if encoding fails.
    secure_bytes out;
    if (!velmora::encode_der(p8.get(), i2d_PKCS8_PRIV_KEY_INFO, out)) return fail(SAR_FAIL);
    pkcs8.swap(out);
    return SAR_OK;
}

namespace {

// Decoding a stored key (PKCS#8 through the library's decoders, then rebuilding it as
// SM2) costs more than the signature made with it, and every call reads the key from
// the device file again. Keys decoded lately are kept by their exact encoding: a key
// that changed on file has another encoding and is decoded afresh. Never destroyed,
// so that no key is freed after the library's own clean-up at exit.
struct same_encoding {
    // The size test comes first, so CRYPTO_memcmp only ever compares equal lengths, and its
    // running time does not depend on where the bytes differ.
    bool operator()(const secure_bytes& a, const secure_bytes& b) const {
        return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }
};
using decoded_keys = velmora::bounded_cache<secure_bytes, ossl_ptr<EVP_PKEY>, same_encoding>;

decoded_keys& key_cache() {
    // Created on first use, bounded at 16 entries, and never deleted. As a function-local static,
    // it is initialised once even when several threads call this at the same time.
    static decoded_keys* cache = new decoded_keys(16);
    return *cache;
}

sar decode_private(const secure_bytes& pkcs8, ossl_ptr<EVP_PKEY>& key) {
    const uint8_t* p = pkcs8.data();
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size())));
    // Both a malformed PKCS#8 and an algorithm the library cannot turn into a key answer SAR_FAIL.
    if (!p8) return fail(SAR_FAIL);
    ossl_ptr<EVP_PKEY> loaded(EVP_PKCS82PKEY(p8.get()));
    if (!loaded) return fail(SAR_FAIL);
    // Keys already typed as RSA or SM2 are used exactly as loaded.
    if (EVP_PKEY_is_a(loaded.get(), "RSA") || EVP_PKEY_is_a(loaded.get(), "SM2")) {
        key = std::move(loaded);
        return SAR_OK;
    }
    // An EC key on the SM2 curve may come back typed as plain EC; make it an SM2 key
    // so that no ECDSA operation can ever run on it.
    char group[32] = {};
    // The group name is read into a zeroed 32-byte buffer so strcmp sees a terminated string. A
    // key of any other type, or on any other curve, answers SAR_KEYINFOTYPEERR.
    size_t glen = 0;
    if (!EVP_PKEY_is_a(loaded.get(), "EC") ||
        EVP_PKEY_get_utf8_string_param(loaded.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                       sizeof group, &glen) != 1 ||
        std::strcmp(group, "SM2") != 0)
        return fail(SAR_KEYINFOTYPEERR);
    ossl_ptr<BIGNUM> d;
    uint8_t point[65];
    // The scalar and the uncompressed point are taken out of the EC key and rebuilt through
    // sm2_from_parts into an SM2-typed pair with the same values.
    if (bn_param(loaded.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != SAR_OK ||
        !sm2_point(loaded.get(), point))
        return fail(SAR_FAIL);
    return sm2_from_parts(d.get(), point, sizeof point, key);
}

}  // namespace

sar load_private(const secure_bytes& pkcs8, ossl_ptr<EVP_PKEY>& key) {
    // An empty encoding means no key is stored. It is answered before the cache is consulted.
    if (pkcs8.empty()) return SAR_KEYNOTFOUNTERR;
    ossl_ptr<EVP_PKEY> known;
    // The lookup compares exact bytes through same_encoding. On a hit, the callback takes a handle
    // from share on the cached key and leaves the entry in place.
    key_cache().find(pkcs8,
                     [&](const ossl_ptr<EVP_PKEY>& k) { known = velmora::gmext::share(k.get()); });
    if (known) {
        key = std::move(known);
        return SAR_OK;
    }
    ossl_ptr<EVP_PKEY> decoded;
    // On a miss the key is decoded afresh. A decode error returns at once and nothing is cached,
    // so a corrupt encoding fails again on every call.
    if (sar rc = decode_private(pkcs8, decoded)) return rc;
    // The cache gets its own handle from share. If share yields none, the decoded key is still
    // returned to the caller, just not kept.
    if (ossl_ptr<EVP_PKEY> kept = velmora::gmext::share(decoded.get()))
        key_cache().keep(pkcs8, std::move(kept));
    key = std::move(decoded);
    return SAR_OK;
}

key_kind kind_of(EVP_PKEY* key) {
    // A null key, and any key that is neither RSA nor SM2 type (a plain EC key included), count as
    // none.
    if (!key) return key_kind::none;
    if (EVP_PKEY_is_a(key, "RSA")) return key_kind::rsa;
    if (EVP_PKEY_is_a(key, "SM2")) return key_kind::sm2;
    return key_kind::none;
}

uint32_t rsa_bits(EVP_PKEY* key) { return static_cast<uint32_t>(EVP_PKEY_get_bits(key)); }

bool same_public(EVP_PKEY* a, EVP_PKEY* b) {
    // Keys of different kinds never match. SM2 keys are compared by their 65-byte uncompressed
    // points, and all others go to EVP_PKEY_eq.
    if (kind_of(a) != kind_of(b)) return false;
    if (kind_of(a) == key_kind::sm2) {
        uint8_t pa[65], pb[65];
        return sm2_point(a, pa) && sm2_point(b, pb) && std::memcmp(pa, pb, 65) == 0;
    }
    return EVP_PKEY_eq(a, b) == 1;
}

sar rsa_public_blob(EVP_PKEY* key, RSAPUBLICKEYBLOB& blob) {
    ossl_ptr<BIGNUM> n, e;
    if (kind_of(key) != key_kind::rsa) return SAR_KEYINFOTYPEERR;
    if (bn_param(key, OSSL_PKEY_PARAM_RSA_N, n) != SAR_OK ||
        bn_param(key, OSSL_PKEY_PARAM_RSA_E, e) != SAR_OK)
        return SAR_FAIL;
    // The record is built in a zeroed local and copied out only on success. BN_bn2binpad fills
    // each whole field with leading zeros, so a 1024-bit modulus occupies the last 128 Modulus
    // bytes, and a value too wide for its field fails.
    RSAPUBLICKEYBLOB out{};
    out.AlgID = SGD_RSA;
    out.BitLen = static_cast<ULONG>(BN_num_bits(n.get()));
    if (BN_bn2binpad(n.get(), out.Modulus, sizeof out.Modulus) < 0 ||
        BN_bn2binpad(e.get(), out.PublicExponent, sizeof out.PublicExponent) < 0)
        return fail(SAR_FAIL);
    blob = out;
    return SAR_OK;
}

sar ecc_public_blob(EVP_PKEY* key, ECCPUBLICKEYBLOB& blob) {
    uint8_t point[65];
    if (kind_of(key) != key_kind::sm2) return SAR_KEYINFOTYPEERR;
    if (!sm2_point(key, point)) return fail(SAR_FAIL);
    ECCPUBLICKEYBLOB out{};
    // BitLen is fixed at 256. X and Y are right-aligned into their wider zeroed fields, so in the
    // record they start 32 bytes into each field.
    out.BitLen = 256;
    if (!velmora::gmext::put_right_aligned(out.XCoordinate, byte_view(point + 1, 32)) ||
        !velmora::gmext::put_right_aligned(out.YCoordinate, byte_view(point + 33, 32)))
        return SAR_FAIL;
    blob = out;
    return SAR_OK;
}

sar rsa_from_public_blob(const RSAPUBLICKEYBLOB& blob, ossl_ptr<EVP_PKEY>& key) {
    // Accepts 1024 to 2048 bits in whole bytes. For example, BitLen 1536 takes the last 192 bytes
    // of Modulus.
    if (blob.BitLen < 1024 || blob.BitLen > 2048 || blob.BitLen % 8) return SAR_INVALIDPARAMERR;
    byte_view mod;
    // The first of those bytes must have its top bit set, so the modulus really has BitLen bits; a
    // 1024-bit record whose leading byte is 0x7F is refused.
    if (!take_right_aligned(blob.Modulus, blob.BitLen / 8, mod) || !(mod.data[0] & 0x80))
        return SAR_INVALIDPARAMERR;
    ossl_ptr<BIGNUM> n(BN_bin2bn(mod.data, static_cast<int>(mod.size), nullptr));
    // The exponent is read big-endian from four bytes of PublicExponent, and a zero exponent is
    // refused just below.
    ossl_ptr<BIGNUM> e(BN_bin2bn(blob.PublicExponent, 4, nullptr));
    ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || BN_is_zero(e.get()) ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return fail(SAR_INVALIDPARAMERR);
    ossl_ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return fail(SAR_INVALIDPARAMERR);
    key.reset(made);
    return SAR_OK;
}

sar rsa_from_private_blob(const RSAPRIVATEKEYBLOB& blob, ossl_ptr<EVP_PKEY>& key) {
    // Private parts accept only 1024 or 2048 bits, which is narrower than the range the public
    // form accepts.
    if ((blob.BitLen != 1024 && blob.BitLen != 2048)) return SAR_MODULUSLENERR;
    // Each part is read across its whole fixed-width field. BN_bin2bn ignores the leading zeros of
    // right-aligned values, so the table needs no per-size widths.
    struct part {
        const char* name;
        const uint8_t* field;
        size_t len;
    } parts[] = {
        {OSSL_PKEY_PARAM_RSA_N, blob.Modulus, sizeof blob.Modulus},
        {OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, sizeof blob.PublicExponent},
        {OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent, sizeof blob.PrivateExponent},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1, sizeof blob.Prime1},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2, sizeof blob.Prime2},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent, sizeof blob.Prime1Exponent},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent, sizeof blob.Prime2Exponent},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient, sizeof blob.Coefficient},
    };
    ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld) return fail(SAR_MEMORYERR);
    // held owns every pushed BIGNUM until to_param, because the builder keeps pointers to them
    // rather than copies.
    std::vector<ossl_ptr<BIGNUM>> held;
    for (const part& p : parts) {
        ossl_ptr<BIGNUM> bn(BN_bin2bn(p.field, static_cast<int>(p.len), nullptr));
        // Any zero part, such as an all-zero Prime2, is refused before the key is built.
        if (!bn || BN_is_zero(bn.get()) || OSSL_PARAM_BLD_push_BN(bld.get(), p.name, bn.get()) != 1)
            return fail(SAR_INVALIDPARAMERR);
        held.push_back(std::move(bn));
    }
    // held[0] is the modulus, the first entry in the table. Its real bit count must equal BitLen,
    // so a 1024-bit record carrying a 1023-bit modulus fails here.
    if (static_cast<ULONG>(BN_num_bits(held[0].get())) != blob.BitLen) return SAR_INVALIDPARAMERR;
    ossl_ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return fail(SAR_INVALIDPARAMERR);
    ossl_ptr<EVP_PKEY> loaded(made);
    // Finally the parts are checked as one pair; a single flipped bit in a prime makes this answer
    // SAR_INVALIDPARAMERR.
    if (sar rc = check_keypair(loaded.get())) return rc;
    key = std::move(loaded);
    return SAR_OK;
}

sar rsa_from_der(const uint8_t* der, size_t len, ossl_ptr<EVP_PKEY>& key) {
    const uint8_t* p = der;
    ossl_ptr<EVP_PKEY> loaded(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(len)));
    // The input must be exactly one key: p has to stop at der + len, so any trailing bytes are
    // refused.
    if (!loaded || p != der + len) return fail(SAR_INVALIDPARAMERR);
    uint32_t bits = rsa_bits(loaded.get());
    // The same size rule as generation applies, so a valid 1536-bit key parses but answers
    // SAR_MODULUSLENERR.
    if (bits != 1024 && bits != 2048) return SAR_MODULUSLENERR;
    if (sar rc = check_keypair(loaded.get())) return rc;
    key = std::move(loaded);
    return SAR_OK;
}

sar sm2_from_public_blob(const ECCPUBLICKEYBLOB& blob, ossl_ptr<EVP_PKEY>& key) {
    byte_view x, y;
    if (blob.BitLen != 256 || !take_right_aligned(blob.XCoordinate, 32, x) ||
        !take_right_aligned(blob.YCoordinate, 32, y))
        return SAR_INVALIDPARAMERR;
    uint8_t point[65];
    // The writer lays out 0x04 || X || Y in the 65-byte buffer, and ok() reports whether every put
    // fitted.
    velmora::gmext::byte_writer w(point, sizeof point);
    w.put(byte_view("\x04"));
    w.put(x);
    w.put(y);
    if (!w.ok()) return SAR_INVALIDPARAMERR;
    // Passing a null scalar makes sm2_from_parts build a public-only key.
    return sm2_from_parts(nullptr, point, sizeof point, key);
}

sar sm2_from_scalar(const uint8_t* d_bytes, ossl_ptr<EVP_PKEY>& key) {
    ossl_ptr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    ossl_ptr<BN_CTX> bnctx(BN_CTX_new());
    ossl_ptr<BIGNUM> d(BN_bin2bn(d_bytes, 32, nullptr));
    ossl_ptr<BIGNUM> limit(BN_new());
    if (!group || !bnctx || !d || !limit) return fail(SAR_MEMORYERR);
    // GM/T 0003: a private key lies in [1, n-2].
    if (!BN_copy(limit.get(), EC_GROUP_get0_order(group.get())) || !BN_sub_word(limit.get(), 1))
        return fail(SAR_FAIL);
    // limit is the group order minus one. d must be nonzero and below it, which keeps d in [1,
    // n-2]; d = n-1 is refused.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), limit.get()) >= 0) return SAR_INVALIDPARAMERR;
    ossl_ptr<EC_POINT> pub(EC_POINT_new(group.get()));
    uint8_t point[65];
    // The public point is d times the generator, encoded uncompressed. point2oct must return
    // exactly 65 bytes so sm2_from_parts receives a full point.
    if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, bnctx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point,
                           sizeof point, bnctx.get()) != sizeof point)
        return fail(SAR_FAIL);
    return sm2_from_parts(d.get(), point, sizeof point, key);
}

sar rsa_sign_raw(EVP_PKEY* key, const uint8_t* data, size_t len, bytes& sig) {
    if (kind_of(key) != key_kind::rsa) return SAR_KEYINFOTYPEERR;
    size_t k = static_cast<size_t>(EVP_PKEY_get_size(key));
    // Block type 1 padding needs 11 bytes beyond the data, so a 1024-bit key (k = 128) signs at
    // most 117 bytes; a 51-byte SHA-256 DigestInfo fits. Empty input is refused as well.
    if (len == 0 || len + 11 > k) return SAR_INDATALENERR;
    ossl_ptr<EVP_PKEY_CTX> ctx = ctx_for(key);
    bytes out(k);
    size_t out_len = out.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), out.data(), &out_len, data, len) != 1)
        return fail(SAR_FAIL);
    out.resize(out_len);
    sig.swap(out);
    return SAR_OK;
}

sar rsa_verify_raw(EVP_PKEY* key, const uint8_t* data, size_t len, const uint8_t* sig,
                   size_t sig_len) {
    // Setup failures answer SAR_FAIL, while any signature that does not verify, malformed ones
    // included, answers SAR_HASHNOTEQUALERR.
    ossl_ptr<EVP_PKEY_CTX> ctx = ctx_for(key);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return fail(SAR_FAIL);
    if (EVP_PKEY_verify(ctx.get(), sig, sig_len, data, len) != 1) return fail(SAR_HASHNOTEQUALERR);
    return SAR_OK;
}

sar rsa_decrypt(EVP_PKEY* key, const uint8_t* in, size_t len, secure_bytes& out) {
    if (kind_of(key) != key_kind::rsa) return SAR_KEYINFOTYPEERR;
    // The ciphertext must be exactly the modulus length, for example 128 bytes for 1024 bits; the
    // plaintext is shorter, so a buffer of that length is enough.
    if (len != static_cast<size_t>(EVP_PKEY_get_size(key))) return SAR_INDATALENERR;
    ossl_ptr<EVP_PKEY_CTX> ctx = ctx_for(key);
    secure_bytes buf(len);
    size_t out_len = buf.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return fail(SAR_FAIL);
    if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &out_len, in, len) != 1) return fail(SAR_RSADECERR);
    buf.resize(out_len);
    out.swap(buf);
    return SAR_OK;
}

sar sm2_sign_digest(EVP_PKEY* key, const uint8_t* digest, size_t len, ECCSIGNATUREBLOB& sig) {
    if (kind_of(key) != key_kind::sm2) return SAR_KEYINFOTYPEERR;
    // The digest must be exactly one 32-byte SM3 output; a 20-byte input answers SAR_INDATALENERR.
    if (len != 32) return SAR_INDATALENERR;
    ossl_ptr<EVP_PKEY_CTX> ctx = ctx_for(key);
    // The library returns DER SEQUENCE { r, s }. For 256-bit values this is at most 72 bytes, so
    // 80 is enough.
    uint8_t der[80];
    size_t der_len = sizeof der;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der, &der_len, digest, len) != 1)
        return fail(SAR_FAIL);
    const uint8_t* p = der;
    ossl_ptr<ECDSA_SIG> parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!parsed) return fail(SAR_FAIL);
    uint8_t r[32], s[32];
    // r and s are padded to exactly 32 bytes each, then right-aligned into the record's wider
    // fields.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), r, sizeof r) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), s, sizeof s) != 32)
        return fail(SAR_FAIL);
    ECCSIGNATUREBLOB out{};
    if (!velmora::gmext::put_right_aligned(out.r, byte_view(r, sizeof r)) ||
        !velmora::gmext::put_right_aligned(out.s, byte_view(s, sizeof s)))
        return SAR_FAIL;
    sig = out;
    return SAR_OK;
}

sar sm2_verify_digest(EVP_PKEY* key, const uint8_t* digest, size_t len,
                      const ECCSIGNATUREBLOB& sig) {
    if (len != 32) return SAR_INDATALENERR;
    byte_view r, s;
    // Fields that cannot be taken as 32 bytes are reported as a failed signature rather than as
    // bad input.
    if (!take_right_aligned(sig.r, 32, r) || !take_right_aligned(sig.s, 32, s))
        return SAR_HASHNOTEQUALERR;
    ossl_ptr<ECDSA_SIG> parsed(ECDSA_SIG_new());
    ossl_ptr<BIGNUM> br(BN_bin2bn(r.data, static_cast<int>(r.size), nullptr));
    ossl_ptr<BIGNUM> bs(BN_bin2bn(s.data, static_cast<int>(s.size), nullptr));
    // ECDSA_SIG_set0 takes ownership only on success. The two handles are therefore released right
    // after it, and on failure their owners free them.
    if (!parsed || !br || !bs || ECDSA_SIG_set0(parsed.get(), br.get(), bs.get()) != 1)
        return fail(SAR_MEMORYERR);
    (void)br.release();
    (void)bs.release();
    bytes der;
    // The record's r and s are re-encoded as the DER signature that the library's SM2 verifier
    // takes.
    if (!velmora::encode_der(parsed.get(), i2d_ECDSA_SIG, der)) return fail(SAR_FAIL);
    ossl_ptr<EVP_PKEY_CTX> ctx = ctx_for(key);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return fail(SAR_FAIL);
    if (EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest, len) != 1)
        return fail(SAR_HASHNOTEQUALERR);
    return SAR_OK;
}

sar sm2_decrypt(EVP_PKEY* key, const ECCCIPHERBLOB& head, const uint8_t* c2, size_t c2_len,
                secure_bytes& out) {
    if (kind_of(key) != key_kind::sm2) return SAR_KEYINFOTYPEERR;
    byte_view x, y;
    // An empty C2, or coordinates that cannot be taken as 32 bytes, answer SAR_INDATAERR before
    // any library call.
    if (c2_len == 0 || !take_right_aligned(head.XCoordinate, 32, x) ||
        !take_right_aligned(head.YCoordinate, 32, y))
        return SAR_INDATAERR;
    // The library takes the GM/T 0009 DER form: SEQUENCE { x, y, C3, C2 }.
    velmora::gmext::der_writer w;
    w.begin(0x30);
    w.add_unsigned(x);
    w.add_unsigned(y);
    w.add(0x04, byte_view(head.HASH, sizeof head.HASH));
    w.add(0x04, byte_view(c2, c2_len));
    w.end();
    bytes der;
    if (w.finish(der) != velmora::gmext::der_write_status::ok) return SAR_INDATAERR;
    ossl_ptr<EVP_PKEY_CTX> ctx = ctx_for(key);
    size_t plain_len = 0;
    // The first decrypt call passes no buffer and only learns the plaintext size; the second fills
    // a buffer of that size. A tampered C3 makes decryption fail, answered as SAR_INDATAERR.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &plain_len, der.data(), der.size()) != 1)
        return fail(SAR_INDATAERR);
    secure_bytes buf(plain_len);
    if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &plain_len, der.data(), der.size()) != 1)
        return fail(SAR_INDATAERR);
    buf.resize(plain_len);
    out.swap(buf);
    return SAR_OK;
}

sar sm4_crypt(sm4_mode mode, bool encrypt, const uint8_t key[16], const uint8_t iv[16],
              bool padding, const uint8_t* in, size_t len, secure_bytes& out) {
    // The table is indexed by the sm4_mode value, so its order must match the enum: ecb, cbc, cfb,
    // ofb.
    static const char* const names[] = {"SM4-ECB", "SM4-CBC", "SM4-CFB", "SM4-OFB"};
    bool block_mode = mode == sm4_mode::ecb || mode == sm4_mode::cbc;
    // Padding is dropped for CFB and OFB, which accept any length.
    padding = padding && block_mode;
    // Block modes need whole 16-byte blocks except for padded encryption. For example, 37 bytes
    // encrypt with padding to 48, but 37 bytes to decrypt, or to encrypt unpadded, are refused.
    if (block_mode && (!padding || !encrypt) && len % 16) return SAR_INDATALENERR;
    // Keeps len + 16 and the int cast below in range, since EVP_CipherUpdate takes an int length.
    if (len > INT32_MAX - 32) return SAR_INDATALENERR;
    ossl_ptr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(nullptr, names[static_cast<int>(mode)], nullptr));
    ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // ECB is given no IV; the other modes use the 16-byte iv.
    if (!cipher || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), key, mode == sm4_mode::ecb ? nullptr : iv,
                           encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1)
        return fail(SAR_FAIL);
    // len + 16 holds the largest possible output, a full padding block on padded encryption (16
    // bytes in give 32 out). n1 + n2 is the size actually produced.
    secure_bytes buf(len + 16);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), buf.data(), &n1, in, static_cast<int>(len)) != 1)
        return fail(SAR_FAIL);
    // On decryption, a failing final block means the padding did not check out, which is reported
    // as SAR_DECRYPTPADERR.
    if (EVP_CipherFinal_ex(ctx.get(), buf.data() + n1, &n2) != 1)
        return fail(encrypt ? SAR_FAIL : SAR_DECRYPTPADERR);
    buf.resize(static_cast<size_t>(n1 + n2));
    out.swap(buf);
    return SAR_OK;
}

sar sm4_cbc_mac(const uint8_t key[16], const uint8_t iv[16], bool padding, const uint8_t* in,
                size_t len, bytes& mac) {
    secure_bytes enc;
    // Without padding the input must be one or more whole blocks. With padding even empty input
    // yields one block, so enc always holds at least 16 bytes.
    if (!padding && (len == 0 || len % 16)) return SAR_INDATALENERR;
    if (sar rc = sm4_crypt(sm4_mode::cbc, true, key, iv, padding, in, len, enc)) return rc;
    // The MAC is the last ciphertext block; for example, 40 bytes padded to 48 give bytes 32 to
    // 47.
    mac.assign(enc.end() - 16, enc.end());
    return SAR_OK;
}

sar pin_hash(const char* pin, size_t len, const bytes& salt, bytes& hash) {
    bytes out(32);
    // The derivation gives a fixed 32-byte output, so the same PIN and salt always yield the same
    // hash.
    if (PKCS5_PBKDF2_HMAC(pin, static_cast<int>(len), salt.data(), static_cast<int>(salt.size()),
                          k_pin_iterations, EVP_sha256(), static_cast<int>(out.size()),
                          out.data()) != 1)
        return fail(SAR_FAIL);
    hash.swap(out);
    return SAR_OK;
}

bool is_certificate(const uint8_t* der, size_t len) {
    const uint8_t* p = der;
    ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
    // The error queue is drained whether or not parsing succeeded, since a failed parse leaves
    // errors behind.
    velmora::gmext::drain_openssl_errors(__func__);
    // True only when a certificate parsed and consumed every byte; trailing data makes it false.
    return cert && p == der + len;
}

}  // namespace softkey::crypto
