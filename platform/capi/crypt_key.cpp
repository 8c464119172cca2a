// Session keys: SIMPLEBLOB import, key parameters and decryption; see crypt_provider.h.
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>

#include "gmext/byte_cursor.h"
#include "platform/capi/crypt_provider.h"
#include "platform/capi/csp_objects.h"
#include "platform/capi/legacy_provider.h"
#include "base/winerror.h"
#include "gmext/openssl_errors.h"

namespace velmora::capi {
namespace {

// Describes each session cipher that CryptImportKey accepts: the cipher names handed to the
// library, the allowed key length in bytes, and the block size. The block size decides whether IV,
// mode and padding apply.
struct session_alg {
    ALG_ID alg;
    const char* cbc;  // cipher name in CBC mode (the only mode of a stream cipher)
    const char* ecb;
    // These are byte bounds on the decrypted session key; CryptImportKey refuses lengths outside
    // them.
    size_t min_key, max_key;
    size_t block;  // 0 for a stream cipher
};

// RC4 is a stream cipher with no ECB name. The two triple-DES variants have key lengths fixed at
// 24 and 16 bytes and 8-byte blocks.
constexpr session_alg k_session_algs[] = {
    {CALG_RC4, "RC4", nullptr, 1, 32, 0},
    {CALG_3DES, "DES-EDE3-CBC", "DES-EDE3-ECB", 24, 24, 8},
    {CALG_3DES_112, "DES-EDE-CBC", "DES-EDE-ECB", 16, 16, 8},
};

// A linear search that returns null for any algorithm outside the table; callers turn that into
// NTE_BAD_ALGID, NTE_BAD_TYPE or NTE_BAD_KEY.
const session_alg* find_session_alg(ALG_ID alg) {
    for (const auto& a : k_session_algs)
        if (a.alg == alg) return &a;
    return nullptr;
}

// RSA private-key decryption of a big-endian block; false on a padding failure.
bool rsa_decrypt(EVP_PKEY* key, const uint8_t* in, size_t in_len, bool oaep, secure_bytes& out) {
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    // The first decrypt, with a null output, only asks the library for the maximum length. The
    // buffer is sized to that, and the second call sets len to the real plaintext length.
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(),
                                     oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, in_len) != 1) {
        velmora::gmext::drain_openssl_errors(__func__);
        return false;
    }
    out.assign(len, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in, in_len) != 1) {
        velmora::gmext::drain_openssl_errors(__func__);
        // On failure out is emptied, so the caller sees no partial plaintext.
        out.clear();
        return false;
    }
    out.resize(len);
    return true;
}

// Starts the session key's cipher at its IV.
bool start_cipher(key_object& k, const session_alg& a) {
    // RC4 needs ensure_legacy_provider to succeed before its cipher is fetched.
    if (a.alg == CALG_RC4 && !ensure_legacy_provider()) return false;
    // ECB is used only when the key's mode is ECB and the algorithm has an ECB name; RC4 always
    // takes its single name.
    const char* name = (k.mode == CRYPT_MODE_ECB && a.ecb) ? a.ecb : a.cbc;
    ossl_ptr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // The cipher is set up twice: first without a key, so the key length can be set from the
    // session key, then with the key and, for block ciphers only, the IV. Library padding is off
    // because CryptDecrypt checks and strips padding on the final call.
    if (!cipher || !ctx ||
        EVP_DecryptInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(k.session.size())) != 1 ||
        EVP_DecryptInit_ex2(ctx.get(), nullptr, k.session.data(), a.block ? k.iv.data() : nullptr,
                            nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        velmora::gmext::drain_openssl_errors(__func__);
        return false;
    }
    // The new context replaces any earlier state, and CryptDecrypt keeps using it across non-final
    // calls.
    k.state = std::move(ctx);
    return true;
}

}  // namespace
}  // namespace velmora::capi

using namespace velmora::capi;

