// Conversions between the device's public-key and signature records and the DER forms
// the rest of the system uses: RSAPUBLICKEYBLOB and ECCPUBLICKEYBLOB to DER
// SubjectPublicKeyInfo and back, a certificate's SM2 key into an ECCPUBLICKEYBLOB,
// ECCSIGNATUREBLOB to and from DER ECDSA-Sig-Value, and the PKCS#1 DigestInfo.
// Every big number is big-endian and right-aligned in its field; sizes the fields
// cannot hold are refused, never read or written past the record.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "core/result_code.h"
#include "skf/skf_interface.h"

namespace velmora {

/// DER SubjectPublicKeyInfo (rsaEncryption) of an RSA public-key record: the last
/// BitLen/8 bytes of Modulus and the 4-byte exponent. SAR_INVALIDPARAMERR for a BitLen
/// of 0 or above 2048.
result_code rsa_blob_to_der(const skf::RSAPUBLICKEYBLOB& blob, std::string& der);

/// DER SubjectPublicKeyInfo (id-ecPublicKey, SM2 curve) of an ECC public-key record:
/// the point 04 || X || Y, each the last BitLen/8 bytes of its field.
/// SAR_INVALIDPARAMERR for a BitLen above 512.
result_code ecc_blob_to_der(const skf::ECCPUBLICKEYBLOB& blob, std::string& der);

/// Fills `blob` (zeroed by the caller) from the EC key of a DER certificate.
/// SAR_INVALIDPARAMERR for bytes that are no certificate (or carry no key, or a
/// point longer than 129 bytes), SAR_KEYINFOTYPEERR for a key that is not
/// id-ecPublicKey.
result_code ecc_blob_from_certificate(std::string_view der, skf::ECCPUBLICKEYBLOB& blob);

/// An RSA public-key record (AlgID SGD_RSA) of an RSA key. SAR_INVALIDPARAMERR for a
/// modulus above 2048 bits or an exponent above 4 bytes.
result_code rsa_blob_from_key(const EVP_PKEY* key, skf::RSAPUBLICKEYBLOB& blob);

/// An ECC public-key record of a 65-byte uncompressed point (04 || X || Y): BitLen 256,
/// X and Y right-aligned. SAR_INVALIDPARAMERR for any other form.
result_code ecc_blob_from_point(std::string_view point, skf::ECCPUBLICKEYBLOB& blob);

/// DER ECDSA-Sig-Value of a signature record (r and s as the last 32 bytes of their
/// fields). SAR_FAIL when encoding fails.
result_code ecc_signature_to_der(const skf::ECCSIGNATUREBLOB& blob, std::string& der);

/// A signature record of a DER ECDSA-Sig-Value, r and s right-aligned in 64 bytes.
/// SAR_INVALIDPARAMERR for bytes that do not decode or numbers that do not fit.
result_code ecc_signature_from_der(std::string_view der, skf::ECCSIGNATUREBLOB& blob);

/// The digest named by an SGD hash name ("SGD_SHA256" gives SHA256): the name without
/// its first four characters. Null for shorter names or an unknown rest.
const EVP_MD* sgd_digest(std::string_view hash_name);

}  // namespace velmora
