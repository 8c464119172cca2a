// Conversions between the device's records and the DER forms the rest of the system
// uses: RSAPUBLICKEYBLOB and ECCPUBLICKEYBLOB to DER SubjectPublicKeyInfo and back, a
// certificate's SM2 key into an ECCPUBLICKEYBLOB, ECCSIGNATUREBLOB to and from DER
// ECDSA-Sig-Value, ECCCIPHERBLOB to and from DER SM2_ciphertext (GM/T 0009), and the
// ENVELOPEDKEYBLOB that carries an enveloped key pair. Every big number is big-endian
// and right-aligned in its field; records are written and read with the packed-record
// cursors, so sizes the fields cannot hold are refused, never read or written past
// the record.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result_code.h"
#include "gmext/bytes.h"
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

/// Room the device layer gives a cipher record: a 512-byte area, so that C2 holds at
/// most 348 bytes past the record's declared single byte.
inline constexpr size_t k_ecc_cipher_area_size = 512;
inline constexpr size_t k_max_ecc_cipher_length =
    k_ecc_cipher_area_size - skf::ecc_cipher_header_size;

/// An ECCCIPHERBLOB in its zeroed area, as a vendor module reads it.
class ecc_cipher_record {
  public:
    const skf::ECCCIPHERBLOB* get() const {
        return reinterpret_cast<const skf::ECCCIPHERBLOB*>(area_.data());
    }
    /// The record's bytes: the header and CipherLen bytes of C2.
    gmext::byte_view bytes() const { return gmext::byte_view(area_.data(), used_); }

  private:
    friend result_code sm2_ciphertext_to_ecc_cipher(std::string_view der,
                                                    ecc_cipher_record& record);
    std::array<BYTE, k_ecc_cipher_area_size> area_{};
    size_t used_ = 0;
};

/// DER SM2_ciphertext to a cipher record. SAR_INVALIDPARAMERR for undecodable DER and
/// for a C2 longer than k_max_ecc_cipher_length.
result_code sm2_ciphertext_to_ecc_cipher(std::string_view der, ecc_cipher_record& record);

/// The bytes of an ECCCIPHERBLOB to DER SM2_ciphertext. SAR_INVALIDPARAMERR when they
/// are shorter than the header plus CipherLen, or a coordinate does not fit 32 bytes
/// (its first 32 bytes are not zero); bytes after the cipher are ignored.
result_code sm2_ciphertext_from_ecc_cipher(gmext::byte_view record, std::string& der);

/// An ENVELOPEDKEYBLOB with its cipher record in a zeroed area that holds C2 past the
/// declared byte, as a vendor module reads it.
class enveloped_key_record {
  public:
    const skf::ENVELOPEDKEYBLOB* get() const {
        return reinterpret_cast<const skf::ENVELOPEDKEYBLOB*>(area_.data());
    }

  private:
    friend result_code make_enveloped_key(ULONG, const skf::ECCPUBLICKEYBLOB&, gmext::byte_view,
                                          const ecc_cipher_record&, enveloped_key_record&);
    std::array<BYTE, skf::enveloped_key_header_size + k_ecc_cipher_area_size> area_{};
};

/// Version 1, the symmetric algorithm, the key's bits (the public key's BitLen), the
/// encrypted private key, the public key and the cipher record of the session key.
/// SAR_INVALIDPARAMERR when the encrypted private key is longer than its 64-byte field.
result_code make_enveloped_key(ULONG symmetric_algorithm, const skf::ECCPUBLICKEYBLOB& public_key,
                               gmext::byte_view encrypted_private_key,
                               const ecc_cipher_record& session_key, enveloped_key_record& record);

}  // namespace velmora
