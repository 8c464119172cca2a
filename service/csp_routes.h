// The /csp routes: the list of installed service providers a page may name, and the
// import of a key pair with its certificate through the import program vaultlink,
// which runs as the logged-on user beside the service. Neither route takes a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result_code.h"
#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
#include "base/secure_buffer.h"
#include "platform/win/win_types.h"

namespace velmora {

// The provider names a page may use: "Microsoft Enhanced Cryptographic Provider v1.0"
// first, then every installed provider whose name does not begin with "Microsoft"
// (case-sensitive), in the order CryptEnumProvidersA gives them. Returns the count.
size_t list_csp_providers(std::vector<std::string>& names);

// An open token of the first process whose image name equals `image_name` without
// regard to case, or null (no such process, or its token does not open). The caller
// closes it with CloseHandle.
HANDLE find_process_token(const std::u16string& image_name);

// The command line of vaultlink: the program path, then "-c" and the container name
// when it is not empty, "-p" and the provider name when it is not empty, and "-i"
// (the secret options follow on standard input); each one argument in quotation
// marks by the Windows quoting rules, so no value can end its argument or add another.
// The key file and its password never go on the command line, which every local user
// can read.
std::string import_helper_command_line(const std::string& program, const std::string& container,
                                       const std::string& provider);

// What vaultlink reads on its standard input after "-i": "-d", the password, "-t" and
// the key file in base64, each ended by a zero byte. Wiped memory.
secure_string import_helper_input(const secure_string& password, std::string_view key_file_base64);

// The environment vaultlink gets: the session's variables (win::child_environment)
// and the settings it needs to find the user's data, the software keys and its
// dialogs (VELMORA_HOME, VELMORA_SOFTKEY_*, VELMORA_REGISTRY, VELMORA_LANG,
// VELMORA_PINENTRY, VELMORA_CHOOSER); no installation setting. As an environment block:
// "NAME=value" texts each ended by a zero byte, the block by one more.
std::string import_helper_environment();

// Starts vaultlink (beside the service's program) as the user of the desktop shell's
// process, hands it the key file and the password through a pipe on its standard
// input, and waits for it without a time limit. Returns RESULT_OK when it imported,
// else a Win32 code: vaultlink's exit code (which is one), the error of a start that
// failed, ERROR_RETRY (1237) when no token was found, or ERROR_FILENAME_EXCED_RANGE
// (206) when the program's path does not fit in 260 bytes.
result_code run_import_helper_as_user(const std::string& container, const std::string& provider,
                                      const secure_string& password, const std::string& key_file);

bool handle_csp_getcsplist(server::http_request& req, server::http_response& res);
bool handle_csp_importcertstore(server::http_request& req, server::http_response& res);

}  // namespace velmora
