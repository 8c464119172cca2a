// The handler locks are heap objects that are never freed: a worker may still hold one
// inside a long USB-key operation while the process exits, and a destroyed mutex under
// a live owner is undefined behaviour.
#include "service/handler_locks.h"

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
// Made before main, as the locks of the original shell were.
[[maybe_unused]] const bool k_locks_made = (crypto_lock(), skf_lock(), true);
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

scoped_handler_lock::scoped_handler_lock(route_lock lock) : mutex_(mutex_of(lock)) {
    if (mutex_) mutex_->lock();
}

scoped_handler_lock::scoped_handler_lock(boost::recursive_mutex& mutex) : mutex_(&mutex) {
    mutex_->lock();
}

scoped_handler_lock::~scoped_handler_lock() {
    if (mutex_) mutex_->unlock();
}

namespace {
thread_local route_lock t_current_route_lock = route_lock::none;
}  // namespace

route_lock current_route_lock() { return t_current_route_lock; }

route_lock_scope::route_lock_scope(route_lock lock) : previous_(t_current_route_lock) {
    t_current_route_lock = lock;
}

route_lock_scope::~route_lock_scope() { t_current_route_lock = previous_; }

}  // namespace velmora
