// Containers and keys of the software key. Keys are kept as PKCS#8 and loaded for
// each operation; nothing private leaves this file except through the stored state.
#include "tools/softkey/container_manager.h"

#include <algorithm>
#include <cstring>

#include "gmext/byte_cursor.h"
#include "tools/softkey/access_rules.h"
#include "tools/softkey/crypto_backend.h"
#include "tools/softkey/device_manager.h"

namespace softkey::container_manager {
namespace {

// Everything an operation on an open container needs, resolved once.
struct open_container_ctx {
    // Filled by token::resolve_container inside resolve. Changes made through c are made durable
    // only by saving rec, as every mutating operation below does with t.save(ctx.rec).
    handle_entry* cont = nullptr;
    handle_entry* app = nullptr;
    handle_entry* dev = nullptr;
    device_record rec;
    app_record* a = nullptr;
    container_record* c = nullptr;
};

// Handle resolution errors come first; the access rule for the entry point is checked only once
// everything resolved.
sar resolve(token& t, void* h, open_container_ctx& ctx, entry_point entry) {
    if (sar rc = t.resolve_container(h, ctx.cont, ctx.app, ctx.dev, ctx.rec, ctx.a, ctx.c))
        return rc;
    return authorize(entry, ctx.app, ctx.dev, ctx.rec);
}

// Any key kind other than RSA or SM2 maps to CONTAINER_EMPTY, which store_key refuses as an
// unsupported key.
uint32_t type_of(crypto::key_kind k) {
    return k == crypto::key_kind::rsa   ? CONTAINER_RSA
           : k == crypto::key_kind::sm2 ? CONTAINER_ECC
                                        : CONTAINER_EMPTY;
}

}  // namespace

sar store_key(container_record& c, bool sign, EVP_PKEY* key) {
    uint32_t type = type_of(crypto::kind_of(key));
    if (type == CONTAINER_EMPTY) return SAR_KEYINFOTYPEERR;
    // The type is enforced only while either slot holds a key, so a container with both slots
    // empty takes either kind whatever c.type still says.
    bool has_keys = !c.sign.key.empty() || !c.enc.key.empty();
    if (has_keys && c.type != type) return SAR_KEYINFOTYPEERR;
    secure_bytes der;
    // Conversion comes before the slot is touched, so a failure leaves the old key, certificate
    // and type in place.
    if (sar rc = crypto::to_pkcs8(key, der)) return rc;
    key_slot& s = c.slot(sign);
    // The swap moves the new DER into the slot; the old key bytes end up in der, a secure_bytes
    // that is released on return.
    s.key.swap(der);
    s.cert.clear();
    c.type = type;
    return SAR_OK;
}

namespace {

sar load_slot(container_record& c, bool sign, ossl_ptr<EVP_PKEY>& key) {
    // Keys are parsed from PKCS#8 on each use; an empty slot fails with whatever load_private
    // reports.
    return crypto::load_private(c.slot(sign).key, key);
}

// On an unknown spec, sign is left unchanged and SAR_INVALIDPARAMERR is returned.
sar slot_of_spec(uint32_t key_spec, bool& sign) {
    if (key_spec == 1)
        sign = false;
    else if (key_spec == 2)
        sign = true;
    else
        return SAR_INVALIDPARAMERR;
    return SAR_OK;
}

}  // namespace

sar create_container(token& t, void* app, const std::string& name, void*& cont) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    if (sar rc = authorize(entry_point::CreateContainer, a, d, rec)) return rc;
    // The name length is counted in bytes: 1 to 64 are accepted.
    if (name.empty() || name.size() > k_max_container_name) return SAR_NAMELENERR;
    // The duplicate check comes before the count check, so a full application still answers
    // SAR_CONTAINER_EXISTS for a name it already has.
    if (ar->find_container(name)) return SAR_CONTAINER_EXISTS;
    if (ar->containers.size() >= k_max_containers) return SAR_REACH_MAX_CONTAINER_COUNT;
    container_record c;
    c.name = name;
    ar->containers.push_back(std::move(c));
    if (sar rc = t.save(rec)) return rc;
    // The handle is made by open_container, so it is built the same way as any other opened
    // container.
    return open_container(t, app, name, cont);
}

