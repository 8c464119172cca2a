// The request side of the parameter rules: the rule verdict itself is pure (see
// param_rules.h); here the value is read from the request and a failure is written.
#include "service/handler_support.h"

#include <algorithm>
#include <optional>

#include "service/param_rules.h"
#include "service/replies.h"

namespace velmora {

bool check_param(http_request& req, http_response& res, std::string_view name) {
    // The whole value as sent, so that the rule sees every byte, a zero byte included.
    const secure_string* value = server::find_param(req.params(), name);
    std::optional<std::string_view> v;
    if (value) v = std::string_view(*value);
    std::string reply;
    if (check_param_value(name, v, reply)) return true;
    write_error_reply(res, reply);
    return false;
}

bool check_no_zero_bytes(http_request& req, http_response& res) {
    const server::param_list& list = req.params();
    for (const auto& [name, value] : list) {
        const std::size_t zero = value.find('\0');
        if (zero == secure_string::npos) continue;
        // A later occurrence of a name is never read.
        if (server::find_param(list, name) != &value) continue;
        param_verdict verdict;
        verdict.fault = param_fault::bad_format;
        verdict.position = zero + 1;
        write_error_reply(res, param_error_reply(name, verdict));
        return false;
    }
    return true;
}

bool param_present(const http_request& req, std::string_view name) {
    const char* value = req.param(name);
    return value && *value;
}

bool params_present(const http_request& req, std::string_view first, std::string_view second) {
    return param_present(req, first) && param_present(req, second);
}

std::string param_or(const http_request& req, std::string_view name, std::string_view fallback) {
    const char* value = req.param(name);
    if (!value || !*value) return std::string(fallback);
    return value;
}

secure_string secret_param_or(const http_request& req, std::string_view name,
                              std::string_view fallback) {
    const char* value = req.param(name);
    const std::string_view text = value && *value ? std::string_view(value) : fallback;
    // On the heap even when short: a short string keeps its characters inside itself,
    // which is on the handler's stack here, and nothing would wipe them there.
    secure_string out;
    out.reserve(std::max<size_t>(text.size(), sizeof(secure_string)));
    out.assign(text);
    return out;
}

}  // namespace velmora
