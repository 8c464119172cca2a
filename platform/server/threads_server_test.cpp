// The threaded server when a connection cannot be moved from the door to the event
// threads: its descriptor is closed, and its number, which the next accept may give
// another client, is never read or written for the connection that had it.
#include "platform/server/threads_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "testsupport/running_service.h"
#include "testsupport/test_support.h"

#include <gtest/gtest.h>

namespace velmora::server {
namespace {

using namespace std::chrono_literals;

// Answers each read with "pong\n". Every move off the door fails; the first callback
// after it finds the connection's old number held by another client's socket (here
// one end of a socket pair), as the next accept would leave it.
class line_server : public threads_server {
  public:
    int other[2] = {-1, -1};
    std::atomic<int> lost_fd{-1};
    std::atomic<bool> number_taken{false};
    std::atomic<bool> number_busy{false};
    std::atomic<bool> closed{false};

  protected:
    bool fail_door_move(const conn_stream& stream) override {
        lost_fd = stream.fd();
        return true;
    }
    bool thread_on_read(conn_stream* stream) override {
        take_the_number();
        char buf[64];
        const long n = stream->read(buf, sizeof buf);
        if (n == k_would_block) return true;
        if (n <= 0) return false;
        return stream->write_all("pong\n", 5);
    }
    void thread_on_close(conn_stream*) override {
        take_the_number();
        closed = true;
    }

  private:
    void take_the_number() {
        const int fd = lost_fd;
        if (fd < 0 || number_taken.exchange(true)) return;
        // Only a free number is taken: dup2 would close anything else.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            number_busy = true;
            return;
        }
        ::dup2(other[0], fd);
    }
};

TEST(ThreadsServer, AConnectionThatCannotLeaveTheDoorNeverUsesItsNumberAgain) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ::setenv("VELMORA_READY_FD", std::to_string(ready[1]).c_str(), 1);
    // The server runs until the test program ends (one server per process).
    auto* server = new line_server;
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, server->other), 0);
    ASSERT_EQ(::write(server->other[1], "secret", 6), 6);
    std::thread([server] { server->run_alone("127.0.0.1:0"); }).detach();
    char port_text[16] = {};
    ASSERT_GT(::read(ready[0], port_text, sizeof port_text - 1), 0);
    ::close(ready[0]);
    ::unsetenv("VELMORA_READY_FD");

    const int client = test::tcp_connect(static_cast<uint16_t>(std::atoi(port_text)));
    ASSERT_GE(client, 0);
    // The door serves a handshake's worth and a first request; then the move fails and
    // the connection ends.
    bool ended = false;
    for (int i = 0; i < 8 && !ended; ++i) {
        if (::send(client, "ping\n", 5, MSG_NOSIGNAL) != 5) break;
        char reply[16];
        const ssize_t n = ::recv(client, reply, sizeof reply, 0);
        ended = n <= 0;
        if (!ended) {
            EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), "pong\n");
        }
    }
    EXPECT_TRUE(ended) << "the connection goes on after its move failed";
    ASSERT_TRUE(test::wait_until([&] { return server->closed.load(); }, 10s));
    ::close(client);
    ASSERT_GE(server->lost_fd.load(), 0) << "no move was made";
    ASSERT_TRUE(server->number_taken.load());
    ASSERT_FALSE(server->number_busy.load()) << "the number was reused before the test took it";

    // The other client's socket kept what it was sent, and got nothing.
    int unread = 0;
    EXPECT_EQ(::ioctl(server->other[0], FIONREAD, &unread), 0);
    EXPECT_EQ(unread, 6) << "the lost connection read another client's bytes";
    pollfd p{server->other[1], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "the lost connection wrote to another client";
    ::close(server->lost_fd);
}

}  // namespace
}  // namespace velmora::server
