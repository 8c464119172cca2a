// Conversions of an SM2 ciphertext between its DER form (SM2_ciphertext, as the
// crypto library's SM2 encryption writes it and as it crosses the system) and the
// fixed layout of GM/T 0016's ECCCIPHERBLOB, in which USB keys take and give it:
//
//   offset 0    XCoordinate[64]  C1 x, big-endian, right-aligned (leading zero bytes)
//   offset 64   YCoordinate[64]  C1 y, the same
//   offset 128  HASH[32]         C3
//   offset 160  CipherLen        32-bit count of C2 bytes, in the byte order of the
//                                platform's ULONG (little-endian)
//   offset 164  Cipher[CipherLen] C2
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result_code.h"

namespace velmora {

inline constexpr size_t k_ecc_cipher_blob_header_size = 164;

// The four parts of an SM2 ciphertext on the 256-bit SM2 curve, coordinates as 32
// big-endian bytes.
struct sm2_cipher_parts {
    std::array<uint8_t, 32> c1x{};
    std::array<uint8_t, 32> c1y{};
    std::array<uint8_t, 32> c3{};
    std::string c2;
};

// Decodes a DER SM2_ciphertext. SAR_INVALIDPARAMERR when the bytes are not exactly one
// well-formed SM2_ciphertext, a coordinate is negative or longer than 32 bytes, or C3
// is not 32 bytes. INTEGER values are numbers: a coordinate written without its
// leading zero bytes decodes to the same 32 bytes.
result_code sm2_ciphertext_decode(std::string_view der, sm2_cipher_parts& parts);

// Encodes the parts as DER SM2_ciphertext. SAR_FAIL when the encoder fails.
result_code sm2_ciphertext_encode(const sm2_cipher_parts& parts, std::string& der);

// DER SM2_ciphertext to an ECCCIPHERBLOB. A C2 longer than `max_cipher_length` (the
// room the caller's record has for Cipher) is refused with SAR_INVALIDPARAMERR, as is
// undecodable DER.
result_code sm2_ciphertext_to_ecc_cipher_blob(std::string_view der, size_t max_cipher_length,
                                              std::string& blob);

// ECCCIPHERBLOB to DER SM2_ciphertext. SAR_INVALIDPARAMERR when the record is shorter
// than its header plus CipherLen, or a coordinate does not fit 32 bytes (its first 32
// bytes are not zero); bytes after the cipher are ignored.
result_code sm2_ciphertext_from_ecc_cipher_blob(std::string_view blob, std::string& der);

}  // namespace velmora
