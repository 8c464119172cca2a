// SM2 public-key encryption; see sm2_cipher.h.
#include "gmext/sm2_cipher.h"

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_keys.h"

namespace velmora::gmext {

// Asks for the output size first, then encrypts into a buffer of that size and trims it to the
// length actually written.
bool sm2_encrypt(EVP_PKEY* key, byte_view plain, bytes& ciphertext) {
    openssl_error_scope errors(__func__);
    // Cleared first so that every false return leaves ciphertext empty.
    ciphertext.clear();
    if (!is_sm2_key(key)) return false;
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data, plain.size) != 1)
        return false;
    bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data, plain.size) != 1) return false;
    out.resize(len);
    ciphertext = std::move(out);
    return true;
}

// The size query gives an upper bound, so the buffer is trimmed after decrypting; plain is
// replaced only on success.
bool sm2_decrypt(EVP_PKEY* key, byte_view ciphertext, secure_bytes& plain) {
    openssl_error_scope errors(__func__);
    if (!is_sm2_key(key)) return false;
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ciphertext.data, ciphertext.size) != 1)
        return false;
    // The recovered plaintext is kept in secure_bytes from the moment it is produced.
    secure_bytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ciphertext.data, ciphertext.size) != 1)
        return false;
    out.resize(len);
    plain = std::move(out);
    return true;
}

}  // namespace velmora::gmext
