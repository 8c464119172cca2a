// Listener callbacks and configuration tables of the service.
#include "service/master_service.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/errno_map.h"
#include "base/result_code.h"
#include "platform/server/server_log.h"
#include "platform/server/tls_io.h"
#include "platform/win/module_path.h"
#include "base/secure_buffer.h"
#include "base/stack_wipe.h"
#include "platform/win/user_paths.h"
#include "service/http_servlet.h"
#include "service/param_rules.h"
#include "service/route_table.h"

namespace velmora {

char* var_cfg_crt_file = nullptr;
char* var_cfg_key_file = nullptr;
char* var_cfg_key_pass = nullptr;
int var_cfg_session_cache = 0;
int var_cfg_ioctl_idle_limit = 0;
int var_cfg_ioctl_use_limit = 0;
int64_t var_cfg_int64 = 0;

server::int_config_row service_int_config[] = {
    // 0: the server never ends for idleness, nor after a number of connections.
    {"ioctl_idle_limit", 0, &var_cfg_ioctl_idle_limit, 0, 0},
    {"ioctl_use_limit", 0, &var_cfg_ioctl_use_limit, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

server::int64_config_row service_int64_config[] = {
    {"int64", 120, &var_cfg_int64, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

server::str_config_row service_str_config[] = {
    {"crt_file", "server.cer", &var_cfg_crt_file},
    {"key_file", "server.pem", &var_cfg_key_file},
    // The password is an installation setting; see set_key_pass_default.
    {"key_pass", "", &var_cfg_key_pass},
    {nullptr, nullptr, nullptr},
};

server::bool_config_row service_bool_config[] = {
    {"session_cache", 1, &var_cfg_session_cache},
    {nullptr, 0, nullptr},
};

namespace {

constexpr size_t k_key_pass_row = 2;

secure_string& kept_key_pass() {
    static secure_string* const kept = new secure_string;
    return *kept;
}

// The password has been used: the kept copy and the row's value are wiped.
void forget_key_pass() {
    if (var_cfg_key_pass) wipe_memory(var_cfg_key_pass, std::strlen(var_cfg_key_pass));
    wipe_string(kept_key_pass());
    service_str_config[k_key_pass_row].default_value = "";
}

// The program's path is read into a buffer of this size, and the TLS file paths built
// from it must fit too.
constexpr size_t k_path_buffer = 260;

// The program's folder joined with `name`; false when the result would not fit the
// path buffer (refused rather than cut).
bool beside_program(const char* program, const char* name, std::string& path) {
    std::string_view p(program);
    size_t slash = p.find_last_of('/');
    std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
    if (folder.size() + std::strlen(name) >= k_path_buffer) return false;
    path.assign(folder);
    path += name;
    return true;
}

std::string& key_pass_problem() {
    static std::string* const problem = new std::string;
    return *problem;
}

// Where scripts/setup-installation writes the settings, for the message that says they
// are missing.
std::string settings_file_text() {
    std::filesystem::path home;
    if (win32_from_error(win::velmora_home(home)) != RESULT_OK) return "VELMORA_HOME/settings.env";
    return (home / "settings.env").string();
}

// The start-up message for a TLS file that did not load: the cause, with the file's
// full path, and what puts it right.
std::string tls_file_message(server::tls_file_error e, const char* what, const std::string& path,
                             const std::string& cert_path) {
    std::error_code ec;
    const std::string file = std::string("the ") + what + " " + path;
    if (!std::filesystem::exists(path, ec))
        return file + " does not exist (scripts/setup-installation makes it)";
    switch (e) {
        case server::tls_file_error::unreadable:
            return file + " cannot be read";
        case server::tls_file_error::wrong_password:
            if (!key_pass_problem().empty())
                return file + " is encrypted and the installation settings give no password: " +
                       key_pass_problem() + "; scripts/setup-installation writes the settings to " +
                       settings_file_text() + " and scripts/run loads them";
            return file + " does not open with VELMORA_KEY_PASS (wrong key password)";
        case server::tls_file_error::key_mismatch:
            return file + " is not the key of the certificate " + cert_path +
                   " (scripts/setup-installation makes both again when they do not match)";
        default:
            return file + " is damaged or not of a form the service reads";
    }
}

}  // namespace

void set_key_pass_problem(std::string problem) { key_pass_problem() = std::move(problem); }

void set_key_pass_default(std::string_view password) {
    wipe_string(kept_key_pass());
    kept_key_pass().assign(password);
    service_str_config[k_key_pass_row].default_value = kept_key_pass().c_str();
}

uint64_t largest_request_body() {
    constexpr uint64_t k_params = 4;
    constexpr uint64_t k_encoding = 3;
    constexpr uint64_t k_names_and_short_params = 4096;
    uint64_t longest = k_default_param_max_length;
    for (const param_rule& rule : param_rules())
        longest = std::max<uint64_t>(longest, rule.max_length);
    return k_params * k_encoding * longest + k_names_and_short_params;
}

uint32_t largest_request_line() {
    size_t longest_path = 0;
    for (const route& r : all_routes()) longest_path = std::max(longest_path, std::strlen(r.path));
    // "OPTIONS " is the longest method served, "?" starts the query.
    constexpr uint64_t k_method_and_version = sizeof "OPTIONS " - 1 + sizeof " HTTP/1.1\r\n" - 1;
    return static_cast<uint32_t>(k_method_and_version + longest_path + 1 + largest_request_body());
}

master_service::master_service() = default;
master_service::~master_service() = default;

void master_service::proc_on_init() {
    // Whatever path this takes, the key is not read again: the password goes with it.
    // The key's parsing and decryption ran below this frame and are done by then: what
    // they left on the stack is cleared with the password.
    struct forget_on_exit {
        ~forget_on_exit() {
            forget_key_pass();
            wipe_stack();
        }
    } forget;
    if (!var_cfg_crt_file || !*var_cfg_crt_file || !var_cfg_key_file || !*var_cfg_key_file) return;

    char program[k_path_buffer] = {};
    DWORD n = GetModuleFileNameA(nullptr, program, sizeof program);
    if (n == 0 || n >= sizeof program) {
        SERVER_LOG_ERROR("program path unavailable or longer than %zu bytes", k_path_buffer - 1);
        return;
    }

    conf_ = std::make_unique<server::tls_conf>(true);
    conf_->set_authmode(server::tls_verify::none);
    conf_->enable_cache(var_cfg_session_cache != 0);

    // A service that cannot complete a handshake must not run on as if it served: the
    // start fails with the cause (tls_files_refused), which no restart puts right.
    std::string cert_path, path;
    if (!beside_program(program, var_cfg_crt_file, cert_path)) {
        SERVER_LOG_ERROR("add cert failed, crt: %s, key: %s", var_cfg_crt_file, var_cfg_key_file);
        tls_files_refused_ = true;
        fail_start(std::string("the certificate path ") + var_cfg_crt_file +
                   " beside the program is too long");
        return;
    }
    if (!conf_->add_cert(cert_path.c_str())) {
        SERVER_LOG_ERROR("add cert failed, crt: %s, key: %s", var_cfg_crt_file, var_cfg_key_file);
        tls_files_refused_ = true;
        fail_start(tls_file_message(conf_->last_file_error(), "certificate", cert_path, cert_path));
        return;
    }
    SERVER_LOG_INFO("load cert ok, crt: %s, key: %s", var_cfg_crt_file, var_cfg_key_file);

    if (!beside_program(program, var_cfg_key_file, path)) {
        SERVER_LOG_ERROR("set private key error");
        tls_files_refused_ = true;
        fail_start(std::string("the private key path ") + var_cfg_key_file +
                   " beside the program is too long");
        return;
    }
    if (!conf_->set_key(path.c_str(), var_cfg_key_pass ? var_cfg_key_pass : "")) {
        SERVER_LOG_ERROR("set private key error");
        tls_files_refused_ = true;
        fail_start(tls_file_message(conf_->last_file_error(), "private key", path, cert_path));
    }
}

void master_service::proc_on_exit() { conf_.reset(); }

bool master_service::thread_on_accept(server::conn_stream* stream) {
    stream->set_ctx(std::make_unique<http_servlet>(stream, listen_address));
    return true;
}

bool master_service::thread_on_read(server::conn_stream* stream) {
    server::servlet* servlet = stream->get_ctx();
    if (!servlet) SERVER_LOG_FATAL("servlet null!");

    if (!stream->get_hook()) {
        if (!conf_) {
            // No certificate or key name is configured: there is nothing to speak TLS
            // with, and the service never answers in plain text.
            SERVER_LOG_ERROR("no TLS configuration, connection from %s closed",
                             stream->peer().c_str());
            return false;
        }
        std::unique_ptr<server::stream_hook> hook =
            std::make_unique<server::tls_io>(*conf_, true, false);
        if (!stream->setup_hook(hook)) {
            SERVER_LOG_ERROR("setup_hook error!");
            return false;
        }
    }
    auto* tls = static_cast<server::tls_io*>(stream->get_hook());
    if (!tls->handshake_done()) {
        if (!tls->handshake()) {
            // Under the event loop a handshake waits for its next bytes there.
            if (stream->would_block()) return true;
            SERVER_LOG_ERROR("ssl handshake failed");
            return false;
        }
        // Browsers open connections ahead of use: when no request has come with the
        // handshake, a blocking stream waits for it in the event loop rather than on
        // this worker thread (a non-blocking read finds that out by itself).
        if (!stream->event_mode() && !stream->has_pending()) return true;
    }
    return servlet->serve_one(limits());
}

bool master_service::thread_on_timeout(server::conn_stream* stream) {
    // A request cut off half-way is told so (408); an idle connection just closes.
    server::servlet* servlet = stream->get_ctx();
    auto* tls = static_cast<server::tls_io*>(stream->get_hook());
    if (servlet && tls && tls->handshake_done()) servlet->time_out();
    return false;
}

void master_service::thread_on_refuse(server::conn_stream* stream, int status) {
    if (server::servlet* servlet = stream->get_ctx()) servlet->refuse_kept(status);
}

void master_service::thread_on_close(server::conn_stream* stream) {
    // Freed now, not with the stream: a closing connection may linger a while, and the
    // servlet holds what is left of its request.
    stream->set_ctx(nullptr);
}

master_service& service_instance() {
    static master_service* instance = new master_service;
    return *instance;
}

namespace {
// The server object exists before main runs, as the shell expects.
[[maybe_unused]] master_service& k_instance = service_instance();
}  // namespace

}  // namespace velmora
