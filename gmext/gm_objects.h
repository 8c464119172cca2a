// The GM/T objects of the system and the signature-algorithm pairs it relies on.
// Objects are created at start-up by OID (gm_init) and always referred to through
// `gm_nid`: the library hands out its own numbers, so no fixed number is used.
// The signature pairs are a table of our own: the stock table answers (SM3, SM2)
// for SM2-with-SM3, while the system needs (SM3, id-ecPublicKey), and patching the
// library's table would break X509_verify of SM2 certificates.
#pragma once

namespace velmora::gmext {

/// The twelve GM/T objects (short names in the comments).
enum class gm_object {
    sm2_with_sm3,                   ///< "SM2-SM3", 1.2.156.10197.1.501 (built into the library)
    pkcs7_sm2,                      ///< "pkcs7-sm2", 1.2.156.10197.6.1.4.2
    sm2_data,                       ///< "pkcs7-sm2data", ....2.1
    sm2_signed_data,                ///< "pkcs7-sm2signedData", ....2.2
    sm2_enveloped_data,             ///< "pkcs7-sm2envelopedData", ....2.3
    sm2_signed_and_enveloped_data,  ///< "pkcs7-sm2signedAndEnvelopedData", ....2.4
    sm2_key_agreement_info,         ///< "pkcs7-sm2keyAgreementInfo", ....2.6
    sm2_encrypted_data,             ///< "pkcs7-sm2encryptedData", ....2.5
    sm2_encryption,                 ///< "sm2Encryption", 1.2.156.10197.1.301.3
    sm1_bc,                         ///< "SM1-Block-Cipher" / "sm1-bc", 1.2.156.10197.1.102
    ssf33_bc,                       ///< "SSF33-Block-Cipher" / "ssf33-bc", 1.2.156.10197.1.103
    sm4_bc,                         ///< "SM4-Block-Cipher" / "sm4-bc", 1.2.156.10197.1.104
};

/// Number the library gave the object; 0 (NID_undef) before a successful gm_init.
int gm_nid(gm_object object);

/// Dotted OID text of the object (always available).
const char* gm_oid(gm_object object);

/// Short name of the object as the system spells it.
const char* gm_short_name(gm_object object);

/// Signature-algorithm pair lookup by signature algorithm, with the system's pairs:
/// SM2-with-SM3 gives (SM3, id-ecPublicKey); every other algorithm as the library's
/// table says. Returns true and fills both numbers when the algorithm is known.
bool find_sigid_algs(int signature_nid, int* digest_nid, int* pkey_nid);

/// Reverse lookup: (SM3, id-ecPublicKey) gives SM2-with-SM3, (SM3, SM2) gives
/// nothing (an SM2 key type has no signature algorithm of its own); other pairs
/// as the library's table says. Returns true and fills the number when found.
bool find_sigid_by_algs(int* signature_nid, int digest_nid, int pkey_nid);

}  // namespace velmora::gmext
