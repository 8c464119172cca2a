// The handler locks of the HTTPS API: `crypto_lock` for the /crypto handlers that
// use the certificate list, the current certificate or keys, `skf_lock` for the /skf
// handlers that work on USB keys. Both are process-wide recursive mutexes, made before
// main runs and never destroyed (worker threads may hold them while the process ends).
// The route table is the one place that says which locks a route holds, and the
// dispatcher applies it: after the row's parameter checks it takes the row's handler
// lock with a route_lock_holder, which also records the row for the thread, so that
// skf_route_scope can refuse device_list_lock to a route whose row does not name it.
// A row also says when device_list_lock is taken below the service, by the certificate
// list and the key operations (keys/) while a route's work reaches a USB key: keys/
// takes it itself, and route_locks_test holds the row to what the route does.
// Each holder notes, per thread, which route locks it holds; route_lock_held reads the
// notes (what a probe handler in a test looks at).
#pragma once

#include <boost/thread/recursive_mutex.hpp>

namespace velmora {

// Which handler lock a route takes (the route table names it per route).
enum class route_lock { none, crypto, skf };

boost::recursive_mutex& crypto_lock();
boost::recursive_mutex& skf_lock();

// The mutex of `lock`, or null for route_lock::none.
boost::recursive_mutex* mutex_of(route_lock lock);

// Where a route holds device_list_lock, always after its handler lock.
enum class device_lock {
    none,   // never
    scope,  // the handler reaches the device layer through skf_route_scope, which takes
            // the lock and holds it to the end of the handler
    keys,   // the certificate list and the key operations (keys/) take it themselves
            // while the work reaches a USB key: listing the keys' certificates, signing
            // or opening an envelope with a USB-key certificate, and its PIN login
};

// The locks a route holds while its handler runs.
struct route_locks {
    route_lock handler = route_lock::none;  // taken by the dispatcher before the handler
    device_lock device_list = device_lock::none;
};

// A lock whose holding is noted per thread.
enum class held_lock { crypto, skf, device_list };

// Whether this thread holds `which` through one of the holders here or an
// skf_route_scope (a lock taken directly on the mutex is not noted).
bool route_lock_held(held_lock which);

// Notes for its lifetime that this thread holds `which` (the holders use it).
class held_lock_note {
  public:
    explicit held_lock_note(held_lock which);
    ~held_lock_note();
    held_lock_note(const held_lock_note&) = delete;
    held_lock_note& operator=(const held_lock_note&) = delete;

  private:
    held_lock which_;
};

// Holds a handler lock for its lifetime (nothing for route_lock::none).
class scoped_handler_lock {
  public:
    explicit scoped_handler_lock(route_lock lock);
    explicit scoped_handler_lock(boost::recursive_mutex& mutex);
    ~scoped_handler_lock();
    scoped_handler_lock(const scoped_handler_lock&) = delete;
    scoped_handler_lock& operator=(const scoped_handler_lock&) = delete;

  private:
    boost::recursive_mutex* mutex_;
    route_lock lock_;
};

// The locks of the route being served on this thread (none outside a route).
route_locks current_route_locks();

// The dispatcher's hold on a row's locks around its handler: takes the handler lock
// and records the row's locks as the current route's, both for its lifetime (released
// on every way out, an exception included). Tests that call a handler directly may
// make one too.
class route_lock_holder {
  public:
    explicit route_lock_holder(route_locks row);
    ~route_lock_holder();
    route_lock_holder(const route_lock_holder&) = delete;
    route_lock_holder& operator=(const route_lock_holder&) = delete;

  private:
    scoped_handler_lock lock_;
    route_locks previous_;
};

}  // namespace velmora
