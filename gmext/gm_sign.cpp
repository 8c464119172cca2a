// Software signatures on every key and digest pair; see gm_sign.h.
#include "gmext/gm_sign.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_id.h"
#include "gmext/sm2_keys.h"

namespace velmora::gmext {
namespace {

// A null digest counts as not SM3, so every routing branch below treats it as "another digest"
// instead of passing null into EVP_MD_is_a.
bool is_sm3(const EVP_MD* md) { return md != nullptr && EVP_MD_is_a(md, "SM3"); }

// e of GM/T 0003: H(Z || M) read as a big-endian number (not truncated).
ossl_ptr<BIGNUM> number_of(const bytes& e) {
    // Passing nullptr makes BN_bin2bn allocate a new number, so this is null only on failure. A
    // 64-byte SHA-512 value gives a number far above the curve order; it is left whole here and
    // only reduced later, inside BN_mod_add with n.
    return ossl_ptr<BIGNUM>(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
}

// Gives null when the digest cannot be made. sm2_sign_number and sm2_verify_number test `e` for
// null and answer false or -1.
ossl_ptr<BIGNUM> message_number(EVP_PKEY* key, const EVP_MD* md, byte_view data) {
    bytes e;
    if (!sm2_message_digest(key, md, data, e)) return nullptr;
    return number_of(e);
}

// Mirrors the branch order of digest_sign and digest_verify, so the piecewise classes take the
// same route as the one-shot calls. For example, SM2 with SHA-256 gives sm2_ec, RSA with SM3 gives
// digest_info, and RSA with SHA-256 or a P-256 key with SM3 gives library.
signature_route route_for(EVP_PKEY* key, const EVP_MD* md) {
    if (is_sm2_key(key)) return is_sm3(md) ? signature_route::library : signature_route::sm2_ec;
    if (is_rsa_key(key) && is_sm3(md)) return signature_route::digest_info;
    return signature_route::library;
}

// A digest context over Z || ... (the SM2 route) or over the content alone.
ossl_ptr<EVP_MD_CTX> plain_digest(EVP_PKEY* key, const EVP_MD* md, bool with_z) {
    ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return nullptr;
    if (with_z) {
        bytes z;
        if (!sm2_compute_z(key, md, byte_view(sm2_default_id), z) ||
            EVP_DigestUpdate(ctx.get(), z.data(), z.size()) != 1)
            return nullptr;
    }
    return ctx;
}

bool finish_digest(EVP_MD_CTX* ctx, bytes& out) {
    // The real length is only known after finalising, so the buffer is first sized for the largest
    // digest and then shrunk, for example to 32 for SM3.
    out.resize(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (ctx == nullptr || EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) return false;
    out.resize(len);
    return true;
}

bool encode_signature(const BIGNUM* r, const BIGNUM* s, bytes& out) {
    ossl_ptr<ECDSA_SIG> sig(ECDSA_SIG_new());
    // The copies let the caller keep ownership of `r` and `s`. ECDSA_SIG_set0 takes ownership only
    // on success, so the copies are released only after it returns 1; on failure the ossl_ptrs
    // free them.
    ossl_ptr<BIGNUM> rc(BN_dup(r)), sc(BN_dup(s));
    if (!sig || !rc || !sc || ECDSA_SIG_set0(sig.get(), rc.get(), sc.get()) != 1) return false;
    rc.release();
    sc.release();
    return encode_der(sig.get(), i2d_ECDSA_SIG, out);
}

bool rsa_sign_info(EVP_PKEY* key, const bytes& info, bytes& out) {
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    // The first EVP_PKEY_sign call, with a null buffer, only reports the maximum length (the
    // modulus size, such as 256 bytes for a 2048-bit key). The second call writes the signature.
    size_t len = 0;
    // No signature digest on the context: the input is padded as it stands (PKCS#1
    // v1.5 block type 1 over the DigestInfo we encoded).
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, info.data(), info.size()) != 1)
        return false;
    out.resize(len);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &len, info.data(), info.size()) != 1) return false;
    out.resize(len);
    return true;
}

bool rsa_sign_digest_info(EVP_PKEY* key, const EVP_MD* md, byte_view data, bytes& out) {
    bytes info;
    return digest_info(md, data, info) && rsa_sign_info(key, info, out);
}