// Unwraps a session key from a SIMPLEBLOB with an RSA key and registers it under a new handle.
// After the provider and pointer checks, *out stays 0 on every failure.
BOOL CryptImportKey(HCRYPTPROV hp, const BYTE* data, DWORD len, HCRYPTKEY wrap, DWORD flags,
                    HCRYPTKEY* out) {
    return guarded([&]() -> BOOL {
        auto p = provider_handles().find(hp);
        if (!p) return fail_with(NTE_BAD_UID);
        if (!out || !data) return fail_with(ERROR_INVALID_PARAMETER);
        *out = 0;
        if (flags & ~(CRYPT_EXPORTABLE | CRYPT_NO_SALT | CRYPT_OAEP))
            return fail_with(NTE_BAD_FLAGS);
        // SIMPLEBLOB: BLOBHEADER { bType, bVersion, reserved, aiKeyAlg }, the wrapping
        // algorithm, then the encrypted key.
        velmora::gmext::byte_reader blob(velmora::gmext::byte_view(data, len));
        const BYTE type = blob.u8();
        const BYTE version = blob.u8();
        blob.skip(2);
        const ALG_ID key_alg = blob.le32();
        const ALG_ID wrap_alg = blob.le32();
        // The header fields, 12 bytes in all, are read first, and ok() is checked once before any
        // of them is used.
        if (!blob.ok()) return fail_with(NTE_BAD_DATA);
        if (type != SIMPLEBLOB) return fail_with(NTE_BAD_TYPE);
        if (version != CUR_BLOB_VERSION) return fail_with(NTE_BAD_VER);
        const session_alg* alg = find_session_alg(key_alg);
        // Only RSA key exchange is accepted as the wrapping algorithm.
        if (!alg || wrap_alg != CALG_RSA_KEYX) return fail_with(NTE_BAD_ALGID);

        // The unwrapping key: the one given, else the container's exchange key.
        ossl_ptr<EVP_PKEY> own_key;
        EVP_PKEY* rsa = nullptr;
        std::shared_ptr<key_object> wrap_key;
        if (wrap) {
            wrap_key = key_handles().find(wrap);
            // A wrap key given by handle must hold an RSA key; otherwise NTE_BAD_KEY.
            if (!wrap_key || !wrap_key->rsa) return fail_with(NTE_BAD_KEY);
            rsa = wrap_key->rsa.get();
        } else {
            if (p->verify_context) return fail_with(NTE_NO_KEY);
            // A missing keyset is reported as NTE_NO_KEY, and other load failures pass their code
            // through.
            if (DWORD code = load_container_key(p->provider, p->container, AT_KEYEXCHANGE, own_key))
                return fail_with(code == NTE_BAD_KEYSET ? NTE_NO_KEY : code);
            rsa = own_key.get();
        }
        const velmora::gmext::byte_view wrapped = blob.take(blob.remaining());
        // The rest of the blob must be exactly the modulus size, 256 bytes for a 2048-bit key; any
        // extra or missing byte gives NTE_BAD_DATA.
        if (wrapped.size != static_cast<size_t>(EVP_PKEY_get_size(rsa)))
            return fail_with(NTE_BAD_DATA);
        // The encrypted session key travels little-endian in the blob.
        std::vector<uint8_t> block(wrapped.data, wrapped.data + wrapped.size);
        reverse_bytes(block.data(), block.size());
        auto k = std::make_shared<key_object>();
        if (!rsa_decrypt(rsa, block.data(), block.size(), (flags & CRYPT_OAEP) != 0, k->session))
            return fail_with(NTE_BAD_DATA);
        // A decrypted key outside the algorithm's bounds is refused, for example 16 bytes for
        // CALG_3DES, whose key must be 24 bytes.
        if (k->session.size() < alg->min_key || k->session.size() > alg->max_key)
            return fail_with(NTE_BAD_DATA);
        k->alg = alg->alg;
        // RC4's block size is 0, so its IV stays empty.
        k->iv.assign(alg->block, 0);  // CryptoAPI's default IV is all zeros
        k->provider = p;
        *out = key_handles().add(std::move(k));
        return TRUE;
    });
}

// Changes a block cipher's IV or mode; keys whose algorithm is not a block cipher in the table get
// NTE_BAD_TYPE. Either change drops the running cipher state, so the next CryptDecrypt starts
// again with the new setting.
BOOL CryptSetKeyParam(HCRYPTKEY hk, DWORD param, const BYTE* data, DWORD flags) {
    return guarded([&]() -> BOOL {
        auto k = key_handles().find(hk);
        if (!k) return fail_with(NTE_BAD_KEY);
        if (!data) return fail_with(ERROR_INVALID_PARAMETER);
        if (flags) return fail_with(NTE_BAD_FLAGS);
        std::lock_guard guard(k->mu);
        const session_alg* alg = find_session_alg(k->alg);
        if (!alg || alg->block == 0) return fail_with(NTE_BAD_TYPE);
        if (param == KP_IV) {
            // Copies one block from data, which is 8 bytes for both triple-DES variants.
            k->iv.assign(data, data + alg->block);
        } else if (param == KP_MODE) {
            DWORD mode;
            // The mode is read through memcpy, so data need not be aligned for a DWORD.
            std::memcpy(&mode, data, sizeof mode);
            if (mode != CRYPT_MODE_CBC && mode != CRYPT_MODE_ECB) return fail_with(NTE_BAD_DATA);
            k->mode = mode;
        } else {
            return fail_with(NTE_BAD_TYPE);
        }
        k->state.reset();
        return TRUE;
    });
}

