// Request parameter rules: the fixed table that every route handler checks its
// required parameters against before it takes a lock or touches a key. A rule is a
// parameter name, an expression and a maximum length in bytes; names outside the
// table fall under a catch-all rule. The functions here are pure: they take a value
// (or its absence) and give the verdict and the exact 400 reply text. The request
// and response side (`check_param`, `check_params`, `param_present`) is a thin layer
// over them in the servlet code. The expressions are ECMAScript expressions, compiled
// and matched by param_pattern.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Compiled form of a rule's expression (param_pattern.h); owned by the rule table,
// lives until exit.
struct param_pattern;

// One rule. Copies share the compiled pattern, which the table owns.
struct param_rule {
    std::string name;            // parameter name as handlers ask for it (case-sensitive key)
    std::string expression;      // the expression as written in the table
    std::size_t max_length = 0;  // inclusive, in bytes
    const param_pattern* pattern = nullptr;
};

// Maximum length of every parameter without a rule of its own (data, sourcedata...).
inline constexpr std::size_t k_default_param_max_length = 65536;

// Fills the table of the 23 rules (and the catch-all rule) once per process; safe
// when several threads call it at the same time. Every function below calls it, so
// callers need not.
void build_param_rules();

// The 23 rules in the order the table is built; for tests and diagnostics.
const std::vector<param_rule>& param_rules();

// The table's rule for `name` (exact, case-sensitive), or the catch-all rule
// ((\s|\S)+, 65536 bytes) carrying `name`.
param_rule find_param_rule(std::string_view name);

// Leftmost match of the rule's expression in `value`, as an ECMAScript search
// would find it (search_param_pattern of param_pattern.h on the rule's pattern).
// Returns true and sets `start`/`length` when there is one; false for a rule
// without a pattern.
bool search_param_pattern(const param_rule& rule, std::string_view value, std::size_t& start,
                          std::size_t& length);

// What a check found.
enum class param_fault {
    none,        // the value satisfies the rule
    missing,     // absent or empty
    bad_format,  // no match, or the match does not cover the whole value
    too_long,    // matches as a whole but is longer than the rule's maximum
};

struct param_verdict {
    param_fault fault = param_fault::none;
    std::size_t position = 0;    // bad_format: one-based position (match length + 1, or 1)
    std::size_t max_length = 0;  // too_long: the rule's maximum
    bool ok() const { return fault == param_fault::none; }
};

// Checks `value` (nullopt = the parameter is absent) against `rule`:
// 1. absent or empty -> missing;
// 2. no match -> bad_format at position 1;
// 3. a match shorter than the value -> bad_format at match length + 1 (wherever the
//    match starts);
// 4. a zero byte -> bad_format at its one-based position, unless 2 or 3 found a
//    break before it (handlers read values as zero-terminated texts, which it would
//    cut);
// 5. a whole match longer than the maximum -> too_long (a value of exactly the
//    maximum is valid).
param_verdict validate_param_value(const param_rule& rule, std::optional<std::string_view> value);

// The exact `param_error_reply` text for a failed verdict, naming `name` (JSON-escaped):
//   {"status": 400, "message":"Missing Parameter:[%s]!"}
//   {"status": 400, "message":"Parameter:[%s] bad format at position [%d]!"}
//   {"status": 400, "message":"Parameter:[%s] exceeds MAX length [%d]!"}
// Returns the empty text for a verdict that is ok.
std::string param_error_reply(std::string_view name, const param_verdict& verdict);

// The whole check of one named parameter: finds the rule of `name` and validates
// `value` (nullopt = absent; pass the first occurrence, the one the handler reads).
// Returns true when valid; on false `error_reply` holds the param_error_reply text,
// which names the rule's name (as the handler asked for it, not the client's spelling).
bool check_param_value(std::string_view name, std::optional<std::string_view> value,
                       std::string& error_reply);

// Presence test without any rule: the value is given and not empty.
bool param_value_present(std::optional<std::string_view> value);

}  // namespace velmora
