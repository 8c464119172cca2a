// The certstore command line: list, add, remove and export the certificates of the
// current user's stores, create key containers, import a PKCS#12 file into a store
// and a container (linked by the certificate's key-provider property) and export one
// again, and manage the installed-provider list.
//
//   certstore list [--store NAME]
//   certstore add [--store NAME] FILE...              DER or PEM certificates
//   certstore remove [--store NAME] THUMBPRINT
//   certstore export [--store NAME] THUMBPRINT --out FILE [--pem]
//   certstore create-container NAME [--provider P] [--keyspec exchange|signature] [--bits N]
//   certstore containers [--provider P]
//   certstore import-pfx FILE [--store NAME] [--container NAME] [--provider P]
//                        [--keyspec exchange|signature] [PASSWORD SOURCE]
//   certstore export-pfx THUMBPRINT --out FILE [--store NAME] [PASSWORD SOURCE]
//   certstore providers | provider-add NAME [--type N] | provider-remove NAME
// PASSWORD SOURCE: --password-file FILE ("-": the first line of standard input) or
// --password-env VARIABLE; none means an empty password (a file that has a password
// then fails with "no password was given"). Passwords are never taken
// as an argument, which other users could read in the process list.
// The store is "MY" by default; only stores that exist (the standard ones always
// do) are accepted, so a mistyped name is an error, not a new store.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace velmora::certstore {

// Exit statuses, the same for softkey: done, failed (a wrong password included), and
// a command line that is not understood (unknown command or option, missing or extra
// arguments).
inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_failed = 1;
inline constexpr int k_exit_usage = 2;

// The operations under the commands (store_access.h, pfx_transfer.h and the file and
// option helpers) answer a result_code, RESULT_OK or the Win32 code of what failed,
// with the message beside it; only the commands and run_certstore answer the exit
// status, here as in vaultlink's run_vaultlink.

// Runs one command (`args` without the program name) from the command table: an
// unknown command, an option the command does not take, or too few or too many
// arguments answer k_exit_usage with the usage on `err`. Results go to `out`, error
// messages ("certstore: ...", codes with the system's text) to `err`. Answers the
// exit status.
int run_certstore(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmora::certstore
