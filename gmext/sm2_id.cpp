// SM2 user identity on key contexts and the Z value of GM/T 0003; see sm2_id.h.
#include "gmext/sm2_id.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_keys.h"

namespace velmora::gmext {
namespace {

bool is_on_sm2_curve(const EVP_PKEY* key) {
    if (is_sm2_key(key)) return true;
    if (!is_ec_key(key)) return false;
    char name[80] = {0};
    size_t len = 0;
    return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name),
                                          &len) == 1 &&
           std::string_view(name) == SN_sm2;
}

bool append_bn(const BIGNUM* v, size_t width, bytes& out) {
    size_t at = out.size();
    out.resize(at + width);
    return BN_bn2binpad(v, out.data() + at, static_cast<int>(width)) == static_cast<int>(width);
}

// a || b || xG || yG of the SM2 curve, 32 bytes each, as Z takes them: read from the
// library's curve once, since making the group for every signature costs more than
// hashing Z. Empty when the library lacks the curve.
const bytes& sm2_curve_constants() {
    static const bytes constants = [] {
        bytes out;
        ossl_ptr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
        ossl_ptr<BIGNUM> p(BN_new()), a(BN_new()), b(BN_new()), xg(BN_new()), yg(BN_new());
        if (!group || !p || !a || !b || !xg || !yg ||
            EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
            EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()),
                                            xg.get(), yg.get(), nullptr) != 1 ||
            !append_bn(a.get(), 32, out) || !append_bn(b.get(), 32, out) ||
            !append_bn(xg.get(), 32, out) || !append_bn(yg.get(), 32, out)) {
            drain_openssl_errors("sm2_curve_constants");
            return bytes();
        }
        return out;
    }();
    return constants;
}

}  // namespace

bool set_sm2_default_id(EVP_PKEY_CTX* pctx) {
    openssl_error_scope errors(__func__);
    if (pctx == nullptr) return false;
    if (!is_sm2_key(EVP_PKEY_CTX_get0_pkey(pctx))) return true;
    // The stock SM2 context starts without an identity; without this call the Z value
    // is taken over an empty identity and no other implementation verifies it.
    return EVP_PKEY_CTX_set1_id(pctx, sm2_default_id, sm2_default_id_len) == 1;
}

bool digest_sign_init(EVP_MD_CTX* mctx, const EVP_MD* md, EVP_PKEY* key) {
    openssl_error_scope errors(__func__);
    EVP_PKEY_CTX* pctx = nullptr;
    if (mctx == nullptr || key == nullptr || EVP_DigestSignInit(mctx, &pctx, md, nullptr, key) != 1)
        return false;
    return set_sm2_default_id(pctx);
}

bool digest_verify_init(EVP_MD_CTX* mctx, const EVP_MD* md, EVP_PKEY* key) {
    openssl_error_scope errors(__func__);
    EVP_PKEY_CTX* pctx = nullptr;
    if (mctx == nullptr || key == nullptr ||
        EVP_DigestVerifyInit(mctx, &pctx, md, nullptr, key) != 1)
        return false;
    return set_sm2_default_id(pctx);
}

bool sm2_compute_z(EVP_PKEY* key, const EVP_MD* md, byte_view id, bytes& z) {
    openssl_error_scope errors(__func__);
    // ENTL is two bytes of bit length: identities above 8191 bytes do not fit.
    if (md == nullptr || !is_on_sm2_curve(key) || id.size > 8191) return false;
    bytes point;
    if (!key_public_point(key, point) || point.size() != 65) return false;
    const bytes& curve = sm2_curve_constants();
    if (curve.empty()) return false;
    bytes input;
    input.reserve(2 + id.size + curve.size() + 64);
    uint16_t entl = static_cast<uint16_t>(id.size * 8);
    input.push_back(static_cast<uint8_t>(entl >> 8));
    input.push_back(static_cast<uint8_t>(entl & 0xFF));
    input.insert(input.end(), id.data, id.data + id.size);
    input.insert(input.end(), curve.begin(), curve.end());
    input.insert(input.end(), point.begin() + 1, point.end());
    z.resize(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), z.data(), &len, md, nullptr) != 1) return false;
    z.resize(len);
    return true;
}

bool sm2_message_digest(EVP_PKEY* key, const EVP_MD* md, byte_view message, bytes& digest) {
    openssl_error_scope errors(__func__);
    bytes z;
    if (!sm2_compute_z(key, md, byte_view(sm2_default_id), z)) return false;
    ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    digest.resize(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), z.data(), z.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), message.data, message.size) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1)
        return false;
    digest.resize(len);
    return true;
}

}  // namespace velmora::gmext
