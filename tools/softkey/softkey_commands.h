// The command line of `softkey`, the personalisation tool of the software USB key. It
// creates and inspects devices, applications, containers, keys, certificates and files
// directly in the key's folder (as a token vendor's tool would), for tests and the run
// script. PINs and the device authentication key are never built in: they come from
// the options or from the installation settings VELMORA_DEVICE_ADMIN_PIN,
// VELMORA_DEVICE_USER_PIN and VELMORA_DEVICE_AUTH_KEY.
//
//   softkey [--module NAME] [--dir DIR] COMMAND ARGS...     (softkey --help)
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace softkey {

// Exit statuses, as certstore's: done, failed, and a command line that is not
// understood (unknown command or option, missing or extra arguments).
inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_failed = 1;
inline constexpr int k_exit_usage = 2;

// Runs one command line (`args` without the program name) for one of the modules
// `module_names` names (space-separated: the module files the build makes). Results
// and the usage asked for go to `out`; warnings, error messages ("softkey: ...") and
// the usage after a command line that is not understood to `err`. Answers the exit
// status.
int run_softkey(const std::vector<std::string>& args, const std::string& module_names,
                std::ostream& out, std::ostream& err);

}  // namespace softkey
