// The service's server object: loads the TLS certificate and key once, gives every
// accepted connection its own http_servlet, puts the TLS layer on a connection at its
// first readable data, and frees the servlet when the connection ends. Also the four
// built-in configuration tables and the listen address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/server/config_tables.h"
#include "platform/server/threads_server.h"
#include "platform/server/tls_conf.h"

namespace velmora {

// The address of the server loop and the servlets' session-store address.
inline constexpr const char* listen_address = "127.0.0.1:3443";

// Targets of the configuration tables (set when the server starts).
extern char* var_cfg_crt_file;
extern char* var_cfg_key_file;
extern char* var_cfg_key_pass;
extern int var_cfg_session_cache;
extern int var_cfg_ioctl_idle_limit;
extern int var_cfg_ioctl_use_limit;
extern int64_t var_cfg_int64;

extern server::int_config_row service_int_config[];
extern server::int64_config_row service_int64_config[];
extern server::str_config_row service_str_config[];
extern server::bool_config_row service_bool_config[];

// Makes `password` the default of the key_pass row (the installation supplies it; a
// missing one is the empty text). The copy is kept in wiped memory until
// master_service::proc_on_init has read the key; then it and the row's value are
// wiped, since nothing reads the password again (the key is loaded once per process).
void set_key_pass_default(std::string_view password);

// Why the installation gave no key password, in the settings' words ("setting key_pass
// (VELMORA_KEY_PASS) is not set"); empty when it gave one. An encrypted key that then
// does not open is reported with this cause and where the settings come from, rather
// than as a wrong password.
void set_key_pass_problem(std::string problem);

// The largest request body a route accepts: four parameters at the longest length the
// parameter rules allow (the most any route reads, as /crypto/verifydatasignaturep1
// does with signature, sigtype, sourcedata and cert), each percent-encoded at three
// bytes a byte in a form body, plus room for names, separators and the short
// parameters. A body beyond it is answered with 413 before it is read.
uint64_t largest_request_body();

// The longest request line a route accepts: a GET carries in its query what a POST
// carries in its form body, so the query may be as long as largest_request_body, after
// the method and the longest route path, with the version after it. A longer line is
// answered with 414; the header fields keep their own, much smaller bound.
uint32_t largest_request_line();

class master_service : public server::threads_server {
  public:
    master_service();
    ~master_service() override;

    // Loads "crt_file" and "key_file" from the program's folder with key_pass into one
    // TLS configuration; logs "load cert ok, crt: %s, key: %s", "add cert failed, crt:
    // %s, key: %s" or "set private key error". Empty names: no TLS configuration. A
    // file that does not load fails the start (fail_start) with its cause and full
    // path: missing, unreadable, damaged, a wrong or absent key password (the latter
    // naming where the settings come from), or a key of another certificate.
    void proc_on_init() override;
    // Frees the TLS configuration.
    void proc_on_exit() override;
    // Creates the connection's http_servlet as the stream's context.
    bool thread_on_accept(server::conn_stream* stream) override;
    // First read: TLS layer and handshake ("setup_hook error!", "ssl handshake
    // failed"); then one request. Without a TLS configuration the connection is closed
    // with an error line.
    bool thread_on_read(server::conn_stream* stream) override;
    // Always false: the connection is closed, a request half read with 408 first.
    bool thread_on_timeout(server::conn_stream* stream) override;
    // Frees the servlet.
    void thread_on_close(server::conn_stream* stream) override;
    // The request kept for a worker is answered with `status` (503) and dropped.
    void thread_on_refuse(server::conn_stream* stream, int status) override;

    const server::tls_conf* tls() const { return conf_.get(); }
    // True when the start failed because the TLS files or the key password of the
    // installation did not load (a restart changes nothing until they are put right).
    bool tls_files_refused() const { return tls_files_refused_; }

  private:
    std::unique_ptr<server::tls_conf> conf_;
    bool tls_files_refused_ = false;
};

// The one server object of the process, built on the first call (a static initialiser
// makes that call before main) and never destroyed: at exit, worker threads may still
// be inside its callbacks.
master_service& service_instance();

}  // namespace velmora
