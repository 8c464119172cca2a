// vaultlink, the import program of the /csp/importcertstore route: it takes a key
// file made by the service and puts it into the user's keys, so that the key and its
// certificate land together or not at all.
//
//   vaultlink [-c CONTAINER] [-p PROVIDER] -d PASSWORD -t BASE64
//   vaultlink [-c CONTAINER] [-p PROVIDER] -i     (the options follow on standard input)
//   vaultlink --help
//
// With -i the program reads its standard input to the end and takes it as further
// options, each ended by a zero byte ("-d", the password, "-t", the key file): the
// service's way, since a command line is readable by every local user in /proc.
//
// -t takes the key file itself in base64 (no line breaks), not a file name, as the
// service passes it: a PKCS#12 file (RSA) goes into a new container
// of the named service provider (the default RSA provider when -p is absent) and its
// certificate into the store "MY", linked to the container; an SM2 key file goes into
// a container of the first USB key of the module that the provider name maps to.
// An empty or absent container name makes a new "{GUID}" name.
//
// Exit status: 0 imported (and --help), 2 a command line that is not understood,
// as for the other tools; any other value is a Win32 code below 256 whose text the
// service puts in its reply (so an import failure is not simply 1).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/result_code.h"

namespace velmora::vaultlink {

// The imports answer one of these Win32 codes, and the program exits with it: the
// exit status is the import's result_code (k_exit_usage aside).
inline constexpr int k_exit_ok = RESULT_OK;
inline constexpr int k_exit_usage = 2;  // the command line is not as above
// 21: no USB key of the provider's module.
inline constexpr int k_exit_not_found = ERROR_NOT_READY;
// 13: the key file does not decode or is unusable.
inline constexpr int k_exit_invalid_data = ERROR_INVALID_DATA;
// 29: the store or the key could not be written.
inline constexpr int k_exit_write_fault = ERROR_WRITE_FAULT;
// 80: the named container exists already.
inline constexpr int k_exit_exists = ERROR_FILE_EXISTS;
// 86: the password does not open the key file.
inline constexpr int k_exit_bad_password = ERROR_INVALID_PASSWORD;
// 87: no USB-key module for the provider.
inline constexpr int k_exit_invalid_param = ERROR_INVALID_PARAMETER;
// 5: the USB key refused the PIN or the import.
inline constexpr int k_exit_access_denied = ERROR_ACCESS_DENIED;
// 16: the import failed and the container it had made could not be removed again
// (ERROR_CURRENT_DIRECTORY, "The directory cannot be removed."); the message and the
// service's log name the container left behind.
inline constexpr int k_exit_rollback_failed = ERROR_CURRENT_DIRECTORY;

// Reports a container that a failed import could not remove: on `err` and as an
// error line of the service's log (SERVICE_LOG, which the service hands down), so
// that whoever reads the log finds the key without a certificate.
void report_left_container(const std::string& container, const std::string& where,
                           const std::string& why, std::ostream& err);

// The usage text that --help prints, with the exit codes.
const char* usage_text();

// True when the arguments ask for the usage (--help or -h alone).
bool is_help_request(const std::vector<std::string>& args);

// Runs the program on its arguments (without the program name), reading descriptor
// `input_fd` for -i; messages go to `err` (never the password or key bytes). Returns
// the exit status: k_exit_usage, or the import's code.
int run_vaultlink(const std::vector<std::string>& args, int input_fd, std::ostream& err);

}  // namespace velmora::vaultlink