int rsa_verify_info(EVP_PKEY* key, const bytes& info, byte_view sig) {
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return -1;
    // Setup failures answer -1. Every other result from EVP_PKEY_verify, including errors on a
    // malformed signature, collapses to 0.
    return EVP_PKEY_verify(ctx.get(), sig.data, sig.size, info.data(), info.size()) == 1 ? 1 : 0;
}

int rsa_verify_digest_info(EVP_PKEY* key, const EVP_MD* md, byte_view data, byte_view sig) {
    bytes info;
    if (!digest_info(md, data, info)) return -1;
    return rsa_verify_info(key, info, sig);
}

bool library_sign(EVP_PKEY* key, const EVP_MD* md, byte_view data, bytes& out) {
    ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    // Signing is one-shot over the whole of `data`, with the same two-call length pattern as
    // rsa_sign_info.
    if (!ctx || !digest_sign_init(ctx.get(), md, key) ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data.data, data.size) != 1)
        return false;
    out.resize(len);
    if (EVP_DigestSign(ctx.get(), out.data(), &len, data.data, data.size) != 1) return false;
    out.resize(len);
    return true;
}

int library_verify(EVP_PKEY* key, const EVP_MD* md, byte_view data, byte_view sig) {
    ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || !digest_verify_init(ctx.get(), md, key)) return -1;
    // Any result other than 1 from EVP_DigestVerify, including an error, is reported as invalid
    // (0); only a failed setup gives -1.
    return EVP_DigestVerify(ctx.get(), sig.data, sig.size, data.data, data.size) == 1 ? 1 : 0;
}

}  // namespace

bool digest_info(const EVP_MD* md, byte_view data, bytes& der) {
    openssl_error_scope errors(__func__);
    if (md == nullptr) return false;
    // The stack buffer fits any digest. Delegating to digest_info_of_digest means the one-shot and
    // piecewise RSA-with-SM3 paths encode identical DER for identical content.
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hash_len = 0;
    if (EVP_Digest(data.data, data.size, hash, &hash_len, md, nullptr) != 1) return false;
    return digest_info_of_digest(md, byte_view(hash, hash_len), der);
}

bool digest_info_of_digest(const EVP_MD* md, byte_view hash, bytes& der) {
    openssl_error_scope errors(__func__);
    if (md == nullptr) return false;
    ossl_ptr<X509_SIG> sig(X509_SIG_new());
    if (!sig) return false;
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    // `alg` and `digest` point into `sig`, which owns them; they are filled in place and freed
    // with it.
    X509_SIG_getm(sig.get(), &alg, &digest);
    ASN1_OBJECT* oid = OBJ_nid2obj(EVP_MD_get_type(md));
    // A digest whose type has no object, or an object of zero length, is refused here. The
    // algorithm parameters are set to ASN.1 NULL.
    if (oid == nullptr || OBJ_length(oid) == 0 ||
        X509_ALGOR_set0(alg, oid, V_ASN1_NULL, nullptr) != 1 ||
        ASN1_OCTET_STRING_set(digest, hash.data, static_cast<int>(hash.size)) != 1)
        return false;
    return encode_der(sig.get(), i2d_X509_SIG, der);
}

