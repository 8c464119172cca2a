// The software key's crypto engine: every key, signature, cipher and random number
// of the token is made here, on OpenSSL 3.0's EVP interfaces. Keys travel between
// the token's state and this engine as DER PKCS#8; records come in and go out in the
// GM/T 0016 layouts of skf_records.h. Every function answers an SKF code and fills
// its outputs only on success.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/softkey/token_state.h"
#include "tools/softkey/sar_codes.h"
#include "tools/softkey/skf_records.h"

namespace softkey::crypto {

enum class key_kind { none, rsa, sm2 };

// n bytes from the library's random generator; SAR_GENRANDERR when it fails.
sar random_bytes(size_t n, uint8_t* out);

// New key pairs as DER PKCS#8. RSA takes 1024 or 2048 bits (else SAR_MODULUSLENERR).
sar generate_rsa(uint32_t bits, secure_bytes& pkcs8);
sar generate_sm2(secure_bytes& pkcs8);

// Loads a stored PKCS#8 key; SAR_KEYNOTFOUNTERR when empty, SAR_FAIL when corrupt.
sar load_private(const secure_bytes& pkcs8, ossl_ptr<EVP_PKEY>& key);
// DER PKCS#8 of a private key.
sar to_pkcs8(EVP_PKEY* key, secure_bytes& pkcs8);
// RSA, SM2 (an EC key on the SM2 curve) or none.
key_kind kind_of(EVP_PKEY* key);
uint32_t rsa_bits(EVP_PKEY* key);
// True when both keys have the same public part.
bool same_public(EVP_PKEY* a, EVP_PKEY* b);

// Public-key records of a key, zeroed and filled right-aligned.
sar rsa_public_blob(EVP_PKEY* key, RSAPUBLICKEYBLOB& blob);
sar ecc_public_blob(EVP_PKEY* key, ECCPUBLICKEYBLOB& blob);
// Keys from records. The private-key forms are checked for consistency
// (SAR_INVALIDPARAMERR when the parts do not make one key).
sar rsa_from_public_blob(const RSAPUBLICKEYBLOB& blob, ossl_ptr<EVP_PKEY>& key);
sar rsa_from_private_blob(const RSAPRIVATEKEYBLOB& blob, ossl_ptr<EVP_PKEY>& key);
sar rsa_from_der(const uint8_t* der, size_t len, ossl_ptr<EVP_PKEY>& key);
sar sm2_from_public_blob(const ECCPUBLICKEYBLOB& blob, ossl_ptr<EVP_PKEY>& key);
// A 32-byte big-endian scalar; its public point is computed.
sar sm2_from_scalar(const uint8_t* d, ossl_ptr<EVP_PKEY>& key);

// PKCS#1 v1.5 signature (block type 1) over the given bytes, which are a DER
// DigestInfo; no digest is computed here.
sar rsa_sign_raw(EVP_PKEY* key, const uint8_t* data, size_t len, bytes& sig);
// SAR_OK when valid, SAR_HASHNOTEQUALERR when not.
sar rsa_verify_raw(EVP_PKEY* key, const uint8_t* data, size_t len, const uint8_t* sig,
                   size_t sig_len);
// PKCS#1 v1.5 decryption; SAR_RSADECERR when the block is not valid.
sar rsa_decrypt(EVP_PKEY* key, const uint8_t* in, size_t len, secure_bytes& out);

// SM2 signature over a digest the caller made (it already includes Z).
sar sm2_sign_digest(EVP_PKEY* key, const uint8_t* digest, size_t len, ECCSIGNATUREBLOB& sig);
// SAR_OK when valid, SAR_HASHNOTEQUALERR when not.
sar sm2_verify_digest(EVP_PKEY* key, const uint8_t* digest, size_t len,
                      const ECCSIGNATUREBLOB& sig);
// SM2 decryption of C1 || C3 || C2 as the record carries it (c2 of c2_len bytes).
sar sm2_decrypt(EVP_PKEY* key, const ECCCIPHERBLOB& head, const uint8_t* c2, size_t c2_len,
                secure_bytes& out);

enum class sm4_mode { ecb, cbc, cfb, ofb };
// SM4 in one of the four modes; padding applies to ECB and CBC (PKCS#7).
// SAR_INDATALENERR for unpadded data that is not whole blocks,
// SAR_DECRYPTPADERR for bad padding on decryption.
sar sm4_crypt(sm4_mode mode, bool encrypt, const uint8_t key[16], const uint8_t iv[16],
              bool padding, const uint8_t* in, size_t len, secure_bytes& out);
// SM4 CBC-MAC: the last block of the CBC encryption (PKCS#7-padded when padding).
sar sm4_cbc_mac(const uint8_t key[16], const uint8_t iv[16], bool padding, const uint8_t* in,
                size_t len, bytes& mac);

// PBKDF2-HMAC-SHA256 of a PIN with its salt, as stored.
sar pin_hash(const char* pin, size_t len, const bytes& salt, bytes& hash);

// True when the bytes are exactly one DER X.509 certificate.
bool is_certificate(const uint8_t* der, size_t len);

}  // namespace softkey::crypto
