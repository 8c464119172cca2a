// Shared test helpers; see test_support.h.
#include "testsupport/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/codecs.h"

namespace velmora::test {

temp_dir::temp_dir() {
    std::string templ = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place in the writable buffer and creates the directory, mode
    // 0700.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // Removal errors go into ec, so the destructor never throws and a leftover directory is left
    // behind.
    std::filesystem::remove_all(path_, ec);
}

std::string to_hex(const bytes& b) {
    return hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bytes from_hex(const std::string& hex) {
    std::string digits, decoded;
    // Whitespace is dropped before strict decoding, so "0a 1b\n" gives the two bytes 0x0a and
    // 0x1b.
    for (char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (!hex_decode_strict(digits, decoded)) throw std::invalid_argument("not hex");
    return bytes(decoded.begin(), decoded.end());
}

bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

::testing::AssertionResult bytes_equal(const char* a_expr, const char* b_expr, const bytes& a,
                                       const bytes& b) {
    // Has the signature of a gtest predicate formatter; on a mismatch it shows both expressions
    // and their values in hex.
    if (a == b) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a_expr << " != " << b_expr << "\n  " << a_expr << " = "
                                         << to_hex(a) << "\n  " << b_expr << " = " << to_hex(b);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened inserts nothing, so the result is "".
    ss << in.rdbuf();
    return ss.str();
}

bytes read_binary(const std::filesystem::path& p) { return to_bytes(read_file(p)); }

void write_file(const std::filesystem::path& p, const std::string& content) {
    // Existing contents are truncated, and nothing reports a failed open or write.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

void write_binary(const std::filesystem::path& p, const bytes& content) {
    write_file(p, std::string(content.begin(), content.end()));
}

int run_command(const std::string& command, std::string& output, bool merge_stderr) {
    output.clear();
    // The command goes through the shell, so the 2>&1 suffix applies to the whole line.
    std::string cmd = merge_stderr ? command + " 2>&1" : command;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    int status = pclose(pipe);
    // The result is -1 when popen fails or the command did not exit normally, for example when it
    // was killed by a signal; otherwise it is the exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_ok(const std::string& command) {
    std::string out;
    // A nonzero status records a nonfatal failure showing the command and its output, and the
    // output is still returned.
    EXPECT_EQ(run_command(command, out, true), 0) << command << "\n" << out;
    return out;
}

std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    // Each value becomes one char, so {0x30, 0x82} gives a two-byte string.
    for (int c : values) s += static_cast<char>(c);
    return s;
}

std::string write_pinentry(const std::filesystem::path& path, const std::string& pin,
                           const std::string& prelude) {
    // The Assuan exchange pinentry speaks: a greeting, then one reply per command.
    write_file(path, "#!/bin/sh\n" + prelude +
                         "echo 'OK ready'\nwhile read -r cmd rest; do\n  case \"$cmd\" in\n"
                         "    GETPIN) echo 'D " +
                         pin +
                         "'; echo OK;;\n    BYE) echo OK; exit 0;;\n    *) echo OK;;\n  esac\n"
                         "done\n");
    // Gives rwxr-xr-x so the script can be executed.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
    return path.string();
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Each quote closes the quoted run, adds an escaped quote and reopens it, so it's becomes
        // 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::filesystem::path bin_dir() {
    const char* v = std::getenv("VELMORA_BIN_DIR");
    // A set, non-empty environment variable overrides the directory compiled into the tests.
    return v && *v ? std::filesystem::path(v) : std::filesystem::path(VELMORA_BUILD_BIN_DIR);
}

std::filesystem::path source_dir() {
    const char* v = std::getenv("VELMORA_SOURCE_DIR");
    return v && *v ? std::filesystem::path(v) : std::filesystem::path(VELMORA_BUILD_SOURCE_DIR);
}

uint16_t free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose. The socket is closed before returning, so the port is free
    // but not reserved.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    uint16_t port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool wait_until(const std::function<bool()>& happened, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is tested before the deadline, so a zero limit still reports a condition
        // that already holds. Otherwise it polls every 2 ms.
        if (happened()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int current_thread_id() { return static_cast<int>(::gettid()); }

bool thread_waits_on(int tid, const void* lock, size_t size) {
    // "<syscall number> <first argument> ..." while the thread is in a system call;
    // a futex wait's first argument is the lock word's address.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string address;
    // A thread outside a system call, or in a call other than futex, gives false. strtoull in base
    // 16 also accepts the 0x prefix of the address field.
    if (!(in >> number >> address) || number != SYS_futex) return false;
    const uintptr_t word = std::strtoull(address.c_str(), nullptr, 16);
    const auto start = reinterpret_cast<uintptr_t>(lock);
    // True when the futex word lies in [lock, lock + size).
    return word >= start && word < start + size;
}

scoped_env::scoped_env(const char* name, const char* value) : name_(name) {
    // The previous value, if any, is saved so the destructor can restore it. A null value unsets
    // the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

scoped_env::~scoped_env() {
    // Restores the saved value, or unsets the variable when it was unset before construction.
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

void hives_fixture::SetUp() {
    // Both locations are placed under the fixture's directory, so each test starts with empty,
    // private hives.
    setenv("VELMORA_HOME", (dir_ / "home").c_str(), 1);
    setenv("VELMORA_REGISTRY", (dir_ / "machine").c_str(), 1);
}

void hives_fixture::TearDown() {
    // The variables are unset rather than restored, so values set before the test are lost.
    unsetenv("VELMORA_HOME");
    unsetenv("VELMORA_REGISTRY");
}

}  // namespace velmora::test
