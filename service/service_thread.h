// The thread that runs the HTTPS service: names the log file, hands the configuration
// tables to the server object and runs the server loop, which does not come back
// while the service runs.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Thread procedure; the parameter is not used. Returns 0 only if the server loop ever
// returns.
uint32_t service_thread(void* parameter);

// The log path for a TEMP value (UTF-16, as read): TEMP + "/acl_service.log" when that
// fits the 260-character path buffer (terminator included); otherwise empty, and the
// caller falls back to the framework's default log name.
std::u16string service_log_path(const std::u16string& temp);

// The address the server loop listens on: listen_address, or 127.0.0.1 with the port
// of VELMORA_LISTEN_PORT when that is set to a port number, 0 for a free one (for
// tests; the host is always the loopback address).
std::string service_listen_address();

}  // namespace velmora
