// Service start. The log path is built in a buffer of 260 wide characters (MAX_PATH,
// the longest path the platform's file calls take without a prefix); a TEMP that
// leaves no room for the file name is never cut or overrun: the log then takes the
// framework's default name in the user's runtime folder.
#include "service/service_thread.h"
#include "base/codecs.h"
#include "base/errno_map.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "keys/cert_list.h"
#include "core/settings.h"
#include "gmext/openssl_errors.h"
#include "platform/server/server_log.h"
#include "platform/win/dialog_driver.h"
#include "platform/win/environment.h"
#include "base/secure_buffer.h"
#include "platform/win/user_paths.h"
#include "service/master_service.h"
#include "service/route_table.h"

namespace velmora {
namespace {

constexpr size_t k_path_chars = 260;

void set_env_utf8(const char16_t* name, const std::string& value) {
    std::u16string wide = velmora::utf8_to_utf16(value);
    SetEnvironmentVariableW(name, wide.c_str());
}

// A service that does not serve must not look alive: say why where the person or the
// logon unit starting it sees it, and end with a failure status that tells the unit
// whether a restart can help.
[[noreturn]] void refuse_start(const std::string& why, int exit_code) {
    std::string line = "velmora_host: " + why + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(exit_code);
}

}  // namespace

std::u16string service_log_path(const std::u16string& temp) {
    static constexpr std::u16string_view k_name = u"/acl_service.log";
    if (temp.size() + k_name.size() >= k_path_chars) return {};
    return temp + std::u16string(k_name);
}

result_code service_listen_address(std::string& address, std::string& error) {
    const char* port = std::getenv("VELMORA_LISTEN_PORT");
    if (!port) {
        address = listen_address;
        return RESULT_OK;
    }
    // Decimal digits only: strtoul alone would take " 80", "+80", "-1" (as a huge number)
    // and a number followed by anything.
    std::string_view text(port);
    bool digits = !text.empty() && text.size() <= 5 &&
                  text.find_first_not_of("0123456789") == std::string_view::npos;
    unsigned long value = digits ? std::strtoul(port, nullptr, 10) : 0;
    if (!digits || value > 65535) {
        error = "VELMORA_LISTEN_PORT=\"" + server::log_escape(text) +
                "\" is not a port number (1 to 65535, or 0 for a free port); unset it for 3443";
        return SETTING_E_MALFORMED;
    }
    address = "127.0.0.1:" + std::to_string(value);
    return RESULT_OK;
}

uint32_t service_thread(void*) {
    WCHAR temp[k_path_chars] = {};
    DWORD n = GetEnvironmentVariableW(u"TEMP", temp, k_path_chars);
    std::u16string log_path;
    // An empty TEMP is no folder: it counts as unset, never as the root folder.
    if (n > 0 && n < k_path_chars) log_path = service_log_path(std::u16string(temp, n));
    if (!log_path.empty()) {
        SetEnvironmentVariableW(u"SERVICE_LOG", log_path.c_str());
    } else {
        std::filesystem::path run;
        if (win32_from_error(win::runtime_dir(run)) == RESULT_OK)
            set_env_utf8(u"SERVICE_LOG", (run / server::k_default_log_name).string());
        else
            SetEnvironmentVariableW(u"SERVICE_LOG", nullptr);
    }
    // From here on the log file is fixed.
    server::log_open();
    // The crypto library's failures are written to the same log, a line per entry.
    gmext::set_openssl_error_sink([](std::string_view line) {
        server::log_text(server::log_level::warn, __FILE__, __LINE__, "openssl_error", line);
    });
    // So are the certificate-store files that do not read: the routes answer as for a
    // store without those certificates.
    set_store_damage_sink([](std::string_view text) {
        server::log_text(server::log_level::error, __FILE__, __LINE__, "store_damage", text);
    });
    // A PIN dialog or chooser that reached nobody leaves the caller only a cancel; the
    // log says why.
    win::set_dialog_failure_sink([](std::string_view why) {
        server::log_text(server::log_level::warn, __FILE__, __LINE__, "dialog_not_shown", why);
    });

    std::string address, error;
    if (service_listen_address(address, error) != RESULT_OK) {
        SERVER_LOG_ERROR("server not started: %s", error.c_str());
        refuse_start(error, k_exit_config);
    }

    secure_string key_pass;
    if (installation_settings::current().get(setting::key_pass, key_pass, error) != RESULT_OK) {
        SERVER_LOG_WARN("%s", error.c_str());
        set_key_pass_problem(error);
    }
    set_key_pass_default(key_pass);
    wipe_string(key_pass);
    // The TLS key is loaded once, at start (which wipes the service's own copy): the
    // password is not kept beyond it.
    installation_settings::forget_current(setting::key_pass);

    register_routes();

    master_service& service = service_instance();
    service.set_cfg_int(service_int_config);
    service.set_cfg_int64(service_int64_config);
    service.set_cfg_str(service_str_config);
    service.set_cfg_bool(service_bool_config);
    service.set_body_limit(largest_request_body());
    service.set_request_line_limit(largest_request_line());
    if (!service.run_alone(address.c_str(), nullptr, 5, 1))
        refuse_start(service.start_error(),
                     service.tls_files_refused() ? k_exit_config : k_exit_unavailable);
    return 0;
}

}  // namespace velmora
