// The objects behind provider, hash and key handles, and the table that maps
// handle numbers to them. Internal to the service-provider layer.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capi/capi_types.h"
#include "gmext/ossl_ptr.h"
#include "platform/capi/provider_registry.h"
#include "base/secure_buffer.h"
#include "base/winerror.h"
#include "gmext/openssl_errors.h"

namespace velmora::capi {

struct provider_object {
    provider_info provider;
    std::string container;  // UTF-8; empty for a verify context
    bool verify_context = false;
    std::atomic<long> refs{1};
};

struct hash_object {
    std::mutex mu;
    ALG_ID alg = 0;
    ossl_ptr<EVP_MD> md;
    ossl_ptr<EVP_MD_CTX> ctx;
    bool finished = false;
    std::vector<uint8_t> value;  // set once finished
    std::shared_ptr<provider_object> provider;
};

struct key_object {
    std::mutex mu;
    ALG_ID alg = 0;
    DWORD key_spec = 0;       // RSA keys of a container
    ossl_ptr<EVP_PKEY> rsa;   // RSA keys
    secure_bytes session;     // session keys
    std::vector<uint8_t> iv;  // the IV set last (block ciphers)
    DWORD mode = CRYPT_MODE_CBC;
    ossl_ptr<EVP_CIPHER_CTX> state;  // running cipher between non-final calls
    std::shared_ptr<provider_object> provider;
};

// A handle number never handed out before in this process, of whatever kind.
uintptr_t next_handle_id();

// Maps handle numbers to objects. Numbers are never reused within a process, so a
// stale handle finds nothing.
template <typename T>
class handle_table {
  public:
    uintptr_t add(std::shared_ptr<T> obj) {
        std::lock_guard guard(mu_);
        uintptr_t id = next_handle_id();
        objects_.emplace(id, std::move(obj));
        return id;
    }
    std::shared_ptr<T> find(uintptr_t id) {
        std::lock_guard guard(mu_);
        auto it = objects_.find(id);
        return it == objects_.end() ? nullptr : it->second;
    }
    bool remove(uintptr_t id) {
        std::lock_guard guard(mu_);
        return objects_.erase(id) == 1;
    }

  private:
    std::mutex mu_;
    std::map<uintptr_t, std::shared_ptr<T>> objects_;
};

handle_table<provider_object>& provider_handles();
handle_table<hash_object>& hash_handles();
handle_table<key_object>& key_handles();

// Sets the last error and answers FALSE: the shape of every failing call.
BOOL fail_with(DWORD code);

// Runs the body of an exported call; nothing unwinds into the caller: an exception
// (only allocation can throw here) answers FALSE with NTE_NO_MEMORY.
template <typename F>
BOOL guarded(F&& f) {
    try {
        return f();
    } catch (...) {
        velmora::gmext::drain_openssl_errors(__func__);
        return fail_with(NTE_NO_MEMORY);
    }
}

// The CryptoAPI output rule: a null `data` asks for the size; a buffer shorter than
// `needed` gets ERROR_MORE_DATA with the size; otherwise the value is copied. `*size`
// holds `needed` afterwards in every case.
BOOL copy_out(const void* value, DWORD needed, BYTE* data, DWORD* size);

// Reverses a byte range in place (CryptoAPI's little-endian big numbers).
void reverse_bytes(uint8_t* p, size_t n);

}  // namespace velmora::capi