namespace {

// The SM2 signature of the message number `e` (null when it could not be made).
bool sm2_sign_number(EVP_PKEY* key, const BIGNUM* e, bytes& signature) {
    BIGNUM* d_raw = nullptr;
    // This step fails for a key that has only a public part, so signing with such a key returns
    // false.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d_raw) != 1) return false;
    ossl_ptr<BIGNUM> d(d_raw);
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    // The curve is built by name, and the key's own group is not read. The callers therefore check
    // is_sm2_key before they get here.
    ossl_ptr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    ossl_ptr<BN_CTX> bn(BN_CTX_new());
    // A null `e` (failed digest) is caught here, after the fetches above, and answers false.
    if (!e || !group || !bn) return false;
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    ossl_ptr<BIGNUM> k(BN_new()), r(BN_new()), s(BN_new()), x1(BN_new()), t(BN_new()),
        inv(BN_new());
    ossl_ptr<EC_POINT> kg(EC_POINT_new(group.get()));
    if (!k || !r || !s || !x1 || !t || !inv || !kg) return false;
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    // (1 + d)^-1 mod n, fixed for the key.
    if (BN_copy(t.get(), d.get()) == nullptr || BN_add_word(t.get(), 1) != 1 ||
        BN_mod_inverse(inv.get(), t.get(), n, bn.get()) == nullptr)
        return false;
    // Each retry draws a new `k`. After 64 rejected draws the function gives up and returns false.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // k in [1, n-1]; (x1, y1) = kG; r = (e + x1) mod n, retried when r = 0 or r + k = n.
        do {
            // BN_priv_rand_range yields a value in [0, n-1]. Zero is redrawn, which keeps `k` in
            // [1, n-1].
            if (BN_priv_rand_range(k.get(), n) != 1) return false;
        } while (BN_is_zero(k.get()));
        if (EC_POINT_mul(group.get(), kg.get(), k.get(), nullptr, nullptr, bn.get()) != 1 ||
            EC_POINT_get_affine_coordinates(group.get(), kg.get(), x1.get(), nullptr, bn.get()) !=
                1 ||
            BN_mod_add(r.get(), e, x1.get(), n, bn.get()) != 1)
            return false;
        if (BN_is_zero(r.get())) continue;
        // `t` is reused as scratch. This is a plain addition, not a modular one, so it detects
        // exactly r + k = n.
        if (BN_add(t.get(), r.get(), k.get()) != 1) return false;
        if (BN_cmp(t.get(), n) == 0) continue;
        // s = (1 + d)^-1 * (k - r * d) mod n
        if (BN_mod_mul(t.get(), r.get(), d.get(), n, bn.get()) != 1 ||
            BN_mod_sub(t.get(), k.get(), t.get(), n, bn.get()) != 1 ||
            BN_mod_mul(s.get(), inv.get(), t.get(), n, bn.get()) != 1)
            return false;
        if (BN_is_zero(s.get())) continue;
        return encode_signature(r.get(), s.get(), signature);
    }
    return false;
}

// The SM2 check of `signature` for the message number `e` (null when it could not be
// made); answers as digest_verify.
int sm2_verify_number(EVP_PKEY* key, const BIGNUM* e, byte_view signature) {
    // d2i advances `p` past what it parsed, so a valid signature followed by even one extra byte
    // leaves `p` short of the end and answers 0.
    const unsigned char* p = signature.data;
    ossl_ptr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size)));
    // The encoding must be exactly one DER value.
    if (!sig || p != signature.data + signature.size) return 0;
    // Re-encoding and comparing byte for byte rejects encodings that d2i accepts but that are not
    // the canonical DER of the same (r, s).
    bytes reenc;
    if (!encode_der(sig.get(), i2d_ECDSA_SIG, reenc) || reenc.size() != signature.size ||
        CRYPTO_memcmp(reenc.data(), signature.data, signature.size) != 0)
        return 0;
    const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
    const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
    ossl_ptr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    ossl_ptr<BN_CTX> bn(BN_CTX_new());
    bytes point;
    // These setup failures are checked after the signature's form, so a malformed signature
    // answers 0 even when `e` is null.
    if (!group || !bn || !e || !key_public_point(key, point)) return -1;
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    // r, s in [1, n-1]; t = (r + s) mod n, t != 0; (x1, y1) = sG + tP; R = (e + x1) mod n.
    if (BN_is_zero(r) || BN_is_negative(r) || BN_cmp(r, n) >= 0 || BN_is_zero(s) ||
        BN_is_negative(s) || BN_cmp(s, n) >= 0)
        return 0;
    ossl_ptr<BIGNUM> t(BN_new()), x1(BN_new()), big_r(BN_new());
    ossl_ptr<EC_POINT> pub(EC_POINT_new(group.get())), sum(EC_POINT_new(group.get()));
    if (!t || !x1 || !big_r || !pub || !sum ||
        EC_POINT_oct2point(group.get(), pub.get(), point.data(), point.size(), bn.get()) != 1 ||
        BN_mod_add(t.get(), r, s, n, bn.get()) != 1)
        return -1;
    if (BN_is_zero(t.get())) return 0;
    // EC_POINT_mul with both scalars computes sG + tP in one call. Failures from here on, such as
    // a sum with no affine coordinates, answer 0 rather than -1.
    if (EC_POINT_mul(group.get(), sum.get(), s, pub.get(), t.get(), bn.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), sum.get(), x1.get(), nullptr, bn.get()) != 1 ||
        BN_mod_add(big_r.get(), e, x1.get(), n, bn.get()) != 1)
        return 0;
    return BN_cmp(big_r.get(), r) == 0 ? 1 : 0;
}

}  // namespace

