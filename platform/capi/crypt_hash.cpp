// Hash objects and signing with a container's key; see crypt_provider.h.
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "base/bounded_cache.h"
#include "platform/capi/crypt_provider.h"
#include "platform/capi/csp_objects.h"
#include "base/winerror.h"
#include "gmext/openssl_errors.h"

namespace velmora::capi {
namespace {

const char* digest_name(ALG_ID alg) {
    switch (alg) {
        case CALG_SHA1:
            return "SHA1";
        case CALG_SHA_256:
            return "SHA256";
        case CALG_SHA_384:
            return "SHA384";
        case CALG_SHA_512:
            return "SHA512";
        default:
            return nullptr;
    }
}

// The digest of a hash object, fetched from the library once per algorithm: a fetch
// per object is a look-up under the library's method-store lock on every signature.
// A digest that could not be fetched at first is fetched again each time.
ossl_ptr<EVP_MD> fetch_digest(ALG_ID alg, const char* name) {
    static EVP_MD* const kept[] = {
        EVP_MD_fetch(nullptr, "SHA1", nullptr),
        EVP_MD_fetch(nullptr, "SHA256", nullptr),
        EVP_MD_fetch(nullptr, "SHA384", nullptr),
        EVP_MD_fetch(nullptr, "SHA512", nullptr),
    };
    const ALG_ID order[] = {CALG_SHA1, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512};
    for (size_t i = 0; i < std::size(order); ++i) {
        if (order[i] == alg && kept[i] != nullptr && EVP_MD_up_ref(kept[i]) == 1)
            return ossl_ptr<EVP_MD>(kept[i]);
    }
    return ossl_ptr<EVP_MD>(EVP_MD_fetch(nullptr, name, nullptr));
}

// Signing contexts made ready once for a key and a digest (the library's look-ups of
// the signature method, the padding and the digest) and copied for each signature.
// Entries hold their key and digest, so an address seen again is the same object; a
// replaced key file loads as a new key object and gets a new entry. At most
// k_max_sign_contexts entries, the least used go first.
constexpr size_t k_max_sign_contexts = 16;

class sign_contexts {
  public:
    // A fresh context for one signature, or null when the library refuses the key.
    ossl_ptr<EVP_PKEY_CTX> make(EVP_PKEY* key, EVP_MD* md) {
        ossl_ptr<EVP_PKEY_CTX> copy;
        if (ready_.find({key, md},
                        [&](const prepared& p) { copy.reset(EVP_PKEY_CTX_dup(p.ready.get())); }))
            return copy;
        prepared fresh{share(key), ossl_ptr<EVP_MD>(), ready_context(key, md)};
        if (!fresh.key || !fresh.ready) return nullptr;
        if (md != nullptr) {
            if (EVP_MD_up_ref(md) != 1) return nullptr;
            fresh.md.reset(md);
        }
        copy.reset(EVP_PKEY_CTX_dup(fresh.ready.get()));
        ready_.keep({key, md}, std::move(fresh));
        return copy;
    }

  private:
    // PKCS#1 v1.5; with a digest the input is wrapped in its DigestInfo, without one
    // (CRYPT_NOHASHOID) it is padded as it stands.
    static ossl_ptr<EVP_PKEY_CTX> ready_context(EVP_PKEY* key, const EVP_MD* md) {
        ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1))
            return nullptr;
        return ctx;
    }

    // The entry holds its key and digest, which keeps their addresses its own.
    struct prepared {
        ossl_ptr<EVP_PKEY> key;
        ossl_ptr<EVP_MD> md;  // null: no DigestInfo
        ossl_ptr<EVP_PKEY_CTX> ready;
    };
    bounded_cache<std::pair<const EVP_PKEY*, const EVP_MD*>, prepared> ready_{k_max_sign_contexts};
};

sign_contexts& signing_contexts() {
    static auto* contexts = new sign_contexts;  // used until exit
    return *contexts;
}

// Finishes the hash once; later reads and signatures use the same value.
bool finish(hash_object& h) {
    if (h.finished) return true;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(h.ctx.get(), buf, &len) != 1) return false;
    h.value.assign(buf, buf + len);
    h.finished = true;
    return true;
}

}  // namespace
}  // namespace velmora::capi

using namespace velmora::capi;

BOOL CryptCreateHash(HCRYPTPROV hp, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* out) {
    return guarded([&]() -> BOOL {
        auto p = provider_handles().find(hp);
        if (!p) return fail_with(NTE_BAD_UID);
        if (!out) return fail_with(ERROR_INVALID_PARAMETER);
        *out = 0;
        const char* name = digest_name(alg);
        if (!name) return fail_with(NTE_BAD_ALGID);
        if (key) return fail_with(NTE_BAD_KEY);
        if (flags) return fail_with(NTE_BAD_FLAGS);
        auto h = std::make_shared<hash_object>();
        h->alg = alg;
        h->md = fetch_digest(alg, name);
        h->ctx.reset(EVP_MD_CTX_new());
        if (!h->md || !h->ctx || EVP_DigestInit_ex(h->ctx.get(), h->md.get(), nullptr) != 1) {
            VELMORA_DRAIN_OPENSSL_ERRORS();
            return fail_with(NTE_FAIL);
        }
        h->provider = p;
        *out = hash_handles().add(std::move(h));
        return TRUE;
    });
}

