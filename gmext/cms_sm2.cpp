// SM2 key transport in CMS envelopes; see cms_sm2.h.
#include "gmext/cms_sm2.h"

#include <openssl/objects.h>

#include "gmext/gm_objects.h"
#include "gmext/openssl_errors.h"
#include "gmext/sm2_keys.h"

namespace velmora::gmext {

// Returns true when nothing needed changing, including envelopes with no SM2 key-transport
// recipient. The first failing recipient stops the loop with false, and recipients before it may
// already have been changed.
bool cms_set_sm2_key_transport(CMS_ContentInfo* cms) {
    openssl_error_scope errors(__func__);
    if (cms == nullptr) return false;
    // The library gives null here when `cms` is not an enveloped content type, so such input is
    // refused.
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
    if (infos == nullptr) return false;
    int sm2_encryption = gm_nid(gm_object::sm2_encryption);
    if (sm2_encryption == NID_undef) return false;
    for (int i = 0; i < sk_CMS_RecipientInfo_num(infos); ++i) {
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(infos, i);
        if (CMS_RecipientInfo_type(ri) != CMS_RECIPINFO_TRANS) continue;
        EVP_PKEY* pk = nullptr;
        X509_ALGOR* alg = nullptr;
        if (CMS_RecipientInfo_ktri_get0_algs(ri, &pk, nullptr, &alg) != 1 || alg == nullptr)
            return false;
        if (!is_sm2_key(pk)) continue;
        // V_ASN1_NULL with a null value makes the parameter an ASN.1 NULL rather than leaving it
        // absent.
        if (X509_ALGOR_set0(alg, OBJ_nid2obj(sm2_encryption), V_ASN1_NULL, nullptr) != 1)
            return false;
    }
    return true;
}

ossl_ptr<CMS_ContentInfo> cms_encrypt_to_cert(X509* cert, BIO* content, const EVP_CIPHER* cipher,
                                              unsigned int flags, BIO* encrypted_out) {
    openssl_error_scope errors(__func__);
    ossl_ptr<STACK_OF(X509)> recipients(sk_X509_new_null());
    // The stack holds only the caller's pointer, so there is exactly one recipient. A null cert
    // fails before CMS_encrypt runs.
    if (!recipients || cert == nullptr || sk_X509_push(recipients.get(), cert) <= 0) return nullptr;
    // What CMS_encrypt does, with the caller's stream as the content's destination.
    ossl_ptr<CMS_ContentInfo> cms(CMS_encrypt(recipients.get(), encrypted_out ? nullptr : content,
                                              cipher, encrypted_out ? flags | CMS_PARTIAL : flags));
    // With a caller stream, no content was passed and CMS_PARTIAL kept CMS_encrypt from finishing.
    // CMS_final is then what reads `content` and writes through `encrypted_out`.
    if (cms && encrypted_out != nullptr && CMS_final(cms.get(), content, encrypted_out, flags) != 1)
        return nullptr;
    // Both paths set the SM2 algorithm only on the finished envelope. If that step fails, the
    // envelope is dropped.
    if (!cms || !cms_set_sm2_key_transport(cms.get())) return nullptr;
    return cms;
}

}  // namespace velmora::gmext
