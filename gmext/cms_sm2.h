// SM2 key transport in CMS envelopes on the stock library. CMS_encrypt to an SM2
// certificate makes a KeyTransRecipientInfo (the SM2 key type is not "EC", so no key
// agreement) and encrypts the content key with SM2, but leaves its
// keyEncryptionAlgorithm empty, so the envelope cannot be encoded. The helpers here
// fill it with sm2Encryption (1.2.156.10197.1.301.3) and a NULL parameter; the stock
// CMS_decrypt and `openssl cms -decrypt` then open the result.
#pragma once

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "gmext/ossl_ptr.h"

namespace velmora::gmext {

/// Sets keyEncryptionAlgorithm = sm2Encryption with NULL on every key-transport
/// recipient whose key is an SM2 key (decided by the recipient's own key). Other
/// recipients are left alone. Returns false when `cms` is not an envelope or a
/// change fails.
bool cms_set_sm2_key_transport(CMS_ContentInfo* cms);

/// CMS_encrypt to one certificate (the caller keeps the certificate) with the SM2
/// recipients fixed as above. `flags` as for CMS_encrypt. Null on failure (no
/// envelope was made, for example a recipient without subject key identifier under
/// CMS_USE_KEYID). `encrypted_out`, when given, is the memory stream the encrypted
/// content is written to and that the envelope then takes its bytes from (the stream
/// is left read-only and stays the caller's), so that a caller who sizes it for the
/// content spares the copies the library's own stream makes as it grows.
ossl_ptr<CMS_ContentInfo> cms_encrypt_to_cert(X509* cert, BIO* content, const EVP_CIPHER* cipher,
                                              unsigned int flags, BIO* encrypted_out = nullptr);

}  // namespace velmora::gmext
