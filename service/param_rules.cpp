// Request parameter rules: the rule table, a compiler for the small ECMAScript
// subset the rules are written in, and the matcher.
//
// The subset: "^" at the start, literal characters, escapes (\w \W \s \S \d \D and
// escaped punctuation), bracket classes with ranges and escapes, groups "( | )" and
// top-level alternation, and "+" after a single-character item. A group under "+"
// must consist of single-character alternatives (as in (\s|\S)+) and is folded into
// one class, so every "+" is a class run. The matcher walks the expression's nodes
// with backtracking (ordered alternation, greedy runs, as ECMAScript specifies);
// a run is measured with a loop, so recursion depth depends on the expression only,
// never on the value: 64 KiB values are safe on a small worker stack.

#include "service/param_rules.h"

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "service/replies.h"

namespace velmora {

namespace {

using char_set = std::bitset<256>;

struct node {
    enum class kind { begin, chars, group };
    kind type = kind::chars;
    char_set set;                                 // kind::chars: the characters one step admits
    bool plus = false;                            // kind::chars: one or more, greedy
    std::vector<std::vector<node>> alternatives;  // kind::group, in order
};

// ECMAScript classes for 8-bit text: \w is [A-Za-z0-9_], \s the ASCII white space
// (space, \t, \n, \v, \f, \r), \d [0-9]. Bytes from 0x80 up are in none of them.
char_set word_chars() {
    char_set s;
    for (int c = 'a'; c <= 'z'; ++c) s.set(c);
    for (int c = 'A'; c <= 'Z'; ++c) s.set(c);
    for (int c = '0'; c <= '9'; ++c) s.set(c);
    s.set('_');
    return s;
}

char_set space_chars() {
    char_set s;
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) s.set(static_cast<unsigned char>(c));
    return s;
}

char_set digit_chars() {
    char_set s;
    for (int c = '0'; c <= '9'; ++c) s.set(c);
    return s;
}

char_set single(unsigned char c) {
    char_set s;
    s.set(c);
    return s;
}

class compiler {
  public:
    explicit compiler(std::string_view text) : text_(text) {}

    bool compile(std::vector<node>& out) {
        node top;
        if (!parse_alternatives(top)) return false;
        if (pos_ != text_.size()) return false;
        if (top.alternatives.size() == 1) {
            out = std::move(top.alternatives.front());
        } else {
            top.type = node::kind::group;
            out.clear();
            out.push_back(std::move(top));
        }
        return true;
    }

  private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    bool parse_alternatives(node& group) {
        group.alternatives.emplace_back();
        for (;;) {
            if (!parse_sequence(group.alternatives.back())) return false;
            if (at_end() || peek() != '|') return true;
            ++pos_;
            group.alternatives.emplace_back();
        }
    }

    bool parse_sequence(std::vector<node>& seq) {
        while (!at_end() && peek() != '|' && peek() != ')') {
            node n;
            if (!parse_atom(n)) return false;
            if (!at_end() && peek() == '+') {
                ++pos_;
                if (!make_run(n)) return false;
            }
            seq.push_back(std::move(n));
        }
        return true;
    }

    // "+" applies to one character step; a group of single-character alternatives
    // is folded into one class first.
    static bool make_run(node& n) {
        if (n.type == node::kind::group) {
            char_set all;
            for (const auto& alt : n.alternatives) {
                if (alt.size() != 1 || alt[0].type != node::kind::chars || alt[0].plus)
                    return false;
                all |= alt[0].set;
            }
            n = node{};
            n.set = all;
        }
        if (n.type != node::kind::chars || n.plus) return false;
        n.plus = true;
        return true;
    }

    bool parse_atom(node& n) {
        char c = peek();
        ++pos_;
        switch (c) {
            case '^':
                n.type = node::kind::begin;
                return true;
            case '(':
                n.type = node::kind::group;
                if (!parse_alternatives(n)) return false;
                if (at_end() || peek() != ')') return false;
                ++pos_;
                return true;
            case '[':
                n.type = node::kind::chars;
                return parse_class(n.set);
            case '\\':
                n.type = node::kind::chars;
                return parse_escape(n.set);
            case '+':
            case '*':
            case '?':
            case '{':
            case '}':
            case ']':
            case '.':
            case '$':
                return false;  // not in the subset the rules use
            default:
                n.type = node::kind::chars;
                n.set = single(static_cast<unsigned char>(c));
                return true;
        }
    }