sar delete_container(token& t, void* app, const std::string& name) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    if (sar rc = authorize(entry_point::DeleteContainer, a, d, rec)) return rc;
    container_record* c = ar->find_container(name);
    if (!c) return SAR_CONTAINER_NOT_EXIST;
    // The pointer returned by find_container is turned into an index by subtracting the vector's
    // start, which needs c to point into containers' storage.
    ar->containers.erase(ar->containers.begin() + (c - ar->containers.data()));
    if (sar rc = t.save(rec)) return rc;
    // Open handles to the container are dropped only after the save succeeded; if the save fails
    // they remain.
    t.handles().remove_container(d->device, ar->name, name);
    return SAR_OK;
}

sar open_container(token& t, void* app, const std::string& name, void*& cont) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    // Opening needs no authorization, unlike the operations that go through resolve.
    if (!ar->find_container(name)) return SAR_CONTAINER_NOT_EXIST;
    // The container handle is parented to the application handle and names its container by
    // string.
    auto e = new_entry_from(handle_kind::container, app, *a);
    e->app = a->app;
    e->container = name;
    cont = t.handles().add(std::move(e));
    return SAR_OK;
}

sar close_container(token& t, void* cont) {
    if (!t.handles().peek(cont, handle_kind::container)) return SAR_INVALIDHANDLEERR;
    t.handles().remove(cont);
    return SAR_OK;
}

sar enum_containers(token& t, void* app, std::string& list) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    std::vector<std::string> names;
    // Names are listed in stored order.
    for (const auto& c : ar->containers) names.push_back(c.name);
    list = device_manager::name_list(names);
    return SAR_OK;
}

sar get_type(token& t, void* cont, uint32_t& type) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::GetContainerType)) return rc;
    type = ctx.c->type;
    return SAR_OK;
}

sar import_certificate(token& t, void* cont, bool sign, const uint8_t* der, size_t len) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::ImportCertificate)) return rc;
    // The bytes are only checked to be a certificate, not matched against the slot's key.
    if (!crypto::is_certificate(der, len)) return SAR_INVALIDPARAMERR;
    // Any previous certificate in the slot is replaced.
    ctx.c->slot(sign).cert.assign(der, der + len);
    return t.save(ctx.rec);
}

sar export_certificate(token& t, void* cont, bool sign, bytes& der) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::ExportCertificate)) return rc;
    const bytes& cert = ctx.c->slot(sign).cert;
    if (cert.empty()) return SAR_CERTNOTFOUNTERR;
    der = cert;
    return SAR_OK;
}

sar gen_rsa(token& t, void* cont, uint32_t bits, RSAPUBLICKEYBLOB& blob) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::GenRSAKeyPair)) return rc;
    secure_bytes der;
    ossl_ptr<EVP_PKEY> key;
    RSAPUBLICKEYBLOB out;
    // Generation yields DER, which is parsed once to build the public blob and to store the key.
    if (sar rc = crypto::generate_rsa(bits, der)) return rc;
    if (sar rc = crypto::load_private(der, key)) return rc;
    if (sar rc = crypto::rsa_public_blob(key.get(), out)) return rc;
    if (sar rc = store_key(*ctx.c, true, key.get())) return rc;
    if (sar rc = t.save(ctx.rec)) return rc;
    // The caller's blob is written only after the save succeeded, so on any failure it is left
    // untouched.
    blob = out;
    return SAR_OK;
}

