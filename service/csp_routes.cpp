// The /csp handlers and the start of the import program. The program is found beside
// the service's own program file, started with an argument vector built by the
// Windows quoting rules (no shell on the way), its secrets on a pipe and only the
// environment it needs, and waited for on the request's worker thread; other routes
// go on meanwhile, since no lock is held.
#include "service/csp_routes.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cstring>

#include "base/ascii_case.h"
#include "core/cert_files.h"
#include "core/codecs.h"
#include "core/last_error_code.h"
#include "base/result_code.h"
#include "core/settings.h"
#include "platform/capi/crypt_provider.h"
#include "platform/capi/provider_registry.h"
#include "platform/server/server_log.h"
#include "platform/win/command_line.h"
#include "platform/win/environment.h"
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
// same folder holds vaultlink.exe; here programs carry no extension). A path that
// does not fit in MAX_PATH, the service's own included, is ERROR_FILENAME_EXCED_RANGE.
result_code helper_path(std::string& path) {
    char buffer[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) return ERROR_FILENAME_EXCED_RANGE;
    std::string own(buffer, n);
    size_t slash = own.rfind('/');
    if (slash == std::string::npos) return ERROR_FILENAME_EXCED_RANGE;
    path = own.substr(0, slash + 1) + k_helper_name;
    return path.size() < MAX_PATH ? RESULT_OK : ERROR_FILENAME_EXCED_RANGE;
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
        if (!ascii_iequals(velmora::utf16_to_utf8(entry.szExeFile), wanted)) continue;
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

std::string import_helper_command_line(const std::string& program, const std::string& container,
                                       const std::string& provider) {
    using win::quote_command_line_argument;
    std::string line = quote_command_line_argument(program);
    if (!container.empty()) line += " -c " + quote_command_line_argument(container);
    if (!provider.empty()) line += " -p " + quote_command_line_argument(provider);
    line += " -i";
    return line;
}

secure_string import_helper_input(const secure_string& password, std::string_view key_file_base64) {
    secure_string input;
    input.reserve(password.size() + key_file_base64.size() + 8);
    input.append("-d", 3);  // with its zero byte
    input.append(password);
    input.push_back('\0');
    input.append("-t", 3);
    input.append(key_file_base64);
    input.push_back('\0');
    return input;
}

std::string import_helper_environment() {
    std::string block;
    for (const std::string& e :
         // SERVICE_LOG: the import names a key container it could not roll back in
         // the service's own log.
         win::child_environment({"VELMORA_HOME", "VELMORA_SOFTKEY_*", "VELMORA_REGISTRY",
                                 "VELMORA_LANG", "VELMORA_PINENTRY", "VELMORA_CHOOSER",
                                 "SERVICE_LOG"})) {
        block += e;
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

result_code run_import_helper_as_user(const std::string& container, const std::string& provider,
                                      const secure_string& password, const std::string& key_file) {
    HANDLE token = find_process_token(u"EXPLORER.EXE");
    if (!token) return ERROR_RETRY;
    handle_closer token_closer{token};

    std::string program;
    if (result_code rc = helper_path(program); rc != RESULT_OK) return rc;
    std::string line = import_helper_command_line(program, container, provider);
    std::string environment = import_helper_environment();
    HANDLE input_read = nullptr, input_write = nullptr;
    // Failures answer the Win32 code as set, never 0 (which would read as an import).
    if (!CreatePipe(&input_read, &input_write, nullptr, 0))
        return last_error_code(last_error_form::as_set);
    handle_closer write_closer{input_write};
    handle_closer output_closer{GetStdHandle(STD_OUTPUT_HANDLE)};
    handle_closer error_closer{GetStdHandle(STD_ERROR_HANDLE)};
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    char desktop[] = "winsta0\\default";
    startup.lpDesktop = desktop;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input_read;
    startup.hStdOutput = output_closer.h;
    startup.hStdError = error_closer.h;
    PROCESS_INFORMATION info{};
    BOOL started =
        CreateProcessAsUserA(token, program.c_str(), line.data(), nullptr, nullptr, TRUE,
                             NORMAL_PRIORITY_CLASS, environment.data(), nullptr, &startup, &info);
    const result_code start_error = started ? RESULT_OK : last_error_code(last_error_form::as_set);
    // Only the program holds the read end now: its end of input comes when ours closes.
    CloseHandle(input_read);
    if (!started) return start_error;
    handle_closer process_closer{info.hProcess};
    handle_closer thread_closer{info.hThread};
    {
        const secure_string input = import_helper_input(password, base64_encode_secret(key_file));
        DWORD written = 0;
        // A program that ends without reading (its answer is still its exit code)
        // leaves the pipe without a reader: ERROR_NO_DATA, no signal.
        if (!WriteFile(input_write, input.data(), static_cast<DWORD>(input.size()), &written,
                       nullptr))
            SERVER_LOG_WARN("the import program did not take its input (%u)", GetLastError());
    }
    CloseHandle(input_write);
    write_closer.h = nullptr;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(info.hProcess, &exit_code))
        return last_error_code(last_error_form::as_set);
    return exit_code;
}

bool handle_csp_getcsplist(http_request& req, http_response& res) {
    std::vector<std::string> names;
    list_csp_providers(names);
    return write_reply(
        req, res, data_reply(names.size() == 1 ? names[0] : join_strings(names, k_list_separator)));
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
        return reply_skf_error(res, SAR_INVALIDPARAMERR, 500);
    }
    std::string file;
    if (make_pfx(std::string_view(password.data(), password.size()), key, certificate, file) !=
        RESULT_OK)
        return reply_skf_error(res, SAR_INVALIDPARAMERR, 500);

    const result_code rc = run_import_helper_as_user(container, provider, password, file);
    if (rc != RESULT_OK) SERVER_LOG_ERROR("import program answered %u", rc);
    const std::string body = "{\"status\": " + std::to_string(rc == RESULT_OK ? 200 : 500) +
                             ", \"message\":\"" + json_escape(error_text_as_utf8(rc)) + "\"}";
    return write_reply(req, res, body);
}

}  // namespace velmora
