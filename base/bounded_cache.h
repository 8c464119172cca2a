// A small cache of fixed capacity shared by threads: the tree's one form of "keep the
// last few expensive results" (opened certificate files, decoded keys, prepared
// signing contexts). Entries are found by an equality the owner chooses (a
// constant-time comparison for secrets), the least recently used entry makes room
// for a new one, and every access holds the cache's own lock. Capacities are small
// (tens of entries), so a linear search is the cheapest look-up.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

template <class Key, class Value, class KeyEqual = std::equal_to<Key>>
class bounded_cache {
  public:
    /// A cache that holds at most `capacity` entries (at least one).
    explicit bounded_cache(std::size_t capacity, KeyEqual equal = KeyEqual())
        : capacity_(capacity ? capacity : 1), equal_(std::move(equal)) {}

    bounded_cache(const bounded_cache&) = delete;
    bounded_cache& operator=(const bounded_cache&) = delete;

    /// Calls `use(value)` for the entry of `key` while the lock is held (to copy or
    /// share what the caller needs; `use` must not call back into the cache) and marks
    /// it used. `use` may answer false to treat the entry as stale: it is dropped and
    /// find answers false. Without an entry, false and `use` is not called.
    template <class Use>
    bool find(const Key& key, Use&& use) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (!equal_(it->key, key)) continue;
            if constexpr (std::is_same_v<decltype(use(it->value)), bool>) {
                if (!use(it->value)) {
                    entries_.erase(it);
                    return false;
                }
            } else {
                use(it->value);
            }
            it->used = ++clock_;
            return true;
        }
        return false;
    }

    /// Keeps `value` for `key`: it replaces the entry of an equal key, else takes a
    /// free place, else the place of the least recently used entry.
    void keep(Key key, Value value) {
        std::lock_guard<std::mutex> hold(mutex_);
        const uint64_t now = ++clock_;
        for (entry& e : entries_) {
            if (equal_(e.key, key)) {
                e.value = std::move(value);
                e.used = now;
                return;
            }
        }
        entry fresh{std::move(key), std::move(value), now};
        if (entries_.size() < capacity_) {
            entries_.push_back(std::move(fresh));
            return;
        }
        *std::min_element(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) {
            return a.used < b.used;
        }) = std::move(fresh);
    }

    /// The number of entries held now.
    std::size_t size() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return entries_.size();
    }

  private:
    struct entry {
        Key key;
        Value value;
        uint64_t used;
    };
    const std::size_t capacity_;
    KeyEqual equal_;
    mutable std::mutex mutex_;
    std::vector<entry> entries_;
    uint64_t clock_ = 0;
};

}  // namespace velmora