sar gen_ecc(token& t, void* cont, uint32_t alg, ECCPUBLICKEYBLOB& blob) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::GenECCKeyPair)) return rc;
    // Only SGD_SM2_1 is accepted, and only after authorization passed.
    if (alg != SGD_SM2_1) return SAR_INVALIDPARAMERR;
    secure_bytes der;
    ossl_ptr<EVP_PKEY> key;
    ECCPUBLICKEYBLOB out;
    if (sar rc = crypto::generate_sm2(der)) return rc;
    if (sar rc = crypto::load_private(der, key)) return rc;
    if (sar rc = crypto::ecc_public_blob(key.get(), out)) return rc;
    if (sar rc = store_key(*ctx.c, true, key.get())) return rc;
    if (sar rc = t.save(ctx.rec)) return rc;
    blob = out;
    return SAR_OK;
}

sar import_rsa_key_pair(token& t, void* cont, uint32_t sym_alg, const uint8_t* wrapped,
                        size_t wrapped_len, const uint8_t* data, size_t data_len) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::ImportRSAKeyPair)) return rc;
    // SM1 and SSF33 ids answer not-supported; any other id except SGD_SM4_ECB is a bad parameter.
    if ((sym_alg & 0xFF00) == 0x100 || (sym_alg & 0xFF00) == 0x200) return SAR_NOTSUPPORTYETERR;
    if (sym_alg != SGD_SM4_ECB) return SAR_INVALIDPARAMERR;
    ossl_ptr<EVP_PKEY> sign_key;
    // The signing slot must hold an RSA key, because it unwraps the session key.
    if (sar rc = load_slot(*ctx.c, true, sign_key)) return rc;
    if (crypto::kind_of(sign_key.get()) != crypto::key_kind::rsa) return SAR_KEYINFOTYPEERR;
    secure_bytes session;
    if (sar rc = crypto::rsa_decrypt(sign_key.get(), wrapped, wrapped_len, session)) return rc;
    // The SM4 key is read from the start of the unwrapped value, so fewer than 16 bytes are
    // refused.
    if (session.size() < 16) return SAR_INDATAERR;
    secure_bytes plain;
    uint8_t iv[16] = {};
    // The first attempt removes padding.
    sar rc = crypto::sm4_crypt(crypto::sm4_mode::ecb, false, session.data(), iv, true, data,
                               data_len, plain);
    if (rc == SAR_DECRYPTPADERR)  // whole blocks sent without padding
        rc = crypto::sm4_crypt(crypto::sm4_mode::ecb, false, session.data(), iv, false, data,
                               data_len, plain);
    // Any other failure, or a failure of the unpadded retry, is reported as SAR_INDATAERR.
    if (rc) return SAR_INDATAERR;
    ossl_ptr<EVP_PKEY> key;
    // A plaintext of exactly the struct's size is read as RSAPRIVATEKEYBLOB, and any other length
    // as DER. An unpadded retry that leaves trailing bytes therefore falls to the DER parser.
    if (plain.size() == sizeof(RSAPRIVATEKEYBLOB)) {
        RSAPRIVATEKEYBLOB blob;
        std::memcpy(&blob, plain.data(), sizeof blob);
        rc = crypto::rsa_from_private_blob(blob, key);
        // The stack copy of the private blob is wiped whether or not parsing succeeded.
        OPENSSL_cleanse(&blob, sizeof blob);
    } else {
        rc = crypto::rsa_from_der(plain.data(), plain.size(), key);
    }
    // A modulus-length error passes through unchanged; every other parse failure becomes
    // SAR_INDATAERR.
    if (rc) return rc == SAR_MODULUSLENERR ? rc : SAR_INDATAERR;
    // The pair goes to the encryption slot. The signing key was already checked to be RSA, so the
    // container's type matches.
    if (sar prc = store_key(*ctx.c, false, key.get())) return prc;
    return t.save(ctx.rec);
}

