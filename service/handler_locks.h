// The two handler locks of the HTTPS API: `crypto_lock` for the /crypto handlers that
// use the certificate list, the current certificate or keys, `skf_lock` for the /skf
// handlers that work on USB keys. Both are process-wide recursive mutexes, made before
// main runs and never destroyed (worker threads may hold them while the process ends).
// A handler takes its lock after its parameter checks with a scoped_handler_lock, which
// releases it on every way out.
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

}  // namespace velmora
