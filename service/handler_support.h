// What every route handler uses between the servlet and its reply: the parameter checks
// (which write the 400 reply themselves; the dispatcher runs them for the parameters a
// route-table row requires), presence tests, reading parameters with defaults. A
// handler, called with its row's parameters checked and its row's lock held, reads:
//
//   bool handle_x(http_request& req, http_response& res) {
//       std::string dev = param_or(req, "devname");
//       ...
//       if (rc != RESULT_OK) return reply_skf_error(res, rc, 500);
//       return write_reply(req, res, data_reply(out));
//   }
#pragma once

#include <string>
#include <string_view>

#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
#include "base/secure_buffer.h"

namespace velmora {

using server::http_request;
using server::http_response;

// Checks the required parameter `name` (first occurrence, name without regard to
// case) against its rule. True when valid; on false the 400 reply has been written and
// the response ended, and the handler must answer false at once.
bool check_param(http_request& req, http_response& res, std::string_view name);

// check_param on each name in order (two to five names); stops at the first failure.
template <typename... Names>
bool check_params(http_request& req, http_response& res, Names... names) {
    static_assert(sizeof...(Names) >= 2 && sizeof...(Names) <= 5, "two to five parameters");
    return (check_param(req, res, std::string_view(names)) && ...);
}

// Handlers read every value as a zero-terminated text, which a zero byte would cut:
// the first parameter (first occurrence of its name) holding one is answered with the
// 400 "bad format at position N" reply, N the zero byte's one-based position, naming
// the parameter as sent. True when no value holds one. The dispatcher runs it after
// the row's checks, before any lock.
bool check_no_zero_bytes(http_request& req, http_response& res);

// The parameter is given and not empty (no rule, no reply).
bool param_present(const http_request& req, std::string_view name);
// Both are given and not empty; the second is not looked at when the first is missing.
bool params_present(const http_request& req, std::string_view first, std::string_view second);

// The decoded value, or `fallback` when the parameter is absent or empty.
std::string param_or(const http_request& req, std::string_view name,
                     std::string_view fallback = {});

// The same for a secret (a PIN, a password, key or plaintext bytes): the copy is
// wiped when released, so the handler's value does not outlive the call.
secure_string secret_param_or(const http_request& req, std::string_view name,
                              std::string_view fallback = {});

// The parameter as the framework gives it: null when absent.
inline const char* param_raw(const http_request& req, std::string_view name) {
    return req.param(name);
}

}  // namespace velmora
