// The compiler and matcher of the rule expressions; see param_pattern.h.
//
// A group under "+" must consist of single-character alternatives (as in (\s|\S)+)
// and is folded into one class, so every "+" is a class run. The matcher walks the
// expression's nodes with backtracking (ordered alternation, greedy runs, as ECMAScript
// specifies); a run is measured with a loop, so recursion depth depends on the
// expression only, never on the value: 64 KiB values are safe on a small worker stack.

#include "service/param_pattern.h"

#include <algorithm>

namespace velmora {

namespace {

using char_set = param_pattern::char_set;
using node = param_pattern::node;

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
            // A run of any byte (the default rule) takes the rest of the value at once.
            std::size_t run = 0;
            if (n.set.all()) {
                run = v.size() - std::min(pos, v.size());
            } else {
                while (pos + run < v.size() && n.set[static_cast<unsigned char>(v[pos + run])])
                    ++run;
            }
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

bool compile_param_pattern(std::string_view expression, param_pattern& out) {
    if (!compiler(expression).compile(out.nodes)) return false;
    out.anchored = !out.nodes.empty() && out.nodes.front().type == node::kind::begin;
    return true;
}

bool search_param_pattern(const param_pattern& p, std::string_view value, std::size_t& start,
                          std::size_t& length) {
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

}  // namespace velmora
