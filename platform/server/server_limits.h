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
    // Threads beside them for requests that may wait for a program or a person without
    // end (a child program, a dialog), each on one of its own: past this many at once
    // the next ones queue, and the log says so.
    int max_waiting_threads = 64;
    // Requests that may wait in a worker lane (those of one lock while it is held, say
    // by a dialog) and for a thread for waiting work: enough for all that a page or
    // two send at once; past it a request is answered 503.
    size_t max_lane_waiting = 256;
    // Seconds an idle connection waits for data, and the longest wait for any one read
    // or write inside a request (ioctl_rw_timeout).
    int rw_timeout = 30;
    // Seconds an idle worker thread waits for work before it ends (ioctl_thread_idle_limit).
    int thread_idle_limit = 120;
    // Bytes read from a connection at a time (ioctl_buf_size).
    size_t buf_size = 8192;
    // The request line (method, target, version): 414 beyond it. A GET carries in its
    // target what a POST carries in its body, so the program sets this from the largest
    // request its parameters allow (threads_server::set_request_line_limit); the default
    // holds a 65536-byte parameter percent-encoded (three bytes a byte) twice over.
    uint32_t request_line_limit = 512 * 1024;
    // The header field lines together, in bytes and in lines: 431 beyond either. Each
    // field costs the parser a node, so the count bounds what tiny fields cost.
    uint32_t header_limit = 64 * 1024;
    uint32_t header_fields = 256;
    // A chunk line with its extensions, and the trailer fields after the last chunk
    // (400 beyond it): the body limit counts chunk data only.
    uint32_t chunk_line_limit = 4096;
    // Parameters of one request (query, form and multipart together): 400 beyond it,
    // far above the dozen the most demanding route reads, so that a body of "a&a&..."
    // does not cost an entry per two bytes.
    size_t param_limit = 1024;
    // Request body.
    uint64_t body_limit = 64ull * 1024 * 1024;
    // Request bytes all connections together may hold in memory (bodies on their way
    // in, long request lines): a request that would go past it is answered 503 before
    // its bytes are read. What a request holds up to request_free_bytes is not counted,
    // so that a request of ordinary size is never refused for memory.
    uint64_t request_memory = 128ull * 1024 * 1024;
    size_t request_free_bytes = 32 * 1024;
    // Listen backlog.
    int backlog = 511;
};

// The defaults above with the test overrides from the environment applied.
server_limits default_server_limits();

}  // namespace velmora::server
