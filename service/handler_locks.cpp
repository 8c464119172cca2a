// The handler locks are heap objects that are never freed: a worker may still hold one
// inside a long USB-key operation while the process exits, and a destroyed mutex under
// a live owner is undefined behaviour.
#include "service/handler_locks.h"

#include <array>

namespace velmora {

boost::recursive_mutex& crypto_lock() {
    static auto* m = new boost::recursive_mutex;
    return *m;
}

boost::recursive_mutex& skf_lock() {
    static auto* m = new boost::recursive_mutex;
    return *m;
}

namespace {
// Made before main: every thread the service starts finds them made, and no request
// waits while one is made.
[[maybe_unused]] const bool k_locks_made = (crypto_lock(), skf_lock(), true);

// Counts, not flags: the locks are recursive and a thread may note one twice.
thread_local std::array<int, 3> t_held_locks{};
thread_local route_locks t_current_route;

route_lock lock_of(const boost::recursive_mutex& mutex) {
    if (&mutex == &crypto_lock()) return route_lock::crypto;
    if (&mutex == &skf_lock()) return route_lock::skf;
    return route_lock::none;
}

}  // namespace

boost::recursive_mutex* mutex_of(route_lock lock) {
    switch (lock) {
        case route_lock::crypto:
            return &crypto_lock();
        case route_lock::skf:
            return &skf_lock();
        case route_lock::none:
            break;
    }
    return nullptr;
}

bool route_lock_held(held_lock which) { return t_held_locks[static_cast<size_t>(which)] > 0; }

held_lock_note::held_lock_note(held_lock which) : which_(which) {
    ++t_held_locks[static_cast<size_t>(which_)];
}

held_lock_note::~held_lock_note() { --t_held_locks[static_cast<size_t>(which_)]; }

namespace {
void note(route_lock lock, int step) {
    if (lock == route_lock::crypto) t_held_locks[static_cast<size_t>(held_lock::crypto)] += step;
    if (lock == route_lock::skf) t_held_locks[static_cast<size_t>(held_lock::skf)] += step;
}
}  // namespace

scoped_handler_lock::scoped_handler_lock(route_lock lock) : mutex_(mutex_of(lock)), lock_(lock) {
    if (mutex_) mutex_->lock();
    note(lock_, 1);
}

scoped_handler_lock::scoped_handler_lock(boost::recursive_mutex& mutex)
    : mutex_(&mutex), lock_(lock_of(mutex)) {
    mutex_->lock();
    note(lock_, 1);
}

scoped_handler_lock::~scoped_handler_lock() {
    note(lock_, -1);
    if (mutex_) mutex_->unlock();
}

route_locks current_route_locks() { return t_current_route; }

route_lock_holder::route_lock_holder(route_locks row)
    : lock_(row.handler), previous_(t_current_route) {
    t_current_route = row;
}

route_lock_holder::~route_lock_holder() { t_current_route = previous_; }

}  // namespace velmora
