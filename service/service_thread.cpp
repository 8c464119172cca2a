// Service start. The log path is built in a buffer of 260 wide characters, as the
// original shell did; a TEMP that leaves no room for the file name is never cut or
// overrun: the log then takes the framework's default name in the user's runtime folder.
#include "service/service_thread.h"
#include "base/codecs.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/settings.h"
#include "gmext/openssl_errors.h"
#include "platform/server/server_log.h"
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

}  // namespace

std::u16string service_log_path(const std::u16string& temp) {
    static constexpr std::u16string_view k_name = u"/acl_service.log";
    if (temp.size() + k_name.size() >= k_path_chars) return {};
    return temp + std::u16string(k_name);
}

std::string service_listen_address() {
    const char* port = std::getenv("VELMORA_LISTEN_PORT");
    if (port && *port) {
        char* end = nullptr;
        unsigned long p = std::strtoul(port, &end, 10);
        // 0 takes a free port, which the server reports through VELMORA_READY_FD.
        if (end != port && *end == '\0' && p <= 65535) return "127.0.0.1:" + std::to_string(p);
    }
    return listen_address;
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
        if (!win::runtime_dir(run))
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

    secure_string key_pass;
    std::string error;
    if (installation_settings::current().get(setting::key_pass, key_pass, error) != RESULT_OK)
        SERVER_LOG_WARN("%s", error.c_str());
    set_key_pass_default(key_pass);
    wipe_string(key_pass);

    register_routes();

    master_service& service = service_instance();
    service.set_cfg_int(service_int_config);
    service.set_cfg_int64(service_int64_config);
    service.set_cfg_str(service_str_config);
    service.set_cfg_bool(service_bool_config);
    service.set_body_limit(largest_request_body());
    std::string address = service_listen_address();
    if (!service.run_alone(address.c_str(), nullptr, 5, 1)) {
        // A service that does not serve must not look alive: say why where the person
        // or the logon unit starting it sees it, and end with a failure status so that
        // the unit's restart rule applies.
        std::string line = "velmora_host: " + service.start_error() + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return 0;
}

}  // namespace velmora
