// The thread that runs the HTTPS service: names the log file, hands the configuration
// tables to the server object and runs the server loop, which does not come back
// while the service runs.
#pragma once

#include <cstdint>
#include <string>

#include "base/result_code.h"

namespace velmora {

// Thread procedure; the parameter is not used. Returns 0 only if the server loop ever
// returns.
uint32_t service_thread(void* parameter);

// The log path for a TEMP value (UTF-16, as read): TEMP + "/acl_service.log" when that
// fits the 260-character path buffer (terminator included); otherwise empty, and the
// caller falls back to the framework's default log name.
std::u16string service_log_path(const std::u16string& temp);

// Exit codes of a start that cannot serve. A second start in the session ends with
// SetForegroundWindow's result instead (1 when the running one was brought forward),
// and SIGTERM with 0.
// - k_exit_config: a setting or an installation file is wrong (VELMORA_LISTEN_PORT,
//   the key password, server.cer, server.pem); starting again changes nothing until it
//   is put right (78, EX_CONFIG of sysexits.h).
// - k_exit_unavailable: the address cannot be listened on, as when another program
//   holds the port (69, EX_UNAVAILABLE).
inline constexpr int k_exit_config = 78;
inline constexpr int k_exit_unavailable = 69;

// The address the server loop listens on: listen_address when VELMORA_LISTEN_PORT is
// unset; else 127.0.0.1 with its port, 1 to 65535 in decimal digits, or 0 for a free
// one that the server reports through VELMORA_READY_FD (for tests; the host is always
// the loopback address). RESULT_OK with `address`; any other value, the empty one
// included, answers SETTING_E_MALFORMED with `error` naming the variable and its value.
result_code service_listen_address(std::string& address, std::string& error);

}  // namespace velmora
