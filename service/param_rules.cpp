// Request parameter rules: the rule table, the lookup of a parameter's rule and the
// check of a value with its 400 reply. The expressions are compiled and matched by
// param_pattern.cpp.

#include "service/param_rules.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "service/param_pattern.h"
#include "service/replies.h"

namespace velmora {

namespace {

struct rule_source {
    const char* name;
    const char* expression;
    std::size_t max_length;
};

// The table in the order it is built. Expressions exactly as the rules state them.
constexpr rule_source k_rule_sources[] = {
    {"provider", R"(^[\w-]+)", 64},
    {"devname", R"(^[a-fA-F0-9]+)", 64},
    {"appname", R"(^[\w-]+)", 64},
    {"vecname", R"(^[\{\}\w-]+)", 64},
    {"pin", R"(^[\w]+)", 10},
    {"sopin", R"(^[\w]+)", 10},
    {"challenge", R"(^[a-fA-F0-9]+)", 32},
    {"userpin", R"(^[\w]+)", 10},
    {"oldpin", R"(^[\w]+)", 10},
    {"newpin", R"(^[\w]+)", 10},
    {"adminpin", R"(^[\w]+)", 10},
    {"newuserpin", R"(^[\w]+)", 10},
    {"seal", R"(0|1)", 1},
    {"sign", R"(0|1)", 1},
    {"cert", R"(^MII[-A-Za-z0-9+/=\s]+)", 65536},
    {"coding", R"(plain|hex|base64)", 6},
    {"bitslen", R"(256|1024|2048)", 4},
    {"authkey", R"(^[a-fA-F0-9]+)", 32},
    {"symalgid", R"(SGD_(SM1|SSF33|SM4)_(ECB|CBC|CFB|OFB|MAC))", 13},
    {"hashalg", R"(SGD_(SM3|SHA1|SHA256|SHA384|SHA512))", 10},
    {"encryptalg", R"(sm4|SM4|rc4|RC4|3des|3DES)", 10},
    {"cmstype", R"(sm2|SM2|rsa|RSA)", 10},
    {"certtype", R"(sm2|SM2|rsa|RSA)", 10},
};

// Any non-empty value matches as a whole; the check is in effect the length test.
constexpr const char* k_default_expression = R"((\s|\S)+)";

struct rule_table {
    std::vector<std::unique_ptr<param_pattern>> patterns;
    std::vector<param_rule> rules;
    std::map<std::string, std::size_t, std::less<>> index;
    const param_pattern* default_pattern = nullptr;
};

const param_pattern* compile_into(rule_table& t, const char* expression) {
    auto p = std::make_unique<param_pattern>();
    if (!compile_param_pattern(expression, *p)) {
        // The table is fixed: an expression outside the subset is a build fault.
        std::fprintf(stderr, "param_rules: unsupported expression %s\n", expression);
        std::abort();
    }
    t.patterns.push_back(std::move(p));
    return t.patterns.back().get();
}

// Built on first use by one thread (thread-safe static initialisation) and never
// destroyed: worker threads may still check parameters while the process ends.
const rule_table& table() {
    static const rule_table* t = [] {
        auto* built = new rule_table;
        for (const auto& src : k_rule_sources) {
            param_rule r{src.name, src.expression, src.max_length,
                         compile_into(*built, src.expression)};
            built->index.emplace(r.name, built->rules.size());
            built->rules.push_back(std::move(r));
        }
        built->default_pattern = compile_into(*built, k_default_expression);
        return built;
    }();
    return *t;
}

}  // namespace

void build_param_rules() { (void)table(); }

const std::vector<param_rule>& param_rules() { return table().rules; }

param_rule find_param_rule(std::string_view name) {
    const rule_table& t = table();
    auto it = t.index.find(name);
    if (it != t.index.end()) return t.rules[it->second];
    return param_rule{std::string(name), k_default_expression, k_default_param_max_length,
                      t.default_pattern};
}

bool search_param_pattern(const param_rule& rule, std::string_view value, std::size_t& start,
                          std::size_t& length) {
    return rule.pattern && search_param_pattern(*rule.pattern, value, start, length);
}

param_verdict validate_param_value(const param_rule& rule, std::optional<std::string_view> value) {
    param_verdict v;
    if (!value || value->empty()) {
        v.fault = param_fault::missing;
        return v;
    }
    std::size_t start = 0, length = 0;
    const std::size_t zero = value->find('\0');
    if (!search_param_pattern(rule, *value, start, length)) {
        v.fault = param_fault::bad_format;
        v.position = 1;
        return v;
    }
    // The position is the match's length plus one wherever the match starts; for
    // the rules anchored with ^ that is the first byte that breaks the pattern.
    if (length < value->size() && (zero == std::string_view::npos || length < zero)) {
        v.fault = param_fault::bad_format;
        v.position = length + 1;
        return v;
    }
    // Handlers read values as zero-terminated texts: a zero byte would cut the value
    // and the route would sign, digest or write less than was sent.
    if (zero != std::string_view::npos) {
        v.fault = param_fault::bad_format;
        v.position = zero + 1;
        return v;
    }
    if (value->size() > rule.max_length) {
        v.fault = param_fault::too_long;
        v.max_length = rule.max_length;
    }
    return v;
}

std::string param_error_reply(std::string_view name, const param_verdict& verdict) {
    std::string out;
    switch (verdict.fault) {
        case param_fault::none:
            return out;
        case param_fault::missing:
            out = R"({"status": 400, "message":"Missing Parameter:[)";
            out += json_escape(name);
            out += R"(]!"})";
            return out;
        case param_fault::bad_format:
            out = R"({"status": 400, "message":"Parameter:[)";
            out += json_escape(name);
            out += "] bad format at position [" + std::to_string(verdict.position) + R"(]!"})";
            return out;
        case param_fault::too_long:
            out = R"({"status": 400, "message":"Parameter:[)";
            out += json_escape(name);
            out += "] exceeds MAX length [" + std::to_string(verdict.max_length) + R"(]!"})";
            return out;
    }
    return out;
}

bool check_param_value(std::string_view name, std::optional<std::string_view> value,
                       std::string& error_reply) {
    param_rule rule = find_param_rule(name);
    param_verdict verdict = validate_param_value(rule, value);
    if (verdict.ok()) return true;
    error_reply = param_error_reply(rule.name, verdict);
    return false;
}

bool param_value_present(std::optional<std::string_view> value) {
    return value.has_value() && !value->empty();
}

}  // namespace velmora
