// One request through the servlet's reading and parameter code, as a connection
// delivers it: request line, headers, chunked or sized body, trailer fields, and the
// query, form and multipart parameters of what was read. Whatever the bytes, the
// servlet answers or closes; nothing may escape, overrun or leak.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/server/servlet.h"

namespace {

using namespace velmora::server;

class reader_servlet : public servlet {
  public:
    using servlet::servlet;

  protected:
    bool doGet(http_request& req, http_response& res) override { return answer(req, res); }
    bool doPost(http_request& req, http_response& res) override { return answer(req, res); }

  private:
    bool answer(http_request& req, http_response& res) {
        size_t total = 0;
        for (const auto& [name, value] : req.params()) total += name.size() + value.size();
        const char* data = req.param("data");
        res.set_chunked(true);
        res.set_keep_alive(req.keep_alive());
        return res.write(std::to_string(total) + (data ? data : "")) && res.end();
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("SERVICE_LOG", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // The input fits the socket buffer for the sizes fuzz/run uses; the servlet then
    // sees it all, followed by the end of the stream.
    int buffer = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (size > 0 && ::send(fds[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    ::shutdown(fds[1], SHUT_WR);
    {
        conn_stream stream(fds[0], 1, "fuzz");
        reader_servlet s(&stream, "127.0.0.1:3443");
        server_limits limits;
        limits.body_limit = 256 * 1024;
        // Pipelined requests: as many as the bytes hold, as the event loop would.
        for (int i = 0; i < 16 && s.serve_one(limits) && stream.has_pending(); ++i) {
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