bool sm2_sign_ec(EVP_PKEY* key, const EVP_MD* md, byte_view data, bytes& signature) {
    openssl_error_scope errors(__func__);
    // Emptied first, so every early false leaves `signature` empty, as the header promises.
    signature.clear();
    // Keys of other curves, such as P-256, are refused here before any digest is made.
    if (!is_sm2_key(key) || md == nullptr) return false;
    ossl_ptr<BIGNUM> e = message_number(key, md, data);
    return sm2_sign_number(key, e.get(), signature);
}

int sm2_verify_ec(EVP_PKEY* key, const EVP_MD* md, byte_view data, byte_view signature) {
    openssl_error_scope errors(__func__);
    if (!is_sm2_key(key) || md == nullptr) return -1;
    ossl_ptr<BIGNUM> e = message_number(key, md, data);
    return sm2_verify_number(key, e.get(), signature);
}

bool digest_sign(EVP_PKEY* key, const EVP_MD* md, byte_view data, bytes& signature) {
    openssl_error_scope errors(__func__);
    signature.clear();
    if (key == nullptr || md == nullptr) return false;
    bool ok;
    // The branches follow the same order as route_for, so one-shot and piecewise signing of the
    // same content take the same route.
    if (is_sm2_key(key)) {
        ok = is_sm3(md) ? library_sign(key, md, data, signature)
                        : sm2_sign_ec(key, md, data, signature);
    } else if (is_rsa_key(key) && is_sm3(md)) {
        ok = rsa_sign_digest_info(key, md, data, signature);
    } else {
        ok = library_sign(key, md, data, signature);
    }
    // A route can fail after resizing `signature`, so it is emptied again here.
    if (!ok) signature.clear();
    return ok;
}

int digest_verify(EVP_PKEY* key, const EVP_MD* md, byte_view data, byte_view signature) {
    openssl_error_scope errors(__func__);
    if (key == nullptr || md == nullptr) return -1;
    if (is_sm2_key(key))
        return is_sm3(md) ? library_verify(key, md, data, signature)
                          : sm2_verify_ec(key, md, data, signature);
    if (is_rsa_key(key) && is_sm3(md)) return rsa_verify_digest_info(key, md, data, signature);
    return library_verify(key, md, data, signature);
}

bool piecewise_signer::begin(EVP_PKEY* key, const EVP_MD* md) {
    openssl_error_scope errors(__func__);
    // Marked failed before anything else, so every early return leaves update and finish answering
    // false. The reset drops any context from an earlier begin.
    failed_ = true;
    ctx_.reset();
    if (key == nullptr || md == nullptr) return false;
    // Only the raw pointer is stored, so the caller must keep the key alive until finish, which
    // signs with key_ on the non-library routes.
    key_ = key;
    md_ = md;
    route_ = route_for(key, md);
    if (route_ == signature_route::library) {
        ctx_.reset(EVP_MD_CTX_new());
        if (!ctx_ || !digest_sign_init(ctx_.get(), md, key)) return false;
    } else {
        if (route_ == signature_route::sm2_ec && !is_sm2_key(key)) return false;
        // On the digest_info route the context covers the content alone; on sm2_ec it starts with
        // Z.
        ctx_ = plain_digest(key, md, route_ == signature_route::sm2_ec);
        if (!ctx_) return false;
    }
    failed_ = false;
    return true;
}

