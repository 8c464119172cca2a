// Socket I/O with poll() for the time-out: the worker thread blocks on one connection
// at a time, while waiting for the next request of an idle connection is left to the
// server's event loop (see threads_server.cpp).
#include "platform/server/conn_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace velmora::server {
namespace {

// Waits until `fd` is ready for `events`; false on time-out or error.
bool wait_ready(int fd, short events, int timeout_seconds) {
    pollfd p{fd, events, 0};
    int timeout_ms = timeout_seconds > 0 ? timeout_seconds * 1000 : -1;
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

conn_stream::conn_stream(int fd, int timeout_seconds, std::string peer)
    : fd_(fd), timeout_(timeout_seconds), peer_(std::move(peer)) {}

conn_stream::~conn_stream() = default;

stream_hook* conn_stream::setup_hook(stream_hook* hook) {
    if (!hook || !hook->open(*this)) return hook;
    stream_hook* previous = hook_.release();
    hook_.reset(hook);
    return previous;
}

long conn_stream::sock_read(void* buf, size_t len) {
    for (;;) {
        if (!wait_ready(fd_, POLLIN, timeout_)) return -1;
        ssize_t n = ::recv(fd_, buf, len, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
    }
}

long conn_stream::sock_write(const void* buf, size_t len) {
    for (;;) {
        if (!wait_ready(fd_, POLLOUT, timeout_)) return -1;
        ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
    }
}

long conn_stream::read(void* buf, size_t len) {
    return hook_ ? hook_->read(buf, len) : sock_read(buf, len);
}

long conn_stream::write(const void* buf, size_t len) {
    return hook_ ? hook_->write(buf, len) : sock_write(buf, len);
}

bool conn_stream::write_all(const void* buf, size_t len) {
    auto* p = static_cast<const char*>(buf);
    while (len > 0) {
        long n = write(p, len);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool conn_stream::has_pending() const {
    return buffer_.size() > 0 || (hook_ && hook_->has_pending());
}

}  // namespace velmora::server
