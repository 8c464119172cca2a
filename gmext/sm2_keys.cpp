// SM2 keys through the provider interface of the library; see sm2_keys.h.
#include "gmext/sm2_keys.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "gmext/openssl_errors.h"

namespace velmora::gmext {
namespace {

// Each call makes a new group owned by the caller, so callers check it for null.
ossl_ptr<EC_GROUP> sm2_group() { return ossl_ptr<EC_GROUP>(EC_GROUP_new_by_curve_name(NID_sm2)); }

// Curve of an EC or SM2 key by its group name ("SM2", "prime256v1", ...).
int key_curve_nid(const EVP_PKEY* key) {
    // A key with no group name parameter, such as an RSA key, fails the read and gives NID_undef.
    char name[80] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) !=
        1)
        return NID_undef;
    // OBJ_sn2nid resolves short names such as "SM2" or "prime256v1", and NIST-style names such as
    // "P-256" fall through to the second look-up.
    int nid = OBJ_sn2nid(name);
    if (nid == NID_undef) nid = EC_curve_nist2nid(name);
    return nid;
}

// Builds an SM2 key from its parts; `scalar` may be null for a public key.
ossl_ptr<EVP_PKEY> build_sm2_key(const BIGNUM* scalar, const bytes& point) {
    ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    // The group name and public point are always pushed, and the key type comes from the "SM2"
    // context, so the result passes is_sm2_key.
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1)
        return nullptr;
    // A null scalar pushes no private part, and the fromdata selection below then asks only for a
    // public key.
    if (scalar && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1)
        return nullptr;
    ossl_ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return nullptr;
    return ossl_ptr<EVP_PKEY>(raw);
}

bool encode_point(const EC_GROUP* group, const EC_POINT* p, bytes& out) {
    // Called once with a null buffer to learn the length (65 bytes on the SM2 curve: 04, then
    // 32-byte X and Y), then again to write it, and the result must fill exactly that length.
    size_t n = EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    if (n == 0) return false;
    out.resize(n);
    return EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), n, nullptr) == n;
}

ossl_ptr<EVP_PKEY> sm2_from_bn(const BIGNUM* d) {
    ossl_ptr<EC_GROUP> group = sm2_group();
    ossl_ptr<BIGNUM> limit(BN_new());
    if (!group || !limit) return nullptr;
    // GM/T 0003: the private key lies in [1, n-2].
    if (BN_copy(limit.get(), EC_GROUP_get0_order(group.get())) == nullptr ||
        BN_sub_word(limit.get(), 1) != 1)
        return nullptr;
    if (BN_is_zero(d) || BN_is_negative(d) || BN_cmp(d, limit.get()) >= 0) return nullptr;
    ossl_ptr<EC_POINT> pub(EC_POINT_new(group.get()));
    bytes point;
    // With null point arguments EC_POINT_mul computes d times the generator, which is the public
    // point.
    if (!pub || EC_POINT_mul(group.get(), pub.get(), d, nullptr, nullptr, nullptr) != 1 ||
        !encode_point(group.get(), pub.get(), point))
        return nullptr;
    return build_sm2_key(d, point);
}

}  // namespace

bool is_sm2_key(const EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "SM2") == 1; }

bool is_rsa_key(const EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "RSA") == 1; }

bool is_ec_key(const EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "EC") == 1; }

ossl_ptr<EVP_PKEY> as_sm2_key(EVP_PKEY* key) {
    openssl_error_scope errors(__func__);
    // An SM2 key comes back through share, so the result is the same key object as the argument.
    if (is_sm2_key(key)) return share(key);
    // Only an EC-type key whose group resolves to NID_sm2 is rebuilt, and any other type or curve
    // gives null.
    if (!is_ec_key(key) || key_curve_nid(key) != NID_sm2) return nullptr;
    bytes point;
    if (!key_public_point(key, point)) return nullptr;
    BIGNUM* raw = nullptr;
    // With a private scalar the rebuilt key is a key pair; without one it is public only. In both
    // cases the point is the uncompressed encoding.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) == 1) {
        ossl_ptr<BIGNUM> d(raw);
        return build_sm2_key(d.get(), point);
    }
    return build_sm2_key(nullptr, point);
}

