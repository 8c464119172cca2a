// SM2 ciphertext conversions between DER and the GM/T 0016 record.
#include "core/sm2_cipher_blob.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>

#include "core/sm2_asn1.h"
#include "gmext/openssl_errors.h"

namespace velmora {
namespace {

using gmext::ossl_buffer;
using gmext::ossl_ptr;

bool to_32_bytes(const BIGNUM* n, std::array<uint8_t, 32>& out) {
    if (n == nullptr || BN_is_negative(n) || BN_num_bytes(n) > 32) return false;
    return BN_bn2binpad(n, out.data(), static_cast<int>(out.size())) == 32;
}

// The least significant byte comes first, so 100 becomes 64 00 00 00.
void put_le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reverses put_le32 on four bytes that the caller has already bounds-checked.
uint32_t get_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

result_code sm2_ciphertext_decode(std::string_view der, sm2_cipher_parts& parts) {
    gmext::openssl_error_scope errors(__func__);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const auto* const end = p + der.size();
    if (der.size() > static_cast<size_t>(LONG_MAX)) return SAR_INVALIDPARAMERR;
    ossl_ptr<SM2_ciphertext> ct(d2i_SM2_ciphertext(nullptr, &p, static_cast<long>(der.size())));
    if (!ct || p != end) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    if (!to_32_bytes(ct->C1x, parts.c1x) || !to_32_bytes(ct->C1y, parts.c1y))
        return SAR_INVALIDPARAMERR;
    if (ASN1_STRING_length(ct->C3) != 32) return SAR_INVALIDPARAMERR;
    std::copy_n(ASN1_STRING_get0_data(ct->C3), 32, parts.c3.begin());
    parts.c2.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ct->C2)),
                    static_cast<size_t>(ASN1_STRING_length(ct->C2)));
    return RESULT_OK;
}

result_code sm2_ciphertext_encode(const sm2_cipher_parts& parts, std::string& der) {
    gmext::openssl_error_scope errors(__func__);
    if (parts.c2.size() > static_cast<size_t>(INT_MAX)) return SAR_INVALIDPARAMERR;
    ossl_ptr<SM2_ciphertext> ct(SM2_ciphertext_new());
    if (!ct) return SAR_FAIL;
    if (BN_bin2bn(parts.c1x.data(), 32, ct->C1x) == nullptr ||
        BN_bin2bn(parts.c1y.data(), 32, ct->C1y) == nullptr ||
        !ASN1_OCTET_STRING_set(ct->C3, parts.c3.data(), 32) ||
        !ASN1_OCTET_STRING_set(ct->C2, reinterpret_cast<const unsigned char*>(parts.c2.data()),
                               static_cast<int>(parts.c2.size())))
        return SAR_FAIL;
    // With out null, i2d allocates the buffer itself. owner takes it before the length check, so
    // both returns find it held.
    unsigned char* out = nullptr;
    const int length = i2d_SM2_ciphertext(ct.get(), &out);
    ossl_buffer owner(out);
    if (length <= 0) return SAR_FAIL;
    der.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
    return RESULT_OK;
}

result_code sm2_ciphertext_to_ecc_cipher_blob(std::string_view der, size_t max_cipher_length,
                                              std::string& blob) {
    gmext::openssl_error_scope errors(__func__);
    sm2_cipher_parts parts;
    if (result_code rc = sm2_ciphertext_decode(der, parts); rc != RESULT_OK) return rc;
    // CipherLen has 32 bits, so a longer C2 could not be written even if the caller had room for
    // it.
    if (parts.c2.size() > max_cipher_length || parts.c2.size() > UINT32_MAX)
        return SAR_INVALIDPARAMERR;
    std::string out;
    // The blob is the 164-byte header plus C2, so a 100-byte C2 gives 264 bytes.
    out.reserve(k_ecc_cipher_blob_header_size + parts.c2.size());
    // 32 zero bytes followed by the 32-byte coordinate make the right-aligned 64-byte field.
    out.append(32, '\0');
    out.append(reinterpret_cast<const char*>(parts.c1x.data()), 32);
    out.append(32, '\0');
    out.append(reinterpret_cast<const char*>(parts.c1y.data()), 32);
    out.append(reinterpret_cast<const char*>(parts.c3.data()), 32);
    // CipherLen sits at offset 160, which is 64 + 64 + 32.
    put_le32(out, static_cast<uint32_t>(parts.c2.size()));
    out.append(parts.c2);
    blob = std::move(out);
    return RESULT_OK;
}

result_code sm2_ciphertext_from_ecc_cipher_blob(std::string_view blob, std::string& der) {
    gmext::openssl_error_scope errors(__func__);
    // The header check comes first, so reading CipherLen at bytes 160 to 163 stays in bounds.
    if (blob.size() < k_ecc_cipher_blob_header_size) return SAR_INVALIDPARAMERR;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    const uint32_t cipher_length = get_le32(p + 160);
    // Subtracting after the header check avoids the overflow that adding 164 to a large CipherLen
    // could cause.
    if (blob.size() - k_ecc_cipher_blob_header_size < cipher_length) return SAR_INVALIDPARAMERR;
    // sm2_cipher_parts holds only 32 bytes per coordinate, so the upper half of each 64-byte field
    // must be zero.
    for (size_t i = 0; i < 32; ++i)
        if (p[i] != 0 || p[64 + i] != 0) return SAR_INVALIDPARAMERR;
    sm2_cipher_parts parts;
    std::copy_n(p + 32, 32, parts.c1x.begin());
    std::copy_n(p + 96, 32, parts.c1y.begin());
    std::copy_n(p + 128, 32, parts.c3.begin());
    // Only CipherLen bytes are taken, and anything after them is ignored.
    parts.c2.assign(blob.substr(k_ecc_cipher_blob_header_size, cipher_length));
    // Re-encoding drops the leading zero bytes of each coordinate inside its INTEGER.
    return sm2_ciphertext_encode(parts, der);
}

}  // namespace velmora
