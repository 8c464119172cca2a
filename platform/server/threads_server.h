// The threaded server: one acceptor and as many door threads as event threads, which
// accept each connection and serve it through its handshake and first request; a few
// event threads (the caller of run_alone and up to three more, by the number of cores)
// that share the reactor of the connections after that; and a pool of at most
// `max_threads` worker threads, with threads beside them for work that waits for a
// program or a person (worker_pool::k_waiting). Each readable event of a connection
// becomes one call of thread_on_read on a door or event thread, which reads without
// waiting: a handshake or a request that has not fully arrived goes back to the event
// loop, and so does a reply the peer has not read yet, so a connection waiting for its
// peer holds no thread. A callback that meets work that may wait or take long hands
// the connection to a worker (conn_stream::hand_to_worker) and is called again there.
// A connection with more requests waiting gets a bounded turn (in requests, bytes read
// and bytes written), then waits behind the others that are ready, and one whose
// replies are not being read is not read either until they drain. A handshake and a
// request must each be whole within the read time-out from their start, and an idle
// connection waits as long; then thread_on_timeout runs (on a worker). One server
// object per process: building a second one is fatal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/server/config_tables.h"
#include "platform/server/conn_stream.h"
#include "platform/server/server_limits.h"

namespace velmora::server {

class threads_server {
  public:
    threads_server();
    virtual ~threads_server();
    threads_server(const threads_server&) = delete;
    threads_server& operator=(const threads_server&) = delete;

    // The configuration tables, applied when run_alone starts (each may be null).
    void set_cfg_int(const int_config_row* table) { cfg_int_ = table; }
    void set_cfg_int64(const int64_config_row* table) { cfg_int64_ = table; }
    void set_cfg_str(const str_config_row* table) { cfg_str_ = table; }
    void set_cfg_bool(const bool_config_row* table) { cfg_bool_ = table; }

    // Applies the tables, raises the soft open-file limit to the hard one, calls
    // proc_on_init, listens on `address` ("ip:port"; port 0 takes a free one) and
    // serves on the calling thread. The port in use is written to the descriptor named
    // by VELMORA_READY_FD, when set, once the server accepts. Returns false at once
    // when the start fails (proc_on_init called fail_start, or the address cannot be
    // bound; start_error() says why), true when the server ends after serving (the
    // ioctl_idle_limit / ioctl_use_limit settings); proc_on_exit runs in both cases.
    // `path`, `count` and `threads` are accepted for the framework's signature and not
    // used (there is no configuration file).
    bool run_alone(const char* address, const char* path = nullptr, unsigned count = 1,
                   int threads = 1);

    const server_limits& limits() const { return limits_; }
    // Why run_alone could not start; empty otherwise.
    const std::string& start_error() const { return start_error_; }
    // The largest request body accepted (413 beyond it); 0 keeps the default limit.
    void set_body_limit(uint64_t bytes) { body_limit_ = bytes; }
    // The longest request line accepted (414 beyond it); 0 keeps the default limit.
    void set_request_line_limit(uint32_t bytes) { request_line_limit_ = bytes; }

  protected:
    virtual void proc_pre_jail() {}
    virtual void proc_on_init() {}
    virtual void proc_on_exit() {}
    // Data arrived: true keeps the connection for its next request.
    virtual bool thread_on_read(conn_stream* stream) = 0;
    virtual bool keep_read(conn_stream*) { return true; }
    // A connection was accepted: true goes on with it.
    virtual bool thread_on_accept(conn_stream*) { return true; }
    virtual bool thread_on_handshake(conn_stream*) { return true; }
    // No data within the read time-out: true waits again, false closes.
    virtual bool thread_on_timeout(conn_stream*) { return false; }
    // The connection is being closed.
    virtual void thread_on_close(conn_stream*) {}
    // A request handed to a worker (conn_stream::hand_to_worker) cannot be queued: its
    // lane holds as many waiting requests as it may, or no worker thread can run it.
    // The callback answers the request kept for the worker with `status` (503); the
    // connection is closed after it.
    virtual void thread_on_refuse(conn_stream*, int /*status*/) {}
    // Tests: true makes the move of this connection from the door to the event threads
    // fail, as a failed hand-over of its descriptor would.
    virtual bool fail_door_move(const conn_stream&) { return false; }
    virtual void thread_on_init() {}
    virtual void thread_on_exit() {}
    virtual bool proc_exit_timer(size_t /*clients*/, size_t /*threads*/) { return true; }
    // From proc_on_init: the server cannot serve (for example its key does not load);
    // run_alone returns false with `reason` instead of listening.
    void fail_start(const std::string& reason);

  private:
    struct impl;
    friend struct impl;

    const int_config_row* cfg_int_ = nullptr;
    const int64_config_row* cfg_int64_ = nullptr;
    const str_config_row* cfg_str_ = nullptr;
    const bool_config_row* cfg_bool_ = nullptr;
    server_limits limits_;
    uint64_t body_limit_ = 0;
    uint32_t request_line_limit_ = 0;
    std::string start_error_;
    impl* impl_ = nullptr;
};

}  // namespace velmora::server
