// The cache of opened certificate files; see cert_file_cache.h.
#include "core/cert_file_cache.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>

#include "base/bounded_cache.h"
#include "base/secure_buffer.h"
#include "gmext/openssl_errors.h"

namespace velmora {
namespace {

// This is the capacity given to the bounded cache of opened files.
constexpr size_t k_max_opened_files = 16;

// What an opened file gave: its certificate and its key.
struct opened_file {
    // keep_opened_cert_file stores an entry only when both the certificate and the key are
    // non-null.
    ossl_ptr<X509> cert;
    ossl_ptr<EVP_PKEY> key;
};
// Tags compare in constant time: they are digests of the password.
struct same_tag {
    bool operator()(const cert_file_tag& a, const cert_file_tag& b) const {
        return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }
};
using opened_file_cache = bounded_cache<cert_file_tag, opened_file, same_tag>;

opened_file_cache& opened_files() {
    // The cache is allocated once and never deleted, so static teardown doesn't destroy it and
    // calls late in exit still reach it.
    static auto* cache = new opened_file_cache(k_max_opened_files);  // used until exit
    return *cache;
}

}  // namespace

// HMAC-SHA-256 under the process's digest key over the kind, the password (with its
// length first) and the file.
bool cert_file_tag_of(bool sm2, std::string_view password, std::string_view file,
                      cert_file_tag& tag) {
    // The 32 random bytes are drawn once per process, so tags compare only within one process. If
    // drawing fails, the key stays null and every later call returns false.
    static const secure_bytes* const digest_key = [] {
        auto* k = new secure_bytes(32, 0);
        if (RAND_priv_bytes(k->data(), static_cast<int>(k->size())) != 1) {
            VELMORA_DRAIN_OPENSSL_ERRORS();
            delete k;
            return static_cast<secure_bytes*>(nullptr);
        }
        return k;
    }();
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (digest_key == nullptr || hmac == nullptr) return false;
    ossl_ptr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(hmac));
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    // The kind byte (1 for SM2, 2 otherwise) keeps the same password and file from giving one tag
    // for both kinds.
    const unsigned char kind = sm2 ? 1 : 2;
    // Feeding the length first keeps inputs apart. Without it, password "ab" with file "c" and
    // password "a" with file "bc" would feed the same bytes; with it they differ.
    const uint64_t password_length = password.size();
    size_t length = 0;
    const bool ok =
        ctx && EVP_MAC_init(ctx.get(), digest_key->data(), digest_key->size(), params) == 1 &&
        EVP_MAC_update(ctx.get(), &kind, 1) == 1 &&
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(&password_length),
                       sizeof password_length) == 1 &&
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(password.data()),
                       password.size()) == 1 &&
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(file.data()),
                       file.size()) == 1 &&
        EVP_MAC_final(ctx.get(), tag.data(), &length, tag.size()) == 1 && length == tag.size();
    if (!ok) gmext::drain_openssl_errors(__func__);
    return ok;
}

bool find_opened_cert_file(const cert_file_tag& tag, ossl_ptr<X509>& cert,
                           ossl_ptr<EVP_PKEY>& key) {
    // This returns true when the tag is cached, and the callback then fills cert and key from the
    // entry through gmext::share. A slot the entry lacks becomes nullptr.
    return opened_files().find(tag, [&](const opened_file& f) {
        cert = f.cert ? gmext::share(f.cert.get()) : nullptr;
        key = f.key ? gmext::share(f.key.get()) : nullptr;
    });
}

void keep_opened_cert_file(const cert_file_tag& tag, X509* cert, EVP_PKEY* key) {
    // A pair missing either part is not kept, so a later find for this tag misses.
    if (cert == nullptr || key == nullptr) return;
    opened_files().keep(tag, {gmext::share(cert), gmext::share(key)});
}

}  // namespace velmora
