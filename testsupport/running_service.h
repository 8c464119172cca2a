// A velmora_host started by a test on a loopback port it picks itself (and reports), with a TLS
// certificate and key made by the openssl command line, and stopped (SIGTERM) when the owner goes.
//
// The program runs from a private copy of the program folder (velmora_host, the *.so
// modules and any extra files the test names, plus the generated server.cer and
// server.pem), because the service looks for its TLS files beside itself. Each service
// gets its own runtime folder (single-instance lock), TEMP (log file) and VELMORA_HOME,
// so services of parallel tests never meet.
//
//   velmora::test::running_service svc;           // started, serving
//   std::string out;
//   svc.curl("-X OPTIONS " + svc.url("/any"), out);
//   EXPECT_EQ(svc.stop(), 0);                       // SIGTERM -> exit code
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testsupport/test_support.h"

namespace velmora::test {

struct service_options {
    // Seconds before an idle connection is closed (0: the program's 30 s).
    int read_timeout = 0;
    // Extra environment for the program (VELMORA_* settings and the like).
    std::map<std::string, std::string> env;
    // Variables the program must not have at all (VELMORA_KEY_PASS for a start
    // without installation settings).
    std::vector<std::string> unset;
    // Extra files copied beside the program (absolute paths or names in bin_dir()).
    std::vector<std::filesystem::path> extra_files;
    // Hard and soft limit of open files for the program (0: inherited).
    int max_open_files = 0;
    // Start at once (otherwise call start()).
    bool start = true;
};

// key_pass of the generated key (also put in VELMORA_KEY_PASS for the program).
inline constexpr const char* k_test_key_pass = "t3stk3y";

class running_service {
  public:
    explicit running_service(service_options options = {});
    ~running_service();
    running_service(const running_service&) = delete;
    running_service& operator=(const running_service&) = delete;

    // Starts the program on a port it picks itself and waits until it reports that
    // port, which it does once it accepts (true), or until it exits or 20 seconds pass
    // (false; see stderr_text and last_exit).
    bool start();
    // The exit code of a start that failed (-1 when it did not end by itself).
    int last_exit() const { return last_exit_; }
    // Waits at most `limit` for the program to end; its exit code as stop() gives it,
    // or -1 when it is still running (or was not started).
    int wait_exit(std::chrono::milliseconds limit);
    // What the program wrote to standard error (every instance of this service).
    std::string stderr_text() const;
    // Starts one more instance with the same folders and environment and returns its
    // exit code (waits at most `limit`); -1 when it did not end in time (it is killed).
    int start_second(std::chrono::milliseconds limit);
    // SIGTERM and wait (at most 20 s, then SIGKILL); the exit code, 128+signal when a
    // signal ended it, or -1 when it was not running.
    int stop();
    bool running();

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // https://127.0.0.1:<port><path>
    std::string url(const std::string& path) const;
    // The program folder, the log file (TEMP/acl_service.log), the runtime folder.
    const std::filesystem::path& program_dir() const { return program_dir_; }
    const std::filesystem::path& runtime_dir() const { return runtime_; }
    std::filesystem::path log_file() const { return temp_ / "acl_service.log"; }
    std::string log_text() const { return read_file(log_file()); }
    // Environment of the program, as "NAME=value".
    std::vector<std::string> environment() const;

    // Runs `curl -sk <args>` and returns its exit code; `output` holds stdout.
    int curl(const std::string& args, std::string& output) const;
    // POSTs the form fields (each "name=value", URL-encoded by curl) to `path` and
    // returns the reply's body; the test fails (not fatally) when curl does.
    std::string post(const std::string& path, const std::vector<std::string>& fields) const;
    // POSTs the fields twice with one curl (the bodies thrown away): whether the second
    // request went on the connection of the first, that is, the first kept it open.
    bool connection_kept(const std::string& path, const std::vector<std::string>& fields) const;

    // The generated certificate (DER) and its PEM form, for peers that verify.
    std::filesystem::path cert_pem() const;

  private:
    // `ready_fd` (or -1) becomes the program's VELMORA_READY_FD.
    pid_t spawn(int ready_fd) const;

    service_options options_;
    temp_dir root_;
    std::filesystem::path program_dir_, runtime_, temp_, home_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int last_exit_ = -1;
};

// A TCP connection to 127.0.0.1:`port`, with send and receive time-outs of `timeout`;
// -1 on failure.
int tcp_connect(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A TLS client over OpenSSL for tests that need more than curl: many connections, raw
// requests, pipelining. Every wait (connect, handshake, read, write) ends after the
// time-out, so a test never hangs on a server that does not answer.
class tls_client {
  public:
    // The time-out only matters when the server fails to answer; it is generous so that
    // a slow (sanitized, busy) server is not taken for a broken one.
    explicit tls_client(uint16_t port,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ~tls_client();
    tls_client(const tls_client&) = delete;
    tls_client& operator=(const tls_client&) = delete;
    // The handshake succeeded.
    bool ok() const { return ok_; }
    bool send(const std::string& text);
    // Reads one reply with a Content-Length or chunked body (or, without either, up to
    // the close); empty on failure or time-out.
    std::string read_reply();

  private:
    bool fill();
    int fd_ = -1;
    void* ssl_ = nullptr;
    bool ok_ = false;
    std::string pending_;
};

// Makes (once per test process) an RSA certificate for 127.0.0.1 and localhost and its
// key: server.cer (DER), server.pem (legacy encrypted PEM with k_test_key_pass, which
// mbed TLS reads), server.crt.pem (the certificate as PEM) and server-ca.crt (PEM), the
// authority that issued it, with the constraints of an installation's authority and no
// key left, in a folder that lives until the process ends; returns that folder.
const std::filesystem::path& test_tls_files();

// For load tests: raises this process's descriptor limit to its hard limit.
void raise_own_descriptor_limit();

// A real ClientHello, as OpenSSL's client sends it first.
std::string client_hello();

// Whether every byte sent to the service on `port` over loopback has been read by it:
// no connection to the port has unread input (rx_queue) at the service's end, and none
// has unsent or unacknowledged output (tx_queue) at the client's end.
bool service_read_everything(uint16_t port);

// The machine's 1-, 5- and 15-minute load averages, for a test's printed figures.
std::string machine_load();

}  // namespace velmora::test
