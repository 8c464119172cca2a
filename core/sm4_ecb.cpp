// SM4-ECB through the library's EVP cipher interface; every step's result is checked,
// the final block included, so a failed padding step is never reported as success.
#include "core/sm4_ecb.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"

namespace velmora {

result_code sm4_ecb_encrypt(gmext::byte_view key, std::string_view input, std::string& output) {
    gmext::openssl_error_scope errors(__func__);
    if (key.size != 16) return SAR_INVALIDPARAMERR;
    if (input.size() > static_cast<size_t>(INT_MAX) - 32) return SAR_INVALIDPARAMERR;
    ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data, nullptr) != 1) {
        gmext::drain_openssl_errors(__func__);
        return SAR_FAIL;
    }
    std::string out(input.size() + 16, '\0');
    int first = 0;
    int last = 0;
    auto* buffer = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_EncryptUpdate(ctx.get(), buffer, &first,
                          reinterpret_cast<const unsigned char*>(input.data()),
                          static_cast<int>(input.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), buffer + first, &last) != 1) {
        gmext::drain_openssl_errors(__func__);
        return SAR_FAIL;
    }
    out.resize(static_cast<size_t>(first + last));
    output = std::move(out);
    return RESULT_OK;
}

}  // namespace velmora
