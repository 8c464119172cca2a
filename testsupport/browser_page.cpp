// Headless Chromium on a page of another origin; see browser_page.h.
#include "testsupport/browser_page.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "testsupport/running_service.h"
#include "testsupport/test_support.h"

namespace velmora::test {
namespace {

// A page server of another origin for the browser test: serves the page at "/" and
// takes the page's report at POST /result.
class page_server {
  public:
    explicit page_server(std::string page) : page_(std::move(page)) {
        port_ = free_loopback_port();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        // The serving thread starts last, after fd_ and port_ are set and the socket listens,
        // because run() polls fd_ from its first pass.
        thread_ = std::thread([this] { run(); });
    }
    // run() checks stop_ between polls of at most 100 ms, so join returns after about one poll or
    // one served request. The socket is closed only once the thread no longer uses it.
    ~page_server() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Waits for the page's report; empty when none came in time.
    std::string wait_report(std::chrono::seconds limit) {
        // The predicate ends the wait as soon as serve() stores a report, including a spurious or
        // early wake-up. On timeout, report_ is returned as it stands, which is "" when no POST
        // came.
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [this] { return !report_.empty(); });
        return report_;
    }

  private:
    // Connections are served one at a time on this thread. The short poll timeout is what lets the
    // loop notice stop_ when no browser connects.
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }
    void serve(int c) {
        std::string in;
        char buf[4096];
        size_t head_end;
        // Reads until the blank line that ends the headers. A peer that is silent for 5 s or
        // closes the connection is dropped without any reply.
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        std::smatch m;
        std::string head = in.substr(0, head_end);
        size_t length = 0;
        // The header name is matched without regard to case. Without the header, the body length
        // is 0. Example: "content-length: 12" with head_end 80 makes the next loop read until `in`
        // holds 96 bytes.
        if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase)))
            length = std::stoul(m[1]);
        while (in.size() < head_end + 4 + length) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        std::string body = in.substr(head_end + 4, length);
        std::string reply;
        // Only the exact request-line prefixes are matched. "GET /?x" or "GET /favicon.ico" does
        // not start with "GET / ", so it gets the 404 reply.
        if (head.rfind("GET / ", 0) == 0) {
            reply =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: "
                "close\r\nContent-Length: " +
                std::to_string(page_.size()) + "\r\n\r\n" + page_;
        } else if (head.rfind("POST /result ", 0) == 0) {
            {
                std::lock_guard lock(mutex_);
                // An empty body becomes "(empty)" so that wait_report, which waits for a non-empty
                // report, still wakes. A later POST replaces an earlier report.
                report_ = body.empty() ? "(empty)" : body;
            }
            cv_.notify_all();
            reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        } else {
            reply = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        }
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    std::string page_;
    uint16_t port_ = 0;
    int fd_ = -1;
    // Atomic because the destructor writes it on another thread while run() reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards report_ only; cv_ is signalled after each report is stored.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string report_;
};

}  // namespace

bool chromium_available() { return ::access("/usr/bin/chromium", X_OK) == 0; }

namespace {

// Fills the NSS database of `home` the way an installation does: scripts/setup-installation
// runs over a program folder holding copies of the test TLS files, with the settings of
// their key password, so that it finds the files valid and only registers their authority.
bool trust_test_authority(const std::filesystem::path& home, const std::filesystem::path& work) {
    namespace fs = std::filesystem;
    // bin plays the program folder holding the TLS files; data plays the settings folder whose
    // settings.env gives the key password.
    const fs::path bin = work / "bin", data = work / "velmora";
    fs::create_directories(bin);
    fs::create_directories(data);
    fs::create_directories(home);
    for (const char* name : {"server.cer", "server.pem", "server-ca.crt"})
        fs::copy_file(test_tls_files() / name, bin / name);
    write_file(data / "settings.env", std::string("VELMORA_KEY_PASS=") + k_test_key_pass + "\n");
    std::string out;
    const int rc = run_command(
        "HOME=" + shell_quote(home.string()) + " VELMORA_HOME=" + shell_quote(data.string()) + " " +
            shell_quote((source_dir() / "scripts/setup-installation").string()) + " " +
            shell_quote(bin.string()),
        out, true);
    // Besides the exit status, the certificate must come out byte for byte as the test copy. A
    // script that regenerated or replaced it fails here.
    if (rc != 0 || read_file(bin / "server.cer") != read_file(test_tls_files() / "server.cer")) {
        ADD_FAILURE() << "scripts/setup-installation did not take the test TLS files:\n" << out;
        return false;
    }
    return true;
}

}  // namespace

std::string run_page_in_chromium(const std::string& page, std::chrono::seconds limit,
                                 const std::filesystem::path& home) {
    temp_dir profile;
    std::filesystem::create_directories(profile / "data");
    std::filesystem::path chromium_home = home;
    // With no caller home, a fresh home inside the profile gets the test authority. On failure, ""
    // is returned before any server or browser starts.
    if (chromium_home.empty()) {
        chromium_home = profile / "home";
        if (!trust_test_authority(chromium_home, profile / "installation")) return {};
    }
    // Runs until this function returns. Its destructor stops the thread on every path, including
    // the fork failure.
    page_server pages(page);

    // Everything the child needs is made before the fork: the page server's thread runs,
    // so the child must not allocate.
    std::string home_var = "HOME=" + chromium_home.string();
    std::string user_data = "--user-data-dir=" + (profile / "data").string();
    std::string url = "http://127.0.0.1:" + std::to_string(pages.port()) + "/";
    std::vector<std::string> args = {"/usr/bin/chromium", "--headless"};
    // Chromium refuses to run as root with its sandbox (CI runs as root).
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");
    for (const char* a :
         {"--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
          "--disable-component-update", "--disable-sync"})
        args.emplace_back(a);
    args.push_back(user_data);
    args.push_back(url);
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must not grow or be destroyed before
    // execve.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child sees only HOME and PATH, so variables from the test's own environment do not reach
    // Chromium.
    std::vector<char*> envp = {home_var.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};

    // The child gets its own process group, so kill(-pid) also reaches the helper processes
    // Chromium starts. Output goes to /dev/null. Exit status 127 means execve failed.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return {};
    // Chromium is killed whether or not a report came. waitpid reaps it, so no zombie outlives the
    // call.
    std::string report = pages.wait_report(limit);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    return report;
}

}  // namespace velmora::test