BOOL CryptGetKeyParam(HCRYPTKEY hk, DWORD param, BYTE* data, DWORD* size, DWORD flags) {
    return guarded([&]() -> BOOL {
        auto k = key_handles().find(hk);
        if (!k) return fail_with(NTE_BAD_KEY);
        if (!size) return fail_with(ERROR_INVALID_PARAMETER);
        if (flags) return fail_with(NTE_BAD_FLAGS);
        std::lock_guard guard(k->mu);
        const session_alg* alg = find_session_alg(k->alg);
        DWORD v = 0;
        switch (param) {
            case KP_ALGID:
                v = k->alg;
                break;
            case KP_KEYLEN:
                // For an RSA key this is the modulus in bits; otherwise it is the session bytes
                // times 8, so a 24-byte triple-DES key gives 192.
                v = k->rsa ? static_cast<DWORD>(EVP_PKEY_get_bits(k->rsa.get()))
                           : static_cast<DWORD>(k->session.size() * 8);
                break;
            case KP_BLOCKLEN:
                // Given in bits, so triple DES gives 64; RC4 and algorithms outside the table give
                // 0.
                v = alg ? static_cast<DWORD>(alg->block * 8) : 0;
                break;
            case KP_MODE:
                if (!alg || !alg->block) return fail_with(NTE_BAD_TYPE);
                v = k->mode;
                break;
            case KP_IV:
                if (!alg || !alg->block) return fail_with(NTE_BAD_TYPE);
                return copy_out(k->iv.data(), static_cast<DWORD>(k->iv.size()), data, size);
            default:
                return fail_with(NTE_BAD_TYPE);
        }
        return copy_out(&v, sizeof v, data, size);
    });
}

// Decrypts in place. An RSA key takes one final block, while a session key decrypts a message
// across calls and keeps its cipher state in the key object until a final call or an error resets
// it. With hh, the plaintext is then hashed.
BOOL CryptDecrypt(HCRYPTKEY hk, HCRYPTHASH hh, BOOL final, DWORD flags, BYTE* data, DWORD* len) {
    return guarded([&]() -> BOOL {
        auto k = key_handles().find(hk);
        if (!k) return fail_with(NTE_BAD_KEY);
        // data may be null only when the length is zero.
        if (!len || (!data && *len)) return fail_with(ERROR_INVALID_PARAMETER);
        if (hh && !hash_handles().find(hh)) return fail_with(NTE_BAD_HASH);
        std::lock_guard guard(k->mu);
        if (k->rsa) {
            if (flags & ~CRYPT_OAEP) return fail_with(NTE_BAD_FLAGS);
            // RSA needs one final block of exactly the modulus size.
            if (!final || *len != static_cast<DWORD>(EVP_PKEY_get_size(k->rsa.get())))
                return fail_with(NTE_BAD_DATA);
            std::vector<uint8_t> block(data, data + *len);
            reverse_bytes(block.data(), block.size());  // RSA ciphertext comes in little-endian
            velmora::secure_bytes plain;
            if (!rsa_decrypt(k->rsa.get(), block.data(), block.size(), (flags & CRYPT_OAEP) != 0,
                             plain))
                return fail_with(NTE_BAD_DATA);
            std::memcpy(data, plain.data(), plain.size());
            *len = static_cast<DWORD>(plain.size());
        } else {
            if (flags) return fail_with(NTE_BAD_FLAGS);
            const session_alg* alg = find_session_alg(k->alg);
            if (!alg) return fail_with(NTE_BAD_KEY);
            // A block cipher needs whole blocks, and a final call cannot be empty because there
            // must be padding to strip; 20 bytes of triple DES fail, for example. Failing resets
            // the state, so the next call starts a new message.
            if (alg->block && (*len % alg->block || (final && *len == 0))) {
                k->state.reset();
                return fail_with(NTE_BAD_DATA);
            }
            // The cipher starts on the first call of a message, after a reset, or after a key
            // parameter change.
            if (!k->state && !start_cipher(*k, *alg)) return fail_with(NTE_FAIL);
            int out_len = 0;
            // The library's padding is off, so the output must be as long as the input; any other
            // length counts as a failure.
            if (*len && (EVP_DecryptUpdate(k->state.get(), data, &out_len, data,
                                           static_cast<int>(*len)) != 1 ||
                         static_cast<DWORD>(out_len) != *len)) {
                VELMORA_DRAIN_OPENSSL_ERRORS();
                k->state.reset();
                return fail_with(NTE_FAIL);
            }
            DWORD plain_len = *len;
            if (final) {
                // The Final call ends the message: PKCS#5 padding is checked and removed
                // and the next message starts again at the IV set last.
                k->state.reset();
                if (alg->block) {
                    // The last byte gives the pad length, from 1 to the block size, and every pad
                    // byte must equal it. For example, 8 bytes ending 03 03 03 leave 5 bytes of
                    // plaintext.
                    uint8_t pad = data[plain_len - 1];
                    bool ok = pad >= 1 && pad <= alg->block;
                    for (DWORD i = 0; ok && i < pad; ++i) ok = data[plain_len - 1 - i] == pad;
                    if (!ok) return fail_with(NTE_BAD_DATA);
                    plain_len -= pad;
                }
            }
            *len = plain_len;
        }
        // Hashing uses the final length, so padding bytes are not hashed; if hashing fails, FALSE
        // is returned with CryptHashData's error.
        if (hh && !CryptHashData(hh, data, *len, 0)) return FALSE;
        return TRUE;
    });
}

// When remove reports that nothing was removed, the result is NTE_BAD_KEY.
BOOL CryptDestroyKey(HCRYPTKEY hk) {
    if (!key_handles().remove(hk)) return fail_with(NTE_BAD_KEY);
    return TRUE;
}
