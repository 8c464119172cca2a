// running_service: fork/exec of velmora_host with a private environment.
#include "testsupport/running_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace velmora::test {
namespace {

bool port_accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// waitpid with a time limit; the status or -1 when the process did not end in time.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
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

}  // namespace

const std::filesystem::path& test_tls_files() {
    static std::filesystem::path* dir = [] {
        // Lives until the process ends (a temp_dir that is never destroyed would leak
        // its folder; this one is removed by an exit handler).
        static temp_dir folder;
        auto d = folder.path();
        std::string out;
        std::string cmd =
            "(cd " + shell_quote(d.string()) +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout plain.key -out server.crt.pem"
            " -days 30 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
            " && openssl x509 -in server.crt.pem -outform DER -out server.cer"
            " && openssl rsa -in plain.key -aes256 -traditional -passout pass:" +
            std::string(k_test_key_pass) + " -out server.pem && rm plain.key)";
        if (run_command(cmd, out, true) != 0) throw std::runtime_error("openssl failed: " + out);
        return new std::filesystem::path(d);
    }();
    return *dir;
}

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
    for (const auto& entry : fs::directory_iterator(bin_dir()))
        if (entry.path().extension() == ".so")
            fs::copy_file(entry.path(), program_dir_ / entry.path().filename());
    for (const auto& extra : options_.extra_files) {
        fs::path from = extra.is_absolute() ? extra : bin_dir() / extra;
        fs::copy(from, program_dir_ / from.filename(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    port_ = free_loopback_port();
    if (options_.start && !start()) throw std::runtime_error("velmora_host did not start");
}

running_service::~running_service() { stop(); }

std::vector<std::string> running_service::environment() const {
    std::map<std::string, std::string> env;
    for (const char* keep :
         {"PATH", "HOME", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(keep)) env[keep] = v;
    env["XDG_RUNTIME_DIR"] = runtime_.string();
    env["TEMP"] = temp_.string();
    env["VELMORA_HOME"] = home_.string();
    env["VELMORA_KEY_PASS"] = k_test_key_pass;
    env["VELMORA_LISTEN_PORT"] = std::to_string(port_);
    if (options_.read_timeout > 0)
        env["VELMORA_IOCTL_RW_TIMEOUT"] = std::to_string(options_.read_timeout);
    for (const auto& [k, v] : options_.env) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

pid_t running_service::spawn() const {
    std::vector<std::string> env = environment();
    std::string program = (program_dir_ / "velmora_host").string();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(root_.path().c_str()) != 0) ::_exit(126);
        char* argv[] = {program.data(), nullptr};
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

bool running_service::start() {
    if (pid_ > 0) return true;
    pid_ = spawn();
    if (pid_ < 0) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (port_accepts(port_)) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int running_service::start_second(std::chrono::milliseconds limit) {
    pid_t pid = spawn();
    if (pid < 0) return -1;
    int rc = wait_for(pid, limit);
    if (rc == -2) {
        ::kill(pid, SIGKILL);
        wait_for(pid, std::chrono::seconds(5));
        return -1;
    }
    return rc;
}

bool running_service::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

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
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int running_service::curl(const std::string& args, std::string& output) const {
    return run_command("curl -sk --max-time 20 " + args, output);
}

std::filesystem::path running_service::cert_pem() const {
    return test_tls_files() / "server.crt.pem";
}

}  // namespace velmora::test
