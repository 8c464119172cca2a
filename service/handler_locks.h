// The two handler locks of the HTTPS API: `crypto_lock` for the /crypto handlers that
// use the certificate list, the current certificate or keys, `skf_lock` for the /skf
// handlers that work on USB keys. Both are process-wide recursive mutexes, made before
// main runs and never destroyed (worker threads may hold them while the process ends).
// The route table is the one place that says which lock a route takes: the servlet
// records the row's lock for the thread while the handler runs, and the handler takes
// it after its parameter checks with a scoped_route_lock, which releases it on every
// way out.
#pragma once

#include <boost/thread/recursive_mutex.hpp>

namespace velmora {

// Which lock a route's handler takes (the route table names it per route).
enum class route_lock { none, crypto, skf };

boost::recursive_mutex& crypto_lock();
boost::recursive_mutex& skf_lock();

// The mutex of `lock`, or null for route_lock::none.
boost::recursive_mutex* mutex_of(route_lock lock);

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
};

// The lock column of the route being served on this thread (none outside a route).
route_lock current_route_lock();

// Records `lock` as the current route's lock for its lifetime (the servlet sets it
// around each handler call; tests that call a handler directly may set it too).
class route_lock_scope {
  public:
    explicit route_lock_scope(route_lock lock);
    ~route_lock_scope();
    route_lock_scope(const route_lock_scope&) = delete;
    route_lock_scope& operator=(const route_lock_scope&) = delete;

  private:
    route_lock previous_;
};

// Holds the lock that the route table gives the current route, for its lifetime.
class scoped_route_lock : public scoped_handler_lock {
  public:
    scoped_route_lock() : scoped_handler_lock(current_route_lock()) {}
};

}  // namespace velmora
