// Socket I/O of a connection. Standalone, poll() bounds each wait by the time-out. In
// event mode nothing waits for the peer: reads report k_would_block, writes go to a
// queue that the event loop drains as the socket becomes writable. Only a reply larger
// than k_queue_limit is pushed out from the worker while it writes (waiting at most the
// time-out per step), so queued output per connection stays bounded.
#include "platform/server/conn_stream.h"

#include "platform/server/servlet.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::server {
namespace {

constexpr size_t k_queue_limit = 256 * 1024;
// One TLS record with its header and the largest expansion mbed TLS allows.
constexpr size_t k_read_ahead = 16384 + 2048 + 5;
constexpr size_t k_queue_low = 64 * 1024;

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

void conn_stream::set_ctx(std::unique_ptr<servlet> ctx) { ctx_ = std::move(ctx); }

bool conn_stream::setup_hook(std::unique_ptr<stream_hook>& hook) {
    if (!hook || !hook->open(*this)) return false;
    std::swap(hook_, hook);
    return true;
}

long conn_stream::sock_read(void* buf, size_t len) {
    if (failed_) return -1;
    if (len == 0) return 0;
    if (in_off_ < in_.size()) {
        size_t n = std::min(len, in_.size() - in_off_);
        std::memcpy(buf, in_.data() + in_off_, n);
        in_off_ += n;
        if (in_off_ == in_.size()) {
            std::string().swap(in_);  // an idle connection keeps no buffer
            in_off_ = 0;
        }
        return static_cast<long>(n);
    }
    // The TLS layer asks for a record's header, then for its body: one receive into
    // a scratch buffer serves both (and what follows), instead of a system call each.
    if (event_mode_ && read_budget_ == 0) {
        would_block_ = true;
        return k_would_block;
    }
    thread_local char scratch[k_read_ahead];
    char* into = len >= sizeof scratch ? static_cast<char*>(buf) : scratch;
    size_t room = len >= sizeof scratch ? len : sizeof scratch;
    for (;;) {
        if (!event_mode_ && !wait_ready(fd_, POLLIN, timeout_)) return -1;
        ssize_t n = ::recv(fd_, into, room, 0);
        if (n >= 0) {
            read_budget_ -= std::min(read_budget_, static_cast<uint64_t>(n));
            if (into == buf || static_cast<size_t>(n) <= len) {
                if (into != buf) std::memcpy(buf, scratch, static_cast<size_t>(n));
                return static_cast<long>(n);
            }
            std::memcpy(buf, scratch, len);
            in_.assign(scratch + len, static_cast<size_t>(n) - len);
            in_off_ = 0;
            return static_cast<long>(len);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {  // EWOULDBLOCK is the same code on Linux
            if (!event_mode_) continue;
            would_block_ = true;
            return k_would_block;
        }
        return -1;
    }
}

long conn_stream::sock_write(const void* buf, size_t len) {
    if (failed_) return -1;
    if (event_mode_) {
        if (!has_output()) {
            out_.clear();
            out_off_ = 0;
        }
        out_.append(static_cast<const char*>(buf), len);
        queued_total_ += len;
        // An event thread never waits for a peer: what a quick request answers is
        // small, and it is sent as the peer reads it.
        if (out_.size() - out_off_ > k_queue_limit && !on_event_thread_ &&
            !flush_blocking(k_queue_low))
            return -1;
        return static_cast<long>(len);
    }
    for (;;) {
        if (!wait_ready(fd_, POLLOUT, timeout_)) return -1;
        ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
    }
}

bool conn_stream::flush() {
    while (has_output() && !failed_) {
        ssize_t n = ::send(fd_, out_.data() + out_off_, out_.size() - out_off_,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out_off_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return false;
        failed_ = true;
    }
    if (!has_output()) {
        out_.clear();
        out_off_ = 0;
    }
    return !failed_ && !has_output();
}

bool conn_stream::flush_blocking(size_t keep) {
    while (!failed_ && out_.size() - out_off_ > keep) {
        if (flush()) break;
        if (failed_ || !wait_ready(fd_, POLLOUT, timeout_)) {
            failed_ = true;
            return false;
        }
    }
    // Move the unsent tail to the front so the queue does not keep what was sent.
    if (out_off_ > 0) {
        out_.erase(0, out_off_);
        out_off_ = 0;
    }
    return !failed_;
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

bool conn_stream::peer_closed() const {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool conn_stream::has_pending() const {
    return buffer_.size() > 0 || in_off_ < in_.size() || (hook_ && hook_->has_pending());
}

}  // namespace velmora::server