ossl_ptr<EVP_PKEY> sm2_key_from_scalar(byte_view scalar) {
    openssl_error_scope errors(__func__);
    // The length check comes before conversion, so leading zeros are allowed: 32 zero bytes pass
    // here but become d = 0, which sm2_from_bn refuses.
    if (scalar.size == 0 || scalar.size > 32) return nullptr;
    ossl_ptr<BIGNUM> d(BN_bin2bn(scalar.data, static_cast<int>(scalar.size), nullptr));
    if (!d) return nullptr;
    return sm2_from_bn(d.get());
}

ossl_ptr<EVP_PKEY> sm2_key_from_point(byte_view point) {
    openssl_error_scope errors(__func__);
    bytes encoded;
    // The 64-byte X || Y form gets the 04 prefix, and a compressed or otherwise sized encoding is
    // refused.
    if (point.size == 64) {
        encoded.push_back(0x04);
        encoded.insert(encoded.end(), point.data, point.data + point.size);
    } else if (point.size == 65 && point.data[0] == 0x04) {
        encoded = point.to_bytes();
    } else {
        return nullptr;
    }
    ossl_ptr<EC_GROUP> group = sm2_group();
    ossl_ptr<EC_POINT> p(group ? EC_POINT_new(group.get()) : nullptr);
    // oct2point refuses a point that is not on the curve.
    if (!p ||
        EC_POINT_oct2point(group.get(), p.get(), encoded.data(), encoded.size(), nullptr) != 1)
        return nullptr;
    return build_sm2_key(nullptr, encoded);
}

ossl_ptr<EVP_PKEY> sm2_generate_key() {
    openssl_error_scope errors(__func__);
    // Generating through an "SM2" context gives a key of the SM2 type with its curve implied.
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return nullptr;
    return ossl_ptr<EVP_PKEY>(raw);
}

bool key_public_point(const EVP_PKEY* key, bytes& point) {
    openssl_error_scope errors(__func__);
    if (!key) return false;
    size_t len = 0;
    // The first read asks only for the length, and a zero length counts as failure.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1 ||
        len == 0)
        return false;
    bytes raw(len);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, raw.data(), raw.size(),
                                        &len) != 1)
        return false;
    raw.resize(len);
    // An uncompressed encoding is returned as it is.
    if (!raw.empty() && raw[0] == 0x04) {
        point = std::move(raw);
        return true;
    }
    // A compressed encoding: expand it on the key's own curve.
    ossl_ptr<EC_GROUP> group(EC_GROUP_new_by_curve_name(key_curve_nid(key)));
    // For a curve that key_curve_nid cannot name, the group is null, so the call gives false.
    ossl_ptr<EC_POINT> p(group ? EC_POINT_new(group.get()) : nullptr);
    if (!p || EC_POINT_oct2point(group.get(), p.get(), raw.data(), raw.size(), nullptr) != 1)
        return false;
    return encode_point(group.get(), p.get(), point);
}

bool key_private_scalar(const EVP_PKEY* key, size_t width, secure_bytes& scalar) {
    openssl_error_scope errors(__func__);
    BIGNUM* raw = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return false;
    ossl_ptr<BIGNUM> d(raw);
    // A scalar longer than width fails. For example, d = 1 with width 32 gives 31 zero bytes and
    // then 01.
    if (static_cast<size_t>(BN_num_bytes(d.get())) > width) return false;
    scalar.assign(width, 0);
    return BN_bn2binpad(d.get(), scalar.data(), static_cast<int>(width)) == static_cast<int>(width);
}

bool sm2_key_to_pkcs8(const EVP_PKEY* key, bool with_public, secure_bytes& der) {
    openssl_error_scope errors(__func__);
    if (!is_sm2_key(key)) return false;
    // The key is duplicated so that leaving the public key out changes only the copy and never the
    // caller's key; the const_cast is there because EVP_PKEY_dup takes a non-const key.
    ossl_ptr<EVP_PKEY> copy(EVP_PKEY_dup(const_cast<EVP_PKEY*>(key)));
    if (!copy) return false;
    if (!with_public &&
        EVP_PKEY_set_int_param(copy.get(), OSSL_PKEY_PARAM_EC_INCLUDE_PUBLIC, 0) != 1)
        return false;
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(copy.get()));
    // encode_der wipes the library's copy of the private key before releasing it.
    return p8 && encode_der(p8.get(), i2d_PKCS8_PRIV_KEY_INFO, der);
}

bool key_to_spki(const EVP_PKEY* key, bytes& der) {
    openssl_error_scope errors(__func__);
    // Any key type is accepted here, not only SM2, and a null key gives false.
    return key && encode_der(key, i2d_PUBKEY, der);
}

}  // namespace velmora::gmext
