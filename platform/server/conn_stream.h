// One accepted connection as the callbacks see it: blocking reads and writes bounded
// by the read time-out, a context pointer for the program's per-connection object, an
// I/O hook through which all data passes once installed (the TLS layer), and the read
// buffer kept across the requests of the connection.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace velmora::server {

class conn_stream;

// Replaces the raw socket I/O of a stream (for example with TLS). Reads and writes
// return the byte count, 0 for end of stream (read only), or -1 on failure or time-out.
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

    // The program's per-connection object; set replaces any earlier one (the stream
    // never owns or frees it).
    void set_ctx(void* ctx) { ctx_ = ctx; }
    void* get_ctx() const { return ctx_; }

    // The installed hook, or null.
    stream_hook* get_hook() const { return hook_.get(); }
    // Installs `hook` (the stream owns it from then on) and returns the hook that was
    // there before (now owned by the caller; null when none). When the hook refuses to
    // open, nothing changes and `hook` itself is returned, still owned by the caller.
    stream_hook* setup_hook(stream_hook* hook);

    // Through the hook when installed, else on the socket. See stream_hook for results.
    long read(void* buf, size_t len);
    long write(const void* buf, size_t len);
    // Writes all bytes; false on any failure.
    bool write_all(const void* buf, size_t len);

    // Raw socket I/O with the time-out, for hooks.
    long sock_read(void* buf, size_t len);
    long sock_write(const void* buf, size_t len);

    // Unread request bytes in the buffer or inside the hook.
    bool has_pending() const;

    int fd() const { return fd_; }
    int timeout() const { return timeout_; }
    const std::string& peer() const { return peer_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

  private:
    int fd_;
    int timeout_;
    std::string peer_;
    void* ctx_ = nullptr;
    std::unique_ptr<stream_hook> hook_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace velmora::server