sar import_ecc_key_pair(token& t, void* cont, const ENVELOPEDKEYBLOB& blob) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::ImportECCKeyPair)) return rc;
    if ((blob.ulSymmAlgID & 0xFF00) == 0x100 || (blob.ulSymmAlgID & 0xFF00) == 0x200)
        return SAR_NOTSUPPORTYETERR;
    // Only version 1, SM4-ECB and 256-bit keys are accepted.
    if (blob.Version != 1 || blob.ulSymmAlgID != SGD_SM4_ECB || blob.ulBits != 256)
        return SAR_INVALIDPARAMERR;
    const ECCCIPHERBLOB& cipher = blob.ECCCipherBlob;
    // CipherLen is bounded before any decryption, from 1 up to k_max_ecc_cipher.
    if (cipher.CipherLen == 0 || cipher.CipherLen > k_max_ecc_cipher) return SAR_INDATALENERR;
    ossl_ptr<EVP_PKEY> sign_key, pub;
    if (sar rc = load_slot(*ctx.c, true, sign_key)) return rc;
    if (crypto::kind_of(sign_key.get()) != crypto::key_kind::sm2) return SAR_KEYINFOTYPEERR;
    // The sender's public key is parsed up front; it decides which reading below is accepted.
    if (sar rc = crypto::sm2_from_public_blob(blob.PubKey, pub)) return rc;
    secure_bytes session;
    if (sar rc =
            crypto::sm2_decrypt(sign_key.get(), cipher, cipher.Cipher, cipher.CipherLen, session))
        return rc;
    if (session.size() < 16) return SAR_INDATAERR;
    // The encrypted key stands at the start of its 64-byte field. GM/T 0016 writes the
    // 64-byte right-aligned scalar unpadded; senders that pad (PKCS#7) fill 48 bytes
    // and leave the rest zero. Each reading is tried; only one whose key matches the
    // record's public key is accepted.
    struct reading {
        size_t len;
        bool padded;
    } readings[] = {{48, true}, {64, false}, {32, false}};
    uint8_t iv[16] = {};
    for (const reading& r : readings) {
        secure_bytes plain;
        if (crypto::sm4_crypt(crypto::sm4_mode::ecb, false, session.data(), iv, r.padded,
                              blob.cbEncryptedPriKey, r.len, plain) != SAR_OK)
            continue;
        // 32 bytes, or 64 with the scalar right-aligned.
        velmora::gmext::byte_reader field(velmora::gmext::byte_view(plain.data(), plain.size()));
        const velmora::gmext::byte_view scalar = field.take_right_aligned(plain.size(), 32);
        ossl_ptr<EVP_PKEY> key;
        // A reading is skipped when its length is neither 32 nor 64, the reader failed, the scalar
        // is not a valid key, or its public key differs.
        if ((plain.size() != 32 && plain.size() != 64) || !field.ok() ||
            crypto::sm2_from_scalar(scalar.data, key) != SAR_OK ||
            !crypto::same_public(key.get(), pub.get()))
            continue;
        // The first matching reading is stored and saved; later readings are not tried.
        if (sar rc = store_key(*ctx.c, false, key.get())) return rc;
        return t.save(ctx.rec);
    }
    // No reading gave a key matching the public record.
    return SAR_INDATAERR;
}

sar import_ext_rsa(token& t, void* cont, bool sign, const RSAPRIVATEKEYBLOB& blob) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::ImportExtRSAKeyPair)) return rc;
    if (blob.AlgID != SGD_RSA) return SAR_INVALIDPARAMERR;
    ossl_ptr<EVP_PKEY> key;
    if (sar rc = crypto::rsa_from_private_blob(blob, key)) return rc;
    if (sar rc = store_key(*ctx.c, sign, key.get())) return rc;
    return t.save(ctx.rec);
}

