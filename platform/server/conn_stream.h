// One accepted connection as the callbacks see it: reads and writes, the program's
// servlet of the connection, an I/O hook through which all data passes
// once installed (the TLS layer), and the read buffer kept across the requests of the
// connection (wiped when it is released: it holds the requests as they arrived).
//
// A stream runs in one of two modes. Standalone (the default, used by tests over a
// socket pair), reads and writes block, each wait bounded by the time-out. Under the
// server's event loop (set_event_mode), the socket is non-blocking: a read that finds
// no data reports k_would_block and marks the stream, so the callback returns and the
// connection waits in the event loop, not on a worker; writes are queued and sent by
// the loop as the peer reads them.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/secure_buffer.h"

namespace velmora::server {

using read_buffer = boost::beast::basic_flat_buffer<wiping_allocator<char>>;

class conn_stream;
class servlet;

// Read and write result: no data now (event mode); wait for the next readable event.
inline constexpr long k_would_block = -2;

// Replaces the raw socket I/O of a stream (for example with TLS). Reads and writes
// return the byte count, 0 for end of stream (read only), k_would_block, or -1 on
// failure or time-out.
class stream_hook {
  public:
    virtual ~stream_hook() = default;
    // Called by conn_stream::setup_hook; false refuses the installation.
    virtual bool open(conn_stream& stream) = 0;
    virtual long read(void* buf, size_t len) = 0;
    virtual long write(const void* buf, size_t len) = 0;
    // Bytes already received and decoded but not yet read.
    virtual bool has_pending() const { return false; }
};

class conn_stream {
  public:
    // Borrows `fd` (the caller closes it); `timeout_seconds` bounds each wait.
    conn_stream(int fd, int timeout_seconds, std::string peer);
    ~conn_stream();
    conn_stream(const conn_stream&) = delete;
    conn_stream& operator=(const conn_stream&) = delete;

    // The program's servlet of the connection, owned by the stream (destroyed with it,
    // before anything else of it); set destroys any earlier one.
    void set_ctx(std::unique_ptr<servlet> ctx);
    servlet* get_ctx() const { return ctx_.get(); }

    // The installed hook, or null.
    stream_hook* get_hook() const { return hook_.get(); }
    // Installs `hook`, which the stream owns from then on; `hook` then holds the hook
    // that was there before (null when none), which the caller destroys. False when
    // the hook refuses to open: nothing changes, and `hook` still holds it.
    bool setup_hook(std::unique_ptr<stream_hook>& hook);
    // Destroys the hook (a TLS hook queues its close alert first).
    void drop_hook() { hook_.reset(); }

    // Through the hook when installed, else on the socket. See stream_hook for results.
    long read(void* buf, size_t len);
    long write(const void* buf, size_t len);
    // Writes all bytes; false on any failure.
    bool write_all(const void* buf, size_t len);

    // Raw socket I/O, for hooks: blocking with the time-out, or in event mode a
    // non-blocking read and a queued write. Reads take what the socket has (up to a
    // TLS record's worth) and keep the rest for the next read.
    long sock_read(void* buf, size_t len);
    long sock_write(const void* buf, size_t len);

    // Unread bytes: received and not yet read, in the buffer or inside the hook.
    bool has_pending() const;

    // Event mode: the socket must be non-blocking; see the header comment.
    void set_event_mode() { event_mode_ = true; }
    bool event_mode() const { return event_mode_; }
    // Whether a read since clear_would_block found no data.
    bool would_block() const { return would_block_; }
    // Event mode: bytes the socket may still give before reads report k_would_block
    // as if none had come, so that one connection's turn is bounded by what it reads
    // (the server sets it for each turn); unlimited until set.
    void set_read_budget(uint64_t bytes) { read_budget_ = bytes; }
    void clear_would_block() { would_block_ = false; }
    // Whether a callback left a handshake or a request half read (the whole of it must
    // arrive before its deadline); set by the servlet and the TLS layer.
    void set_in_progress(bool on) { in_progress_ = on; }
    bool in_progress() const { return in_progress_; }

    // Whether the current callback runs on an event thread, which serves only what is
    // quick (a pre-flight, a small computation); a callback that meets anything else
    // there calls hand_to_worker, returns true having consumed nothing it cannot
    // resume from, and is called again on a worker. Work in one `lane` above 0 runs one
    // request at a time, in order (for requests that take the same lock); lane 0 is
    // any worker.
    void set_on_event_thread(bool on) { on_event_thread_ = on; }
    bool on_event_thread() const { return on_event_thread_; }
    void hand_to_worker(int lane = 0) { worker_lane_ = lane; }
    // The lane the last callback asked for, or -1 for none; clears the request.
    int take_worker_request() { return std::exchange(worker_lane_, -1); }

    // The peer said its last request was its last and sent nothing after it: once the
    // reply is out the connection can close at once, with no lingering for input.
    void set_quiet_close(bool on) { quiet_close_ = on; }
    bool quiet_close() const { return quiet_close_; }

    // Queued output (event mode).
    bool has_output() const { return out_off_ < out_.size(); }
    size_t output_size() const { return out_.size() - out_off_; }
    // Bytes queued since the stream began (event mode), sent or not.
    uint64_t bytes_queued() const { return queued_total_; }
    // Sends queued output without blocking: true when nothing is left, false when the
    // peer is not reading (wait for writable) or the connection failed (see failed()).
    bool flush();
    bool failed() const { return failed_; }
    // The descriptor is gone (closed by the server): the stream fails from now on and
    // never uses the number again, which another connection may have by then.
    void lose_descriptor() {
        failed_ = true;
        fd_ = -1;
    }
    // Whether the peer has ended its side of the connection (end of stream) or reset
    // it, as the socket says now, whatever input is still unread; never waits.
    bool peer_closed() const;

    int fd() const { return fd_; }
    int timeout() const { return timeout_; }
    const std::string& peer() const { return peer_; }
    read_buffer& buffer() { return buffer_; }

  private:
    bool flush_blocking(size_t keep);

    int fd_;
    int timeout_;
    std::string peer_;
    bool event_mode_ = false;
    bool would_block_ = false;
    bool in_progress_ = false;
    bool failed_ = false;
    bool quiet_close_ = false;
    bool on_event_thread_ = false;
    int worker_lane_ = -1;
    uint64_t read_budget_ = UINT64_MAX;
    // Declared before the hook: a hook's last words (TLS close alert) go into it.
    std::string out_;
    size_t out_off_ = 0;
    uint64_t queued_total_ = 0;
    std::unique_ptr<stream_hook> hook_;
    std::string in_;  // received beyond what a read asked for
    size_t in_off_ = 0;
    read_buffer buffer_;
    // Last: the servlet goes first, while what it reads from is still there.
    std::unique_ptr<servlet> ctx_;
};

}  // namespace velmora::server
