// running_service: fork/exec of velmora_host with a private environment.
#include "testsupport/running_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace velmora::test {
namespace {

// waitpid with a time limit; the status or -1 when the process did not end in time.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    // Polls with WNOHANG every 20 ms instead of blocking, so the limit holds. It returns the exit
    // code, 128 plus the signal number for a signalled end (SIGTERM gives 143), -1 when waitpid
    // fails or reports another state, and -2 once the limit has passed; callers test for -2 to
    // decide on SIGKILL.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > until) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The descriptor number the program reports its port on (VELMORA_READY_FD).
constexpr int k_ready_fd = 3;

}  // namespace

const std::filesystem::path& test_tls_files() {
    // Initialised once per process, even with concurrent first callers, as a function-local
    // static. If the lambda throws, the next call runs it again. The returned reference stays
    // valid because the path is allocated here and never deleted.
    static std::filesystem::path* dir = [] {
        // Lives until the process ends (a temp_dir that is never destroyed would leak
        // its folder; this one is removed by an exit handler).
        static temp_dir folder;
        auto d = folder.path();
        // An installation's files as scripts/setup-installation makes them (a server
        // certificate issued by an authority of its own that may vouch for 127.0.0.1 and
        // localhost only), made here directly because every test with a service needs
        // them and the script does more. The authority's key is removed at once.
        write_file(d / "req.cnf",
                   "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = 127.0.0.1\n"
                   "[authority]\nbasicConstraints = critical, CA:TRUE, pathlen:0\n"
                   "keyUsage = critical, keyCertSign\n"
                   "nameConstraints = critical, permitted;IP:127.0.0.1/255.255.255.255, "
                   "permitted;DNS:localhost\n"
                   "[server]\nbasicConstraints = critical, CA:FALSE\n"
                   "keyUsage = critical, digitalSignature, keyEncipherment\n"
                   "extendedKeyUsage = serverAuth\n"
                   "subjectAltName = IP:127.0.0.1, DNS:localhost\n");
        std::string out;
        // Runs in a subshell so the cd does not outlast the command. The steps are joined with &&
        // so the first failing step ends it with a nonzero status. The server key is first written
        // unencrypted (plain.key), then rewritten as traditional PEM encrypted with
        // k_test_key_pass and deleted, so server.pem holds the only copy.
        std::string cmd =
            "(cd " + shell_quote(d.string()) +
            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key"
            " && openssl req -x509 -new -config req.cnf -extensions authority -key ca.key"
            " -subj '/CN=Velmora test authority' -days 826 -out server-ca.crt"
            " && openssl req -x509 -newkey rsa:2048 -noenc -keyout plain.key -config req.cnf"
            " -extensions server -CA server-ca.crt -CAkey ca.key -days 825 -out server.crt.pem"
            " && rm ca.key req.cnf"
            " && openssl x509 -in server.crt.pem -outform DER -out server.cer"
            " && openssl rsa -in plain.key -aes256 -traditional -passout pass:" +
            std::string(k_test_key_pass) + " -out server.pem && rm plain.key)";
        if (run_command(cmd, out, true) != 0) throw std::runtime_error("openssl failed: " + out);
        return new std::filesystem::path(d);
    }();
    return *dir;
}

