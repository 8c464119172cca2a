// vaultlink, the import program of the /csp/importcertstore route: it takes a key
// file made by the service and puts it into the user's keys, so that the key and its
// certificate land together or not at all.
//
//   vaultlink [-c CONTAINER] [-p PROVIDER] -d PASSWORD -t KEYFILE
//
// KEYFILE is the key file in base64: a PKCS#12 file (RSA) goes into a new container
// of the named service provider (the default RSA provider when -p is absent) and its
// certificate into the store "MY", linked to the container; an SM2 key file goes into
// a container of the first USB key of the module that the provider name maps to.
// An empty or absent container name makes a new "{GUID}" name.
//
// The exit code is a Win32 code below 256 that the service's message table explains.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velmora::vaultlink {

inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_not_found = 2;       // no USB key of the provider's module
inline constexpr int k_exit_invalid_data = 13;   // the key file does not decode or is unusable
inline constexpr int k_exit_write_fault = 29;    // the store or the key could not be written
inline constexpr int k_exit_exists = 80;         // the named container exists already
inline constexpr int k_exit_bad_password = 86;   // the password does not open the key file
inline constexpr int k_exit_invalid_param = 87;  // the command line is not as above
inline constexpr int k_exit_access_denied = 5;   // the USB key refused the PIN or the import
// The import failed and the container it had made could not be removed again
// (ERROR_CURRENT_DIRECTORY, "The directory cannot be removed."); the message and the
// service's log name the container left behind.
inline constexpr int k_exit_rollback_failed = 16;

// Reports a container that a failed import could not remove: on `err` and as an
// error line of the service's log (SERVICE_LOG, which the service hands down), so
// that whoever reads the log finds the key without a certificate.
void report_left_container(const std::string& container, const std::string& where,
                           const std::string& why, std::ostream& err);

// Runs the program on its arguments (without the program name); messages go to `err`
// (never the password or key bytes). Returns the exit code.
int run_vaultlink(const std::vector<std::string>& args, std::ostream& err);

}  // namespace velmora::vaultlink
