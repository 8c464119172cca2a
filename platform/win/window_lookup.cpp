// The cross-process window lookup over Unix sockets; see window_lookup.h.
//
// Each connection carries one request; the publication's thread serves them in turn
// and stops when a pipe wakes it as the publication is withdrawn.
#include "platform/win/window_lookup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/codecs.h"
#include "platform/win/single_instance.h"
#include "platform/win/user_paths.h"

namespace velmora::win {
namespace {

std::string to_utf8(const std::u16string& s) { return velmora::utf16_to_utf8(s); }

// Requests are one line, "FIND <title>" or "FOREGROUND <title>", the title in hex
// ("-" for any title); the answer is "1" or "0".
constexpr size_t k_max_request = 1024;

// An empty title hex-encodes to an empty string, which would leave nothing after the space; "="
// marks it, so any, empty and other titles stay apart.
std::string title_token(const std::u16string* title) {
    if (title == nullptr) return "-";
    std::string hex = velmora::win::hex_path_component(to_utf8(*title));
    return hex.empty() ? "=" : hex;  // "=" is the empty title
}

// Compares in UTF-8: the token is decoded and the local title converted, so a token that does not
// decode matches nothing.
bool title_matches(const std::string& token, const std::u16string& title) {
    if (token == "-") return true;
    if (token == "=") return title.empty();
    std::string name;
    return velmora::win::unhex_path_component(token, name) && name == to_utf8(title);
}

// SO_PEERCRED gives the credentials the peer had when the connection was made; a failing call
// counts as another user.
bool peer_is_same_user(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Two-second send and receive timeouts, so a peer that stops answering makes read_line or
// write_all fail instead of blocking.
void set_timeouts(int fd) {
    struct timeval tv {
        2, 0
    };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads one byte at a time so nothing past the newline is consumed; the line comes back without
// it. End of stream, a timeout or k_max_request bytes without a newline fail.
bool read_line(int fd, std::string& line) {
    line.clear();
    char c = 0;
    while (line.size() < k_max_request) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return false;
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; send then fails and false is returned.
bool write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Sends one request to a published window; true when it answered "1".
bool ask_remote(const std::string& path, const std::string& request) {
    // The path and its terminator fit sun_path, as window_socket_path accepts only paths shorter
    // than it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    set_timeouts(fd);
    std::string answer;
    // Each request uses a fresh connection, and the peer's user is checked before the request,
    // with its title, is sent.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              peer_is_same_user(fd) && write_all(fd, request + "\n") && read_line(fd, answer) &&
              answer == "1";
    ::close(fd);
    return ok;
}

}  // namespace

// A true result from runtime_dir is treated as failure. The path must be shorter than sun_path so
// its terminating zero fits too.
bool window_socket_path(const std::u16string& class_name, std::string& path) {
    if (!velmora::win::is_valid_instance_name(class_name.c_str())) return false;
    std::filesystem::path dir;
    if (velmora::win::runtime_dir(dir)) return false;
    path = (dir / (to_utf8(class_name) + ".window")).string();
    return path.size() < sizeof(sockaddr_un{}.sun_path);
}

// Any failure returns null and the window stays unpublished. An existing file at the path is
// unlinked first, so a new owner takes over the name; the inode recorded after bind lets the
// destructor tell whether the file is still this one.
std::unique_ptr<window_publication> publish_window(const std::u16string& class_name,
                                                   published_window_owner owner) {
    std::unique_ptr<window_publication> w(new window_publication);
    w->owner_ = std::move(owner);
    std::string path;
    if (!window_socket_path(class_name, path)) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0 ||
        ::pipe2(w->wake_fd_, O_CLOEXEC) != 0) {
        ::close(fd);
        return nullptr;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) w->socket_inode_ = st.st_ino;
    w->listen_fd_ = fd;
    w->socket_path_ = path;
    // Started only after every field is set, since serve reads listen_fd_ and wake_fd_.
    w->server_ = std::thread(&window_publication::serve, w.get());
    return w;
}

// One byte on the wake pipe makes poll in serve return; the join comes before closing the
// descriptors serve polls.
window_publication::~window_publication() {
    if (listen_fd_ < 0) return;
    char b = 1;
    ssize_t ignored = ::write(wake_fd_[1], &b, 1);
    (void)ignored;
    if (server_.joinable()) server_.join();
    ::close(listen_fd_);
    ::close(wake_fd_[0]);
    ::close(wake_fd_[1]);
    listen_fd_ = -1;
    // Remove the socket only when it is still ours (a later owner may have replaced it).
    struct stat st {};
    if (::stat(socket_path_.c_str(), &st) == 0 && st.st_ino == socket_inode_)
        ::unlink(socket_path_.c_str());
}

// The wake pipe is checked before the listening socket, so no pending connection is served once
// withdrawal has begun; requests are handled one at a time on this thread.
void window_publication::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents & (POLLERR | POLLNVAL)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer_request(fd);
        ::close(fd);
    }
}

// The line splits at the first space into command and token. Once the window is being destroyed
// the title callback returns false and both commands answer 0; an unknown command also answers 0.
void window_publication::answer_request(int fd) {
    set_timeouts(fd);
    // The socket lives in the user's own runtime folder; the check also keeps out a
    // process of another user that was handed a descriptor to it.
    if (!peer_is_same_user(fd)) return;
    std::string line;
    if (!read_line(fd, line)) return;
    auto space = line.find(' ');
    if (space == std::string::npos) return;
    const std::string command = line.substr(0, space);
    const std::string token = line.substr(space + 1);
    std::u16string title;
    bool alive = owner_.title(title) && title_matches(token, title);
    if (alive && command == "FOREGROUND")
        owner_.bring_forward();
    else if (command != "FIND")
        alive = false;
    write_all(fd, alive ? "1\n" : "0\n");
}

// A null title sends "FIND -" or "FOREGROUND -", matching the window whatever its title.
bool ask_published_window(const std::string& socket_path, window_request request,
                          const std::u16string* title) {
    const char* command = request == window_request::foreground ? "FOREGROUND" : "FIND";
    return ask_remote(socket_path, std::string(command) + " " + title_token(title));
}

}  // namespace velmora::win
