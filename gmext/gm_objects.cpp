// GM/T object table, creation of the missing objects and the signature pairs.
#include "gmext/gm_objects.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <array>
#include <atomic>

#include "gmext/gm_objects_internal.h"
#include "gmext/openssl_errors.h"

namespace velmora::gmext {
namespace {

struct object_row {
    gm_object id;
    const char* oid;
    const char* short_name;
    const char* long_name;
};

// Order and names as the system knows them; OIDs are the binding part.
constexpr std::array<object_row, 12> k_objects = {{
    {gm_object::sm2_with_sm3, "1.2.156.10197.1.501", "SM2-SM3", "sm3WithSM2Encryption"},
    {gm_object::pkcs7_sm2, "1.2.156.10197.6.1.4.2", "pkcs7-sm2", "pkcs7-sm2"},
    {gm_object::sm2_data, "1.2.156.10197.6.1.4.2.1", "pkcs7-sm2data", "pkcs7-sm2data"},
    {gm_object::sm2_signed_data, "1.2.156.10197.6.1.4.2.2", "pkcs7-sm2signedData",
     "pkcs7-sm2signedData"},
    {gm_object::sm2_enveloped_data, "1.2.156.10197.6.1.4.2.3", "pkcs7-sm2envelopedData",
     "pkcs7-sm2envelopedData"},
    {gm_object::sm2_signed_and_enveloped_data, "1.2.156.10197.6.1.4.2.4",
     "pkcs7-sm2signedAndEnvelopedData", "pkcs7-sm2signedAndEnvelopedData"},
    {gm_object::sm2_key_agreement_info, "1.2.156.10197.6.1.4.2.6", "pkcs7-sm2keyAgreementInfo",
     "pkcs7-sm2keyAgreementInfo"},
    {gm_object::sm2_encrypted_data, "1.2.156.10197.6.1.4.2.5", "pkcs7-sm2encryptedData",
     "pkcs7-sm2encryptedData"},
    {gm_object::sm2_encryption, "1.2.156.10197.1.301.3", "sm2Encryption", "sm2Encryption"},
    {gm_object::sm1_bc, "1.2.156.10197.1.102", "SM1-Block-Cipher", "sm1-bc"},
    {gm_object::ssf33_bc, "1.2.156.10197.1.103", "SSF33-Block-Cipher", "ssf33-bc"},
    {gm_object::sm4_bc, "1.2.156.10197.1.104", "SM4-Block-Cipher", "sm4-bc"},
}};

std::array<std::atomic<int>, k_objects.size()> g_nids{};

const object_row& row(gm_object object) { return k_objects[static_cast<size_t>(object)]; }

}  // namespace

bool create_gm_objects() {
    bool ok = true;
    for (size_t i = 0; i < k_objects.size(); ++i) {
        const object_row& r = k_objects[i];
        // An OID the library already knows (SM2-with-SM3 is built in) keeps its
        // number and names; creating it again would fail. Never pass a null OID.
        int nid = OBJ_txt2nid(r.oid);
        if (nid == NID_undef) {
            // A name already taken by another object must not hide the OID: create
            // with the names only when both are free.
            bool names_free =
                OBJ_sn2nid(r.short_name) == NID_undef && OBJ_ln2nid(r.long_name) == NID_undef;
            nid = names_free ? OBJ_create(r.oid, r.short_name, r.long_name)
                             : OBJ_create(r.oid, nullptr, nullptr);
        }
        if (nid == NID_undef) ok = false;
        g_nids[i].store(nid, std::memory_order_release);
    }
    return ok;
}

int gm_nid(gm_object object) {
    return g_nids[static_cast<size_t>(object)].load(std::memory_order_acquire);
}

const char* gm_oid(gm_object object) { return row(object).oid; }

const char* gm_short_name(gm_object object) { return row(object).short_name; }

bool find_sigid_algs(int signature_nid, int* digest_nid, int* pkey_nid) {
    openssl_error_scope errors(__func__);
    if (signature_nid != NID_undef && signature_nid == NID_SM2_with_SM3) {
        if (digest_nid) *digest_nid = NID_sm3;
        if (pkey_nid) *pkey_nid = NID_X9_62_id_ecPublicKey;
        return true;
    }
    return OBJ_find_sigid_algs(signature_nid, digest_nid, pkey_nid) == 1;
}

bool find_sigid_by_algs(int* signature_nid, int digest_nid, int pkey_nid) {
    openssl_error_scope errors(__func__);
    if (digest_nid == NID_sm3) {
        if (pkey_nid == NID_X9_62_id_ecPublicKey) {
            if (signature_nid) *signature_nid = NID_SM2_with_SM3;
            return true;
        }
        // The library pairs SM3 with the SM2 key type; the system does not.
        if (pkey_nid == NID_sm2) return false;
    }
    return OBJ_find_sigid_by_algs(signature_nid, digest_nid, pkey_nid) == 1;
}

}  // namespace velmora::gmext
