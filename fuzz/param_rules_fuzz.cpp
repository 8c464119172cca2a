// Parameter values against the rules: the first byte picks the rule (or the catch-all
// rule), the rest is the value. The verdict must agree with a whole-value match and the
// length limit, and the reply text must be built for every fault.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/param_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& rules = velmora::param_rules();
    velmora::param_rule rule =
        data[0] < rules.size() ? rules[data[0]] : velmora::find_param_rule("sourcedata");
    std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
    velmora::param_verdict v = velmora::validate_param_value(rule, value);
    size_t start = 0, length = 0;
    bool found = velmora::search_param_pattern(rule, value, start, length);
    if (found && start + length > value.size()) __builtin_trap();
    if (v.ok() &&
        (value.empty() || value.size() > rule.max_length || !found || length != value.size()))
        __builtin_trap();
    if (!v.ok() && velmora::param_error_reply(rule.name, v).empty()) __builtin_trap();
    return 0;
}