sar import_ext_ecc(token& t, void* cont, bool sign, const ECCPUBLICKEYBLOB& pub_blob,
                   const ECCPRIVATEKEYBLOB& priv) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::ImportExtECCKeyPair)) return rc;
    velmora::gmext::byte_view scalar;
    // BitLen must be 256, and a scalar that cannot be taken as 32 right-aligned bytes is refused
    // as a bad parameter.
    if (priv.BitLen != 256 || !velmora::gmext::take_right_aligned(priv.PrivateKey, 32, scalar))
        return SAR_INVALIDPARAMERR;
    ossl_ptr<EVP_PKEY> key, pub;
    if (sar rc = crypto::sm2_from_public_blob(pub_blob, pub)) return rc;
    if (sar rc = crypto::sm2_from_scalar(scalar.data, key)) return rc;
    if (!crypto::same_public(key.get(), pub.get())) return SAR_INDATAERR;
    if (sar rc = store_key(*ctx.c, sign, key.get())) return rc;
    return t.save(ctx.rec);
}

sar rsa_sign(token& t, void* cont, const uint8_t* data, size_t len, bytes& sig) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::RSASignData)) return rc;
    ossl_ptr<EVP_PKEY> key;
    if (sar rc = load_slot(*ctx.c, true, key)) return rc;
    // The data is passed to the raw RSA signer unhashed.
    return crypto::rsa_sign_raw(key.get(), data, len, sig);
}

sar ecc_sign(token& t, void* cont, const uint8_t* digest, size_t len, ECCSIGNATUREBLOB& sig) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::ECCSignData)) return rc;
    ossl_ptr<EVP_PKEY> key;
    if (sar rc = load_slot(*ctx.c, true, key)) return rc;
    // The digest is signed as given; the key comes from the signing slot.
    return crypto::sm2_sign_digest(key.get(), digest, len, sig);
}

sar rsa_decrypt(token& t, void* cont, uint32_t key_spec, const uint8_t* in, size_t len,
                secure_bytes& out) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::PrvRsaKeyDecrypt)) return rc;
    bool sign = false;
    // The key spec is checked before any key is loaded.
    if (sar rc = slot_of_spec(key_spec, sign)) return rc;
    ossl_ptr<EVP_PKEY> key;
    if (sar rc = load_slot(*ctx.c, sign, key)) return rc;
    return crypto::rsa_decrypt(key.get(), in, len, out);
}

sar ecc_decrypt(token& t, void* cont, uint32_t key_spec, const ECCCIPHERBLOB& blob,
                secure_bytes& out) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::PrvKeyDecrypt)) return rc;
    bool sign = false;
    if (sar rc = slot_of_spec(key_spec, sign)) return rc;
    // The length check comes before the key is loaded, so an oversized blob fails without parsing
    // any key.
    if (blob.CipherLen == 0 || blob.CipherLen > k_max_ecc_cipher) return SAR_INDATALENERR;
    ossl_ptr<EVP_PKEY> key;
    if (sar rc = load_slot(*ctx.c, sign, key)) return rc;
    return crypto::sm2_decrypt(key.get(), blob, blob.Cipher, blob.CipherLen, out);
}

sar export_public_key(token& t, void* cont, bool sign, bytes& blob) {
    open_container_ctx ctx;
    if (sar rc = resolve(t, cont, ctx, entry_point::ExportPublicKey)) return rc;
    ossl_ptr<EVP_PKEY> key;
    if (sar rc = load_slot(*ctx.c, sign, key)) return rc;
    // Any key that is not RSA is exported as ECC; store_key admits only RSA and SM2, so that means
    // SM2.
    if (crypto::kind_of(key.get()) == crypto::key_kind::rsa) {
        RSAPUBLICKEYBLOB b;
        if (sar rc = crypto::rsa_public_blob(key.get(), b)) return rc;
        // The blob is handed out as the struct's in-memory bytes, padding included.
        const auto* p = reinterpret_cast<const uint8_t*>(&b);
        blob.assign(p, p + sizeof b);
    } else {
        ECCPUBLICKEYBLOB b;
        if (sar rc = crypto::ecc_public_blob(key.get(), b)) return rc;
        const auto* p = reinterpret_cast<const uint8_t*>(&b);
        blob.assign(p, p + sizeof b);
    }
    return SAR_OK;
}

}  // namespace softkey::container_manager