bool piecewise_signer::update(byte_view piece) {
    openssl_error_scope errors(__func__);
    if (failed_) return false;
    // The library route feeds the signing context; the other routes only hash, and the signing
    // happens in finish.
    const int ok = route_ == signature_route::library
                       ? EVP_DigestSignUpdate(ctx_.get(), piece.data, piece.size)
                       : EVP_DigestUpdate(ctx_.get(), piece.data, piece.size);
    if (ok != 1) failed_ = true;
    return !failed_;
}

bool piecewise_signer::finish(bytes& signature) {
    openssl_error_scope errors(__func__);
    signature.clear();
    if (failed_) return false;
    // Set before the work starts, so a second finish answers false until begin is called again.
    failed_ = true;  // one signature per begin
    bool ok = false;
    if (route_ == signature_route::library) {
        size_t len = 0;
        if (EVP_DigestSignFinal(ctx_.get(), nullptr, &len) == 1) {
            signature.resize(len);
            ok = EVP_DigestSignFinal(ctx_.get(), signature.data(), &len) == 1;
            signature.resize(len);
        }
    } else {
        bytes digest;
        if (finish_digest(ctx_.get(), digest)) {
            if (route_ == signature_route::sm2_ec) {
                // The finished digest is e = H(Z || M), and number_of turns it into the same
                // number message_number gives for the whole content.
                ossl_ptr<BIGNUM> e = number_of(digest);
                ok = sm2_sign_number(key_, e.get(), signature);
            } else {
                // The DigestInfo built from the finished digest matches the one digest_info builds
                // from the whole content, so the RSA signature bytes are identical.
                bytes info;
                ok = digest_info_of_digest(md_, digest, info) &&
                     rsa_sign_info(key_, info, signature);
            }
        }
    }
    if (!ok) signature.clear();
    return ok;
}

bool piecewise_verifier::begin(EVP_PKEY* key, const EVP_MD* md) {
    openssl_error_scope errors(__func__);
    // set_up_ records whether begin succeeded, and failed_ records a failed update. Unlike the
    // signer, this begin does not re-check that a key on the sm2_ec route is an SM2 key.
    set_up_ = false;
    failed_ = false;
    ctx_.reset();
    if (key == nullptr || md == nullptr) return false;
    key_ = key;
    md_ = md;
    route_ = route_for(key, md);
    if (route_ == signature_route::library) {
        ctx_.reset(EVP_MD_CTX_new());
        if (!ctx_ || !digest_verify_init(ctx_.get(), md, key)) return false;
    } else {
        // A digest that cannot be made is a check that cannot be set up, as in
        // digest_verify.
        ctx_ = plain_digest(key, md, route_ == signature_route::sm2_ec);
        if (!ctx_) return false;
    }
    set_up_ = true;
    return true;
}

bool piecewise_verifier::update(byte_view piece) {
    openssl_error_scope errors(__func__);
    // Pieces given before a successful begin, or after a failed update, are refused.
    if (!set_up_ || failed_) return false;
    const int ok = route_ == signature_route::library
                       ? EVP_DigestVerifyUpdate(ctx_.get(), piece.data, piece.size)
                       : EVP_DigestUpdate(ctx_.get(), piece.data, piece.size);
    if (ok != 1) failed_ = true;
    return !failed_;
}

int piecewise_verifier::finish(byte_view signature) {
    openssl_error_scope errors(__func__);
    if (!set_up_) return -1;
    // Cleared before answering, so a second finish answers -1 until begin is called again.
    set_up_ = false;  // one verdict per begin
    if (route_ == signature_route::library) {
        // On the library route a failed update answers 0, while on the other two routes it answers
        // -1 below.
        if (failed_) return 0;
        return EVP_DigestVerifyFinal(ctx_.get(), signature.data, signature.size) == 1 ? 1 : 0;
    }
    bytes digest;
    if (failed_ || !finish_digest(ctx_.get(), digest)) return -1;
    if (route_ == signature_route::sm2_ec) {
        ossl_ptr<BIGNUM> e = number_of(digest);
        // Same check as sm2_verify_ec, with e already built from the digest of the pieces.
        return sm2_verify_number(key_, e.get(), signature);
    }
    bytes info;
    if (!digest_info_of_digest(md_, digest, info)) return -1;
    return rsa_verify_info(key_, info, signature);
}

}  // namespace velmora::gmext
