// The conversions between a key's packed records and DER: public-key, signature and
// cipher records as a module returns them (any bytes), a signature, a certificate and
// an SM2 ciphertext in DER as a caller gives them, and the double-zero-ended name
// lists of enumerations.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "gmext/gm_init.h"
#include "skf/skf_key_blobs.h"
#include "skf/skf_name_list.h"

using namespace velmora;

namespace {

template <class T>
bool fill(const uint8_t* data, size_t size, T& record) {
    if (size < sizeof record) return false;
    std::memcpy(&record, data, sizeof record);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gmext::gm_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* in = data + 1;
    size_t n = size - 1;
    std::string_view text(reinterpret_cast<const char*>(in), n);
    std::string der;
    switch (data[0] % 8) {
        case 0: {
            skf::RSAPUBLICKEYBLOB blob{};
            if (fill(in, n, blob)) (void)rsa_blob_to_der(blob, der);
            break;
        }
        case 1: {
            skf::ECCPUBLICKEYBLOB blob{};
            if (fill(in, n, blob)) (void)ecc_blob_to_der(blob, der);
            break;
        }
        case 2: {
            skf::ECCSIGNATUREBLOB blob{};
            if (fill(in, n, blob)) (void)ecc_signature_to_der(blob, der);
            break;
        }
        case 3: {
            skf::ECCSIGNATUREBLOB blob{};
            (void)ecc_signature_from_der(text, blob);
            break;
        }
        case 4: {
            skf::ECCPUBLICKEYBLOB blob{};
            (void)ecc_blob_from_certificate(text, blob);
            (void)ecc_blob_from_point(text, blob);
            break;
        }
        case 5: {
            ecc_cipher_record record;
            if (sm2_ciphertext_to_ecc_cipher(text, record) == RESULT_OK)
                (void)sm2_ciphertext_from_ecc_cipher(record.bytes(), der);
            break;
        }
        case 6:
            (void)sm2_ciphertext_from_ecc_cipher(gmext::byte_view(in, n), der);
            break;
        default: {
            // The module says how much of the buffer it used (the first four bytes).
            if (n < 4) break;
            uint32_t used;
            std::memcpy(&used, in, 4);
            (void)walk_name_list(reinterpret_cast<const char*>(in + 4), n - 4, used);
            break;
        }
    }
    return 0;
}
