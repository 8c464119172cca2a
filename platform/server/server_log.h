// The framework's logger is the program's one log writer (base/log_writer.h), under the
// names the server and the service are written against.
#pragma once

#include "base/log_writer.h"

namespace velmora::server {

using ::velmora::k_default_log_name;
using ::velmora::k_log_rotate_size;
using ::velmora::log_escape;
using ::velmora::log_function_name;
using ::velmora::log_level;
using ::velmora::log_open;
using ::velmora::log_text;
using ::velmora::log_vwrite;
using ::velmora::log_write;

}  // namespace velmora::server

#define SERVER_LOG_AT(level, ...) VELMORA_LOG_AT(level, __VA_ARGS__)
#define SERVER_LOG_INFO(...) SERVER_LOG_AT(info, __VA_ARGS__)
#define SERVER_LOG_WARN(...) SERVER_LOG_AT(warn, __VA_ARGS__)
#define SERVER_LOG_ERROR(...) SERVER_LOG_AT(error, __VA_ARGS__)
#define SERVER_LOG_FATAL(...) SERVER_LOG_AT(fatal, __VA_ARGS__)