// Makes four owner-only folders under root_, then copies the program, the two TLS files, the
// modules and the extras into program_dir_. copy_file without options throws if a name already
// exists there; the folder is fresh, so it starts empty.
running_service::running_service(service_options options) : options_(std::move(options)) {
    namespace fs = std::filesystem;
    program_dir_ = root_ / "bin";
    runtime_ = root_ / "run";
    temp_ = root_ / "tmp";
    home_ = root_ / "home";
    for (const auto& d : {program_dir_, runtime_, temp_, home_}) {
        fs::create_directories(d);
        fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
    }
    const fs::path& tls = test_tls_files();
    fs::copy_file(bin_dir() / "velmora_host", program_dir_ / "velmora_host");
    for (const char* name : {"server.cer", "server.pem"})
        fs::copy_file(tls / name, program_dir_ / name);
    // Only entries whose extension is exactly .so are copied, so a versioned name such as
    // libx.so.1 (extension .1) is left out.
    for (const auto& entry : fs::directory_iterator(bin_dir()))
        if (entry.path().extension() == ".so")
            fs::copy_file(entry.path(), program_dir_ / entry.path().filename());
    for (const auto& extra : options_.extra_files) {
        // A relative extra is taken from bin_dir(). It is copied under its file name, recursively,
        // and may replace a file copied above, for example a test's own server.pem.
        fs::path from = extra.is_absolute() ? extra : bin_dir() / extra;
        fs::copy(from, program_dir_ / from.filename(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    // Throwing here skips the destructor. start() has already reaped or killed a failed child and
    // reset pid_, so no process is left behind.
    if (options_.start && !start()) throw std::runtime_error("velmora_host did not start");
}

running_service::~running_service() {
    // Stopping first lets the program finish writing its standard error before the log is read;
    // only the text from the first ThreadSanitizer warning on is reported.
    stop();
    // Under ThreadSanitizer the program inherits TSAN_OPTIONS (environment()): what it
    // found is in its standard error, which goes with the folder; the test that ran it
    // fails with the report instead.
    const std::string errors = stderr_text();
    if (const size_t at = errors.find("WARNING: ThreadSanitizer:"); at != std::string::npos)
        ADD_FAILURE() << "velmora_host reported:\n" << errors.substr(at);
}

// Builds a fresh environment, not the test's: a few inherited variables, then fixed settings, then
// options_.env over them, then options_.unset. Because removal runs last, it wins even over env or
// the fixed names, for example VELMORA_KEY_PASS. The map yields each name once, in sorted order.
std::vector<std::string> running_service::environment() const {
    std::map<std::string, std::string> env;
    for (const char* keep :
         {"PATH", "HOME", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(keep)) env[keep] = v;
    env["XDG_RUNTIME_DIR"] = runtime_.string();
    env["TEMP"] = temp_.string();
    env["VELMORA_HOME"] = home_.string();
    env["VELMORA_KEY_PASS"] = k_test_key_pass;
    // A free port chosen by the program itself, reported on the ready descriptor.
    env["VELMORA_LISTEN_PORT"] = "0";
    // A zero or negative read_timeout leaves the variable out, so the program uses its own
    // default.
    if (options_.read_timeout > 0)
        env["VELMORA_IOCTL_RW_TIMEOUT"] = std::to_string(options_.read_timeout);
    for (const auto& [k, v] : options_.env) env[k] = v;
    for (const auto& k : options_.unset) env.erase(k);
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Everything the child needs (environment strings, the char* array pointing into them, the paths)
// is built before fork, so the child only makes system calls. Setup failures exit with 126 and a
// failed execve with 127, which the parent sees as exit codes.
pid_t running_service::spawn(int ready_fd) const {
    std::vector<std::string> env = environment();
    // With ready_fd -1 (start_second) the program gets no VELMORA_READY_FD at all.
    if (ready_fd >= 0) env.push_back("VELMORA_READY_FD=" + std::to_string(k_ready_fd));
    std::string errors = (root_ / "stderr.log").string();
    std::string program = (program_dir_ / "velmora_host").string();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(root_.path().c_str()) != 0) ::_exit(126);
        // The pipe end carries O_CLOEXEC from pipe2. dup2 gives descriptor 3 a copy without that
        // flag, so only descriptor 3 survives execve; when the end already is 3, the flag is
        // cleared instead.
        if (ready_fd == k_ready_fd) {
            // dup2 onto itself would keep close-on-exec.
            if (::fcntl(ready_fd, F_SETFD, 0) != 0) ::_exit(126);
        } else if (ready_fd >= 0 && ::dup2(ready_fd, k_ready_fd) != k_ready_fd) {
            ::_exit(126);
        }
        // Opened in append mode, so every instance, start_second's too, adds to one stderr.log. If
        // the open fails, the child keeps the test's standard error.
        int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (err >= 0) ::dup2(err, 2);
        if (options_.max_open_files > 0) {
            // Soft and hard limits are set alike; a value above the inherited hard limit makes
            // setrlimit fail and the child exit with 126.
            rlimit lim{static_cast<rlim_t>(options_.max_open_files),
                       static_cast<rlim_t>(options_.max_open_files)};
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
        }
        char* argv[] = {program.data(), nullptr};
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

bool running_service::start() {
    // Calling start again while running does nothing and keeps the old port.
    if (pid_ > 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // The parent closes its write end at once, so that when the child, the only other holder,
    // exits, read returns 0 instead of waiting out the deadline.
    pid_ = spawn(fds[1]);
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        return false;
    }
    // The program writes its port once it accepts; end of file means it exited first.
    std::string line;
    // One 20-second deadline covers all reads. The loop ends at the first newline, end of file, a
    // read error or a poll time-out.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[32];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // strtoul takes the leading digits, so "8443\n" gives 8443. Text without digits gives 0, which
    // fails like a port above 65535; bytes after the newline are ignored.
    unsigned long port = std::strtoul(line.c_str(), nullptr, 10);
    if (line.find('\n') == std::string::npos || port == 0 || port > 65535) {
        // The child may still be running, for example if it never wrote a line. It gets 5 seconds
        // to end, then SIGKILL, and last_exit_ becomes -1.
        last_exit_ = wait_for(pid_, std::chrono::seconds(5));
        if (last_exit_ == -2) {
            ::kill(pid_, SIGKILL);
            wait_for(pid_, std::chrono::seconds(5));
            last_exit_ = -1;
        }
        pid_ = -1;
        return false;
    }
    port_ = static_cast<uint16_t>(port);
    return true;
}

// While the program still runs, pid_ is kept, so a later stop() or wait_exit still reaches it;
// pid_ is cleared only once the child has been reaped.
int running_service::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    int rc = wait_for(pid_, limit);
    if (rc == -2) return -1;
    pid_ = -1;
    return rc;
}

std::string running_service::stderr_text() const { return read_file(root_ / "stderr.log"); }

// Shares the folders, so it meets the first instance's single-instance lock in the runtime folder.
// Its pid is never stored; it is always reaped or killed before returning.
int running_service::start_second(std::chrono::milliseconds limit) {
    pid_t pid = spawn(-1);
    if (pid < 0) return -1;
    int rc = wait_for(pid, limit);
    if (rc == -2) {
        ::kill(pid, SIGKILL);
        wait_for(pid, std::chrono::seconds(5));
        return -1;
    }
    return rc;
}

// A child that has ended is reaped here, its status discarded and pid_ reset, so a later stop()
// returns -1.
bool running_service::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// After SIGTERM and 20 seconds comes SIGKILL with 5 more. If even that cannot be observed, 137
// (128 + SIGKILL) is reported.
int running_service::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int rc = wait_for(pid_, std::chrono::seconds(20));
    if (rc == -2) {
        ::kill(pid_, SIGKILL);
        rc = wait_for(pid_, std::chrono::seconds(5));
        if (rc < 0) rc = 128 + SIGKILL;
    }
    pid_ = -1;
    return rc;
}

std::string running_service::url(const std::string& path) const {
    // Uses the port of the last successful start; before that it is 0.
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int running_service::curl(const std::string& args, std::string& output) const {
    // -s silences progress, -k skips certificate checks and --max-time bounds the whole run at 20
    // s. args goes to the shell as given, so the caller quotes.
    return run_command("curl -sk --max-time 20 " + args, output);
}

std::string running_service::post(const std::string& path,
                                  const std::vector<std::string>& fields) const {
    std::string args;
    // Each field is shell-quoted and given to --data-urlencode, which makes curl POST and encode
    // the value, so "a=b c" is sent as a=b%20c.
    for (const auto& f : fields) args += " --data-urlencode " + shell_quote(f);
    std::string out;
    EXPECT_EQ(curl(args + " " + shell_quote(url(path)), out), 0) << path;
    return out;
}

bool running_service::connection_kept(const std::string& path,
                                      const std::vector<std::string>& fields) const {
    std::string args;
    for (const auto& f : fields) args += " --data-urlencode " + shell_quote(f);
    const std::string target = shell_quote(url(path));
    std::string out;
    // Two -o options match the two identical URLs. -w prints num_connects after each transfer: the
    // new connections it opened. "[1][0]" means the first opened one and the second reused it; any
    // other output, a curl failure included, gives false.
    curl(args + " -o /dev/null -o /dev/null -w '[%{num_connects}]' " + target + " " + target, out);
    return out == "[1][0]";
}

int tcp_connect(uint16_t port, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect because on Linux the send time-out also bounds a blocking connect. 1500
    // ms gives tv_sec 1 and tv_usec 500000.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

tls_client::tls_client(uint16_t port, std::chrono::milliseconds timeout) {
    // One context per process, made on first use and never freed. Verification is off, so the
    // self-issued test certificate is accepted. Ignoring SIGPIPE affects the whole test process
    // from then on.
    static SSL_CTX* ctx = [] {
        // A write to a connection the server has closed fails instead of killing the test.
        ::signal(SIGPIPE, SIG_IGN);
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    fd_ = tcp_connect(port, timeout);
    // On a failed connect, ssl_ stays null and ok_ false, so send and read_reply fail at once.
    if (fd_ < 0) return;
    SSL* ssl = SSL_new(ctx);
    ssl_ = ssl;
    SSL_set_fd(ssl, fd_);
    ok_ = SSL_connect(ssl) == 1;
}

tls_client::~tls_client() {
    if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
    if (fd_ >= 0) ::close(fd_);
}

bool tls_client::send(const std::string& text) {
    // True only when SSL_write reports the whole text written; a short or failed write is false.
    return ok_ && SSL_write(static_cast<SSL*>(ssl_), text.data(), static_cast<int>(text.size())) ==
                      static_cast<int>(text.size());
}

bool tls_client::fill() {
    if (!ok_) return false;
    char buf[16384];
    // One SSL_read of at most 16 KiB; close, error or the socket time-out give false.
    int n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
}

std::string tls_client::read_reply() {
    // Bytes beyond one reply stay in pending_, so pipelined replies come out one per call, in
    // order.
    std::string& in = pending_;
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return {};
    std::string head = in.substr(0, head_end + 4);
    size_t total = head.size();
    std::smatch m;
    if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) {
        // Example: a 38-byte head with Content-Length: 5 makes total 43, and exactly those bytes
        // are taken.
        total += std::stoul(m[1]);
        while (in.size() < total)
            if (!fill()) return {};
    } else if (std::regex_search(head,
                                 std::regex("Transfer-Encoding: chunked", std::regex::icase))) {
        // The search starts at the head's end. 7 is the length of "\r\n0\r\n\r\n", so the reply
        // ends right after the zero chunk's blank line.
        while (in.find("\r\n0\r\n\r\n", head_end) == std::string::npos)
            if (!fill()) return {};
        total = in.find("\r\n0\r\n\r\n", head_end) + 7;
    } else {
        // With neither header, reads until the peer closes or the time-out passes, and takes
        // everything read.
        while (fill()) {
        }
        total = in.size();
    }
    std::string reply = in.substr(0, total);
    in.erase(0, total);
    return reply;
}

std::filesystem::path running_service::cert_pem() const {
    // All services share one certificate folder, so this is the same file for every instance.
    return test_tls_files() / "server.crt.pem";
}

void raise_own_descriptor_limit() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Errors from getrlimit and setrlimit are ignored.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::string client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object takes both memory BIOs, so SSL_free below frees them. SSL_connect writes the
    // hello to `out` and returns because `in` is empty.
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // wants to read the reply: the hello is in `out`
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    // Copied before SSL_free, which releases the BIO's buffer.
    std::string hello(data, static_cast<size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

bool service_read_everything(uint16_t port) {
    // Reads only IPv4 sockets. Each line holds hex fields "sl: local:port remote:port st
    // tx_queue:rx_queue". State 1 is ESTABLISHED, and %x makes the ports numbers, so port 8443
    // appears as 20FB and still compares equal.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // column names
    while (std::getline(tcp, line)) {
        unsigned local_port = 0, remote_port = 0, state = 0;
        unsigned long tx = 0, rx = 0;
        // Lines with fewer than five parsed fields are skipped.
        if (std::sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%x %x %lx:%lx", &local_port, &remote_port,
                        &state, &tx, &rx) != 5)
            continue;
        if (state != 1) continue;  // established only
        // On loopback both ends of a connection have their own line: the line with the port
        // locally is the service's end, and the line with it remotely is the client's.
        if (local_port == port && rx != 0) return false;
        if (remote_port == port && tx != 0) return false;
    }
    return true;
}

std::string machine_load() {
    std::string load = read_file("/proc/loadavg");
    // Cuts before the third space, so "0.52 0.40 0.31 1/123 4567" gives "0.52 0.40 0.31".
    return load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

}  // namespace velmora::test
