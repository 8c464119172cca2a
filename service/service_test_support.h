// Test support of the service's in-process tests: a response whose bytes land in a
// socket pair, so that a test reads what a client would get without a listener.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/server/conn_stream.h"
#include "platform/server/http_response.h"

namespace velmora::service_test {

// An HTTP/1.1 response (not chunked) writing into one end of a socket pair; `body()`
// is what a client reads from the other end after the head.
struct response_pipe {
    int fds[2] = {-1, -1};
    std::unique_ptr<server::conn_stream> stream;
    std::unique_ptr<server::http_response> res;
    response_pipe() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        stream = std::make_unique<server::conn_stream>(fds[0], 5, "test");
        res = std::make_unique<server::http_response>(*stream, 11);
        res->set_chunked(false);
    }
    ~response_pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    response_pipe(const response_pipe&) = delete;
    response_pipe& operator=(const response_pipe&) = delete;
    // Closes the writing side and reads all that was sent; the part after the head.
    std::string body() {
        ::shutdown(fds[0], SHUT_WR);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        const size_t head_end = out.find("\r\n\r\n");
        return head_end == std::string::npos ? out : out.substr(head_end + 4);
    }
};

}  // namespace velmora::service_test