BOOL CryptHashData(HCRYPTHASH hh, const BYTE* data, DWORD len, DWORD flags) {
    return guarded([&]() -> BOOL {
        auto h = hash_handles().find(hh);
        if (!h) return fail_with(NTE_BAD_HASH);
        if (flags) return fail_with(NTE_BAD_FLAGS);
        if (!data && len) return fail_with(ERROR_INVALID_PARAMETER);
        std::lock_guard guard(h->mu);
        if (h->finished) return fail_with(NTE_BAD_HASH_STATE);
        if (len && EVP_DigestUpdate(h->ctx.get(), data, len) != 1) {
            VELMORA_DRAIN_OPENSSL_ERRORS();
            return fail_with(NTE_FAIL);
        }
        return TRUE;
    });
}

BOOL CryptGetHashParam(HCRYPTHASH hh, DWORD param, BYTE* data, DWORD* size, DWORD flags) {
    return guarded([&]() -> BOOL {
        auto h = hash_handles().find(hh);
        if (!h) return fail_with(NTE_BAD_HASH);
        if (!size) return fail_with(ERROR_INVALID_PARAMETER);
        if (flags) return fail_with(NTE_BAD_FLAGS);
        std::lock_guard guard(h->mu);
        switch (param) {
            case HP_ALGID: {
                DWORD v = h->alg;
                return copy_out(&v, sizeof v, data, size);
            }
            case HP_HASHSIZE: {
                DWORD v = static_cast<DWORD>(EVP_MD_get_size(h->md.get()));
                return copy_out(&v, sizeof v, data, size);
            }
            case HP_HASHVAL: {
                DWORD needed = static_cast<DWORD>(EVP_MD_get_size(h->md.get()));
                if (!data) {  // a size query leaves the hash open
                    *size = needed;
                    return TRUE;
                }
                if (*size < needed) {
                    *size = needed;
                    return fail_with(ERROR_MORE_DATA);
                }
                if (!finish(*h)) return fail_with(NTE_FAIL);
                return copy_out(h->value.data(), needed, data, size);
            }
            default:
                return fail_with(NTE_BAD_TYPE);
        }
    });
}

BOOL CryptSignHashW(HCRYPTHASH hh, DWORD spec, LPCWSTR /*description*/, DWORD flags, BYTE* sig,
                    DWORD* sig_len) {
    return guarded([&]() -> BOOL {
        auto h = hash_handles().find(hh);
        if (!h) return fail_with(NTE_BAD_HASH);
        if (!sig_len) return fail_with(ERROR_INVALID_PARAMETER);
        if (flags & ~CRYPT_NOHASHOID) return fail_with(NTE_BAD_FLAGS);
        if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return fail_with(NTE_BAD_ALGID);
        const auto& p = h->provider;
        if (p->verify_context) return fail_with(NTE_NO_KEY);
        ossl_ptr<EVP_PKEY> key;
        if (DWORD code = load_container_key(p->provider, p->container, spec, key))
            return fail_with(code == NTE_BAD_KEYSET ? NTE_NO_KEY : code);
        DWORD needed = static_cast<DWORD>(EVP_PKEY_get_size(key.get()));
        if (!sig) {
            *sig_len = needed;
            return TRUE;
        }
        if (*sig_len < needed) {
            *sig_len = needed;
            return fail_with(ERROR_MORE_DATA);
        }
        std::lock_guard guard(h->mu);
        if (!finish(*h)) return fail_with(NTE_FAIL);
        ossl_ptr<EVP_PKEY_CTX> ctx =
            signing_contexts().make(key.get(), (flags & CRYPT_NOHASHOID) ? nullptr : h->md.get());
        size_t out_len = needed;
        bool ok =
            ctx && EVP_PKEY_sign(ctx.get(), sig, &out_len, h->value.data(), h->value.size()) == 1;
        if (!ok) {
            VELMORA_DRAIN_OPENSSL_ERRORS();
            return fail_with(NTE_FAIL);
        }
        // CryptoAPI hands signatures out little-endian: the PKCS#1 octet string reversed.
        reverse_bytes(sig, out_len);
        *sig_len = static_cast<DWORD>(out_len);
        return TRUE;
    });
}

BOOL CryptDestroyHash(HCRYPTHASH hh) {
    if (!hash_handles().remove(hh)) return fail_with(NTE_BAD_HASH);
    return TRUE;
}
