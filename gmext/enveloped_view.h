// A read-only view of an enveloped structure: the stock library has no public
// getter for a recipient's encryptedKey or for the content-encryption algorithm and
// IV. The view reads the encoding itself (CMS EnvelopedData, PKCS#7 EnvelopedData or
// SignedAndEnvelopedData, under stock or GM/T labels) and can decrypt the content with
// a content key obtained elsewhere (a USB key, a service provider).
#pragma once

#include <openssl/cms.h>

#include <string>
#include <vector>

#include "gmext/bytes.h"
#include "gmext/gm_content_types.h"

namespace velmora::gmext {

/// One RecipientInfo. `type` uses the library's CMS_RECIPINFO_* values.
struct enveloped_recipient {
    int type = -1;               ///< CMS_RECIPINFO_TRANS, _AGREE, _KEK, _PASS, _OTHER
    long version = -1;           ///< key transport only
    bool by_key_id = false;      ///< key transport: rid is [0] subjectKeyIdentifier
    bytes key_id;                ///< the subject key identifier when by_key_id
    bytes issuer_and_serial;     ///< DER of IssuerAndSerialNumber otherwise
    int key_encryption_nid = 0;  ///< keyEncryptionAlgorithm (NID_undef if unknown)
    std::string key_encryption_oid;
    bytes encrypted_key;  ///< the encryptedKey octets
};

/// The parts of an envelope the system reads.
struct enveloped_view {
    content_labels labels;  ///< outer and inner types as found
    long version = -1;
    std::vector<enveloped_recipient> recipients;
    int content_type_nid = 0;        ///< encryptedContentInfo.contentType
    int content_encryption_nid = 0;  ///< contentEncryptionAlgorithm
    std::string content_encryption_oid;
    bool has_iv = false;  ///< the algorithm's parameter is an OCTET STRING
    bytes iv;
    bool has_content = false;  ///< encryptedContent present (constructed form joined)
    bytes encrypted_content;
};

/// Reads an enveloped ContentInfo (DER or BER; envelopedData, signedAndEnvelopedData
/// or a GM/T counterpart). False when the bytes are not such a structure.
bool read_enveloped(byte_view der, enveloped_view& view);

/// Same for a decoded CMS envelope, read from a new encoding of it. DER sorts the SET
/// OF RecipientInfo, so the recipients come in DER order, which need not be the order
/// the envelope was decoded in: find a recipient by its identifier, not its place.
bool read_enveloped(CMS_ContentInfo* cms, enveloped_view& view);

/// The cipher of a content-encryption algorithm: sm4-bc is SM4-CBC, others by their
/// own name (RC4 and RC2 from the legacy provider). Null when none is known.
const EVP_CIPHER* content_cipher(int content_encryption_nid);

/// Decrypts the encrypted content with `content_key` and the view's IV. False when
/// the cipher is unknown, the key or IV length does not fit, or the padding is wrong.
bool decrypt_content(const enveloped_view& view, byte_view content_key, secure_bytes& plain);

}  // namespace velmora::gmext
