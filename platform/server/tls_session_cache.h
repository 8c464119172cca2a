// Server-side TLS session cache for resumption by session id: a hash table bounded in
// entries, the oldest entry making room for a new one, each entry valid for a time.
// Lookups and insertions cost the same however full it is, so many clients at once
// resume their sessions instead of each paying a full handshake. Sessions are kept
// serialised in wiped memory (they hold the master secret). Thread-safe.
#pragma once

#include <mbedtls/ssl.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/secure_buffer.h"

namespace velmora::server {

class tls_session_cache {
  public:
    using clock = std::chrono::steady_clock;

    tls_session_cache(size_t max_entries, std::chrono::seconds lifetime);
    tls_session_cache(const tls_session_cache&) = delete;
    tls_session_cache& operator=(const tls_session_cache&) = delete;

    // The callbacks mbed TLS calls with this cache as its context (0 = found / stored).
    static int get(void* cache, mbedtls_ssl_session* session);
    static int set(void* cache, const mbedtls_ssl_session* session);

    size_t size() const;

  private:
    struct entry {
        std::string id;
        secure_bytes saved;
        clock::time_point stored;
    };
    bool find(const std::string& id, secure_bytes& saved);
    void store(std::string id, secure_bytes saved);

    const size_t max_entries_;
    const std::chrono::seconds lifetime_;
    mutable std::mutex mutex_;
    std::list<entry> order_;  // newest first
    std::unordered_map<std::string, std::list<entry>::iterator> by_id_;
};

}  // namespace velmora::server
