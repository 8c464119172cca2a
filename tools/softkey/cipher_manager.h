// The key's own engine with caller-supplied keys: SM4 session keys (ECB, CBC, CFB,
// OFB), SM4 CBC-MAC, and verification of RSA and SM2 signatures against a public
// key record. SM1 and SSF33 exist only in hardware and answer SAR_NOTSUPPORTYETERR.
// Each Encrypt, Decrypt or Mac call is one whole operation after its Init.
#pragma once

#include "tools/softkey/token.h"

namespace softkey::cipher_manager {

// Reads 16 key bytes.
sar set_symm_key(token& t, void* dev, const uint8_t* key, uint32_t alg, void*& handle);
sar encrypt_init(token& t, void* key, const BLOCKCIPHERPARAM& param, bool encrypt);
// Runs the pending operation. With `query` the result size is answered and the
// operation stays pending; with too small a capacity SAR_BUFFER_TOO_SMALL, also pending.
sar crypt(token& t, void* key, bool encrypt, const uint8_t* in, size_t len, secure_bytes& out);
// Ends the pending operation after its result was handed out.
void finish(token& t, void* handle, handle_kind kind);
sar mac_init(token& t, void* key, const BLOCKCIPHERPARAM& param, void*& mac);
sar mac(token& t, void* mac, const uint8_t* in, size_t len, bytes& out);
sar close_handle(token& t, void* handle);

sar rsa_verify(token& t, void* dev, const RSAPUBLICKEYBLOB& pub, const uint8_t* data, size_t len,
               const uint8_t* sig, size_t sig_len);
sar ecc_verify(token& t, void* dev, const ECCPUBLICKEYBLOB& pub, const uint8_t* digest, size_t len,
               const ECCSIGNATUREBLOB& sig);

}  // namespace softkey::cipher_manager
