// The saved form is mbed TLS's own session serialisation, so nothing of the session
// structure's layout is copied by hand.
#include "platform/server/tls_session_cache.h"

#include <mbedtls/platform_util.h>

#include <cstring>

namespace velmora::server {

// A max_entries of 0 becomes 1, so the eviction loop in store always has an entry to drop before
// it inserts.
tls_session_cache::tls_session_cache(size_t max_entries, std::chrono::seconds lifetime)
    : max_entries_(max_entries > 0 ? max_entries : 1), lifetime_(lifetime) {}

size_t tls_session_cache::size() const {
    std::lock_guard lock(mutex_);
    return by_id_.size();
}

bool tls_session_cache::find(const std::string& id, secure_bytes& saved) {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    // Expiry is checked only here: a stale entry is removed when it is looked up, and otherwise
    // stays until it is evicted. A lifetime of 0 expires any entry once the clock has moved past
    // the moment it was stored.
    if (clock::now() - it->second->stored > lifetime_) {
        order_.erase(it->second);
        by_id_.erase(it);
        return false;
    }
    // The bytes are copied under the lock, so the caller keeps its own copy after unlocking.
    saved = it->second->saved;
    return true;
}

void tls_session_cache::store(std::string id, secure_bytes saved) {
    std::lock_guard lock(mutex_);
    // Storing an id again drops its old entry, so it moves to the front and is not counted twice.
    // For example, with 3 entries and ids 1,2,3,2,4, id 2 moves to the front and id 4 then evicts
    // id 1.
    if (auto it = by_id_.find(id); it != by_id_.end()) {
        order_.erase(it->second);
        by_id_.erase(it);
    }
    while (by_id_.size() >= max_entries_) {
        by_id_.erase(order_.back().id);
        order_.pop_back();
    }
    // The entry copies id before the map key takes it by move.
    order_.push_front(entry{id, std::move(saved), clock::now()});
    by_id_.emplace(std::move(id), order_.begin());
}

int tls_session_cache::get(void* cache, mbedtls_ssl_session* session) {
    // Any nonzero return tells mbed TLS that no session was found.
    if (!cache || !session || session->id_len == 0 || session->id_len > sizeof session->id)
        return 1;
    std::string id(reinterpret_cast<const char*>(session->id), session->id_len);
    secure_bytes saved;
    if (!static_cast<tls_session_cache*>(cache)->find(id, saved)) return 1;

    mbedtls_ssl_session found;
    mbedtls_ssl_session_init(&found);
    // The handshake compares the cipher suite and compression with what it negotiated.
    bool usable = mbedtls_ssl_session_load(&found, saved.data(), saved.size()) == 0 &&
                  found.id_len == session->id_len &&
                  std::memcmp(found.id, session->id, found.id_len) == 0;
    if (!usable) {
        mbedtls_ssl_session_free(&found);
        return 1;
    }
    // The handshake's session takes over what `found` owns; the master secret in this
    // frame goes.
    mbedtls_ssl_session_free(session);
    *session = found;
    // found is wiped, not freed: session now owns its pointers, so freeing found would free them.
    mbedtls_platform_zeroize(&found, sizeof found);
    return 0;
}

int tls_session_cache::set(void* cache, const mbedtls_ssl_session* session) {
    if (!cache || !session || session->id_len == 0 || session->id_len > sizeof session->id)
        return 1;
    // The first call, with no buffer, only reports the size that is needed.
    size_t needed = 0;
    if (mbedtls_ssl_session_save(session, nullptr, 0, &needed) !=
            MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL ||
        needed == 0)
        return 1;
    secure_bytes saved(needed);
    size_t written = 0;
    if (mbedtls_ssl_session_save(session, saved.data(), saved.size(), &written) != 0) return 1;
    saved.resize(written);
    static_cast<tls_session_cache*>(cache)->store(
        std::string(reinterpret_cast<const char*>(session->id), session->id_len), std::move(saved));
    return 0;
}

}  // namespace velmora::server