    bool parse_escape(char_set& s) {
        if (at_end()) return false;
        char c = peek();
        ++pos_;
        switch (c) {
            case 'w':
                s = word_chars();
                return true;
            case 'W':
                s = ~word_chars();
                return true;
            case 's':
                s = space_chars();
                return true;
            case 'S':
                s = ~space_chars();
                return true;
            case 'd':
                s = digit_chars();
                return true;
            case 'D':
                s = ~digit_chars();
                return true;
            default:
                // Escaped punctuation stands for itself; letters and digits would be
                // escapes this subset does not know.
                if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                    return false;
                s = single(static_cast<unsigned char>(c));
                return true;
        }
    }

    bool parse_class(char_set& s) {
        s.reset();
        while (!at_end() && peek() != ']') {
            char_set item;
            int low = -1;  // a single character that may open a range
            char c = peek();
            ++pos_;
            if (c == '\\') {
                std::size_t before = pos_;
                if (!parse_escape(item)) return false;
                if (item.count() == 1) low = static_cast<unsigned char>(text_[before]);
            } else {
                item = single(static_cast<unsigned char>(c));
                low = static_cast<unsigned char>(c);
            }
            // A range a-b; a "-" first or last in the class is a literal.
            if (low >= 0 && pos_ + 1 < text_.size() && peek() == '-' && text_[pos_ + 1] != ']') {
                ++pos_;
                int high = static_cast<unsigned char>(peek());
                ++pos_;
                if (high == '\\') return false;  // escaped range ends are not used
                if (high < low) return false;
                for (int x = low; x <= high; ++x) item.set(x);
            }
            s |= item;
        }
        if (at_end()) return false;
        ++pos_;  // ']'
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Continuation of a match: what follows the current sequence once it is done.
struct continuation {
    const std::vector<node>* seq;
    std::size_t index;
    const continuation* next;
};

bool match_from(std::string_view v, const std::vector<node>& seq, std::size_t i, std::size_t pos,
                const continuation* k, std::size_t& end) {
    if (i == seq.size()) {
        if (!k) {
            end = pos;
            return true;
        }
        return match_from(v, *k->seq, k->index, pos, k->next, end);
    }
    const node& n = seq[i];
    switch (n.type) {
        case node::kind::begin:
            return pos == 0 && match_from(v, seq, i + 1, pos, k, end);
        case node::kind::chars: {
            if (!n.plus) {
                return pos < v.size() && n.set.test(static_cast<unsigned char>(v[pos])) &&
                       match_from(v, seq, i + 1, pos + 1, k, end);
            }
            std::size_t run = 0;
            while (pos + run < v.size() && n.set.test(static_cast<unsigned char>(v[pos + run])))
                ++run;
            for (std::size_t c = run; c >= 1; --c) {
                if (match_from(v, seq, i + 1, pos + c, k, end)) return true;
            }
            return false;
        }
        case node::kind::group: {
            continuation after{&seq, i + 1, k};
            for (const auto& alt : n.alternatives) {
                if (match_from(v, alt, 0, pos, &after, end)) return true;
            }
            return false;
        }
    }
    return false;
}

}  // namespace

struct param_pattern {
    std::vector<node> nodes;
    bool anchored = false;  // starts with "^": only a match at the start counts
};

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
    if (!compiler(expression).compile(p->nodes)) {
        // The table is fixed: an expression outside the subset is a build fault.
        std::fprintf(stderr, "param_rules: unsupported expression %s\n", expression);
        std::abort();
    }
    p->anchored = !p->nodes.empty() && p->nodes.front().type == node::kind::begin;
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
    if (!rule.pattern) return false;
    const param_pattern& p = *rule.pattern;
    std::size_t last_start = p.anchored ? 0 : value.size();
    for (std::size_t s = 0; s <= last_start; ++s) {
        std::size_t end = 0;
        if (match_from(value, p.nodes, 0, s, nullptr, end)) {
            start = s;
            length = end - s;
            return true;
        }
    }
    return false;
}

param_verdict validate_param_value(const param_rule& rule, std::optional<std::string_view> value) {
    param_verdict v;
    if (!value || value->empty()) {
        v.fault = param_fault::missing;
        return v;
    }
    std::size_t start = 0, length = 0;
    if (!search_param_pattern(rule, *value, start, length)) {
        v.fault = param_fault::bad_format;
        v.position = 1;
        return v;
    }
    // The position is the match's length plus one wherever the match starts; for
    // the rules anchored with ^ that is the first byte that breaks the pattern.
    if (length < value->size()) {
        v.fault = param_fault::bad_format;
        v.position = length + 1;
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
