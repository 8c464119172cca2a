// The /csp handlers and the start of the import program. The program is found beside
// the service's own program file, started with an argument vector built by the
// Windows quoting rules (no shell on the way), and waited for on the request's
// worker thread; other routes go on meanwhile, since no lock is held.
#include "service/csp_routes.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cstring>

#include "core/cert_files.h"
#include "core/codecs.h"
#include "base/result_code.h"
#include "core/settings.h"
#include "platform/capi/crypt_provider.h"
#include "platform/capi/provider_registry.h"
#include "platform/server/server_log.h"
#include "platform/win/file_api.h"
#include "platform/win/last_error.h"
#include "platform/win/module_path.h"
#include "platform/win/process_api.h"
#include "service/error_text.h"
#include "service/handler_support.h"
#include "service/replies.h"

namespace velmora {

namespace {

constexpr char k_helper_name[] = "vaultlink";

// The program folder holds the service, the SKF modules and vaultlink (on Windows the
// same folder holds vaultlink.exe; here programs carry no extension).
bool helper_path(std::string& path) {
    char buffer[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) return false;
    std::string own(buffer, n);
    size_t slash = own.rfind('/');
    if (slash == std::string::npos) return false;
    path = own.substr(0, slash + 1) + k_helper_name;
    return path.size() < MAX_PATH;
}

struct handle_closer {
    HANDLE h;
    ~handle_closer() {
        if (h) CloseHandle(h);
    }
};

}  // namespace

size_t list_csp_providers(std::vector<std::string>& names) {
    names.push_back(capi::k_default_rsa_provider);
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, size = 0;
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size)) break;
        std::string name(size + 1, '\0');
        DWORD got = size + 1;
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, name.data(), &got)) continue;
        name.resize(std::strlen(name.c_str()));
        if (!boost::starts_with(name, "Microsoft")) names.push_back(std::move(name));
    }
    return names.size();
}

HANDLE find_process_token(const std::u16string& image_name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
    handle_closer snapshot_closer{snapshot};
    const std::string wanted = velmora::utf16_to_utf8(image_name);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        if (!boost::iequals(velmora::utf16_to_utf8(entry.szExeFile), wanted)) continue;
        // The walk stops at the first match, whether or not its token opens.
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) return nullptr;
        HANDLE token = nullptr;
        BOOL opened = OpenProcessToken(process, TOKEN_ALL_ACCESS, &token);
        CloseHandle(process);
        return opened ? token : nullptr;
    }
    return nullptr;
}

secure_string import_helper_command_line(const std::string& program, const std::string& container,
                                         const std::string& provider, const secure_string& password,
                                         const std::string& key_file_base64) {
    using win::quote_command_line_argument;
    // Only the password's own pieces need wiped memory; the others are appended as
    // views of plain text.
    secure_string line;
    line += quote_command_line_argument(program);
    if (!container.empty()) line += " -c " + quote_command_line_argument(container);
    if (!provider.empty()) line += " -p " + quote_command_line_argument(provider);
    line += " -d ";
    line += win::quote_secret_command_line_argument(password);
    line += " -t " + quote_command_line_argument(key_file_base64);
    return line;
}

uint32_t run_import_helper_as_user(const std::string& container, const std::string& provider,
                                   const secure_string& password, const std::string& key_file) {
    HANDLE token = find_process_token(u"EXPLORER.EXE");
    if (!token) return ERROR_RETRY;
    handle_closer token_closer{token};

    std::string program;
    if (!helper_path(program)) return ERROR_FILENAME_EXCED_RANGE;
    // The command line carries the password: it is wiped once the process has started.
    secure_string line =
        import_helper_command_line(program, container, provider, password, base64_encode(key_file));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    char desktop[] = "winsta0\\default";
    startup.lpDesktop = desktop;
    PROCESS_INFORMATION info{};
    BOOL started =
        CreateProcessAsUserA(token, program.c_str(), line.data(), nullptr, nullptr, FALSE,
                             NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info);
    if (!started) return GetLastError();
    handle_closer process_closer{info.hProcess};
    handle_closer thread_closer{info.hThread};
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(info.hProcess, &exit_code)) return GetLastError();
    return exit_code;
}

bool handle_csp_getcsplist(http_request& req, http_response& res) {
    std::vector<std::string> names;
    list_csp_providers(names);
    return write_reply(req, res,
                       data_reply(names.size() == 1 ? names[0] : join_strings(names, "@##@")));
}

bool handle_csp_importcertstore(http_request& req, http_response& res) {
    if (!check_params(req, res, "prvKey", "cert")) return false;
    const std::string container = param_or(req, "vecname");
    const std::string provider = param_or(req, "provider");
    const std::string certificate = base64_decode(param_or(req, "cert"));
    const secure_bytes key = base64_decode_secret(secret_param_or(req, "prvKey"));

    secure_string password;
    std::string setting_error;
    if (installation_settings::current().get(setting::key_file_password, password, setting_error) !=
        RESULT_OK) {
        SERVER_LOG_ERROR("%s", setting_error.c_str());
        return reply_skf_error(SAR_INVALIDPARAMERR, res, 500);
    }
    std::string file;
    if (make_pfx(std::string_view(password.data(), password.size()), key, certificate, file) !=
        RESULT_OK)
        return reply_skf_error(SAR_INVALIDPARAMERR, res, 500);

    const uint32_t rc = run_import_helper_as_user(container, provider, password, file);
    if (rc != RESULT_OK) SERVER_LOG_ERROR("import program answered %u", rc);
    const std::string body = "{\"status\": " + std::to_string(rc == RESULT_OK ? 200 : 500) +
                             ", \"message\":\"" + json_escape(error_text_as_utf8(rc)) + "\"}";
    return write_reply(req, res, body);
}

}  // namespace velmora
