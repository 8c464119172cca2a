// Limits of the threaded server and its HTTP layer, in one place. The defaults are the
// framework settings the service runs with; tests shorten the read time-out through
// the environment (VELMORA_IOCTL_RW_TIMEOUT, seconds) without touching the program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::server {

struct server_limits {
    // Worker threads at most (ioctl_max_threads).
    int max_threads = 50;
    // Seconds an idle connection waits for data, and the longest wait for any one read
    // or write inside a request (ioctl_rw_timeout).
    int rw_timeout = 30;
    // Seconds an idle worker thread waits for work before it ends (ioctl_thread_idle_limit).
    int thread_idle_limit = 120;
    // Bytes read from a connection at a time (ioctl_buf_size).
    size_t buf_size = 8192;
    // Request line and headers together. A GET may carry a 65536-byte parameter, which
    // percent-encoding can triple; this leaves room for that and the usual headers.
    uint32_t header_limit = 512 * 1024;
    // Request body.
    uint64_t body_limit = 64ull * 1024 * 1024;
    // Listen backlog.
    int backlog = 511;
};

// The defaults above with the test overrides from the environment applied.
server_limits default_server_limits();

}  // namespace velmora::server
