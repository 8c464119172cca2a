// Containers and their keys: creation and deletion, the container type, signing and
// encryption certificates, key-pair generation (RSA 1024/2048 or SM2, always into the
// signing slot), the plain and the wrapped or enveloped key-pair imports, signatures
// and private-key decryption, and public-key export. A container holds keys of one
// kind: the first key fixes its type.
#pragma once

#include <string>

#include "tools/softkey/token.h"

namespace softkey::container_manager {

inline constexpr size_t k_max_container_name = 64;
inline constexpr size_t k_max_containers = 16;
// Longest C2 accepted in an ECCCIPHERBLOB (also announced in DEVINFO).
inline constexpr uint32_t k_max_ecc_cipher = 1024;

// Stores a key in a slot when the container's type allows it (SAR_KEYINFOTYPEERR
// otherwise); the first key fixes the type, and a new key drops the slot's
// certificate, which belonged to the old key.
sar store_key(container_record& c, bool sign, EVP_PKEY* key);

sar create_container(token& t, void* app, const std::string& name, void*& cont);
sar delete_container(token& t, void* app, const std::string& name);
sar open_container(token& t, void* app, const std::string& name, void*& cont);
sar close_container(token& t, void* cont);
sar enum_containers(token& t, void* app, std::string& list);
sar get_type(token& t, void* cont, uint32_t& type);

sar import_certificate(token& t, void* cont, bool sign, const uint8_t* der, size_t len);
// SAR_CERTNOTFOUNTERR for an empty slot.
sar export_certificate(token& t, void* cont, bool sign, bytes& der);

sar gen_rsa(token& t, void* cont, uint32_t bits, RSAPUBLICKEYBLOB& blob);
sar gen_ecc(token& t, void* cont, uint32_t alg, ECCPUBLICKEYBLOB& blob);
// Encryption key pair wrapped for the container's RSA signing key: the session key
// RSA-encrypted to it, the key pair (DER RSAPrivateKey or RSAPRIVATEKEYBLOB) under
// SM4-ECB with that session key.
sar import_rsa_key_pair(token& t, void* cont, uint32_t sym_alg, const uint8_t* wrapped,
                        size_t wrapped_len, const uint8_t* data, size_t data_len);
// Encryption key pair enveloped for the container's SM2 signing key; accepted only
// when the private key matches the record's public key.
sar import_ecc_key_pair(token& t, void* cont, const ENVELOPEDKEYBLOB& blob);
sar import_ext_rsa(token& t, void* cont, bool sign, const RSAPRIVATEKEYBLOB& blob);
// Accepted only when the private key matches the public record (else SAR_INDATAERR).
sar import_ext_ecc(token& t, void* cont, bool sign, const ECCPUBLICKEYBLOB& pub,
                   const ECCPRIVATEKEYBLOB& priv);

sar rsa_sign(token& t, void* cont, const uint8_t* data, size_t len, bytes& sig);
sar ecc_sign(token& t, void* cont, const uint8_t* digest, size_t len, ECCSIGNATUREBLOB& sig);
// Key specification 1: encryption key; 2: signing key.
sar rsa_decrypt(token& t, void* cont, uint32_t key_spec, const uint8_t* in, size_t len,
                secure_bytes& out);
sar ecc_decrypt(token& t, void* cont, uint32_t key_spec, const ECCCIPHERBLOB& blob,
                secure_bytes& out);
// The slot's public key as RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB bytes.
sar export_public_key(token& t, void* cont, bool sign, bytes& blob);

}  // namespace softkey::container_manager
