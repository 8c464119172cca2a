// Rule expressions compiled for matching: the compiler that turns a parameter rule's
// expression text into a pattern, and the search of a pattern in a value. The rule
// table (param_rules.h) compiles each expression once and checks values through
// search_param_pattern.
//
// The expressions are written as ECMAScript expressions and matched with ECMAScript
// search semantics (leftmost match, ordered alternation, greedy repetition), but by a
// small matcher of our own: a backtracking regex engine recurses per character and
// overflows a worker thread's stack on the 65536-byte values the rules admit. The
// matcher recurses only per node of the expression, never per byte of the value.
#pragma once

#include <bitset>
#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora {

// Compiled form of a rule's expression: a sequence of nodes, each one character step
// (possibly a greedy run), a group of alternatives, or the "^" anchor.
struct param_pattern {
    using char_set = std::bitset<256>;
    struct node {
        enum class kind { begin, chars, group };
        kind type = kind::chars;
        char_set set;                                 // kind::chars: the characters one step admits
        bool plus = false;                            // kind::chars: one or more, greedy
        std::vector<std::vector<node>> alternatives;  // kind::group, in order
    };
    std::vector<node> nodes;
    bool anchored = false;  // starts with "^": only a match at the start counts
};

// Compiles `expression` into `out`. The subset: "^" at the start, literal characters,
// escapes (\w \W \s \S \d \D and escaped punctuation), bracket classes with ranges
// and escapes, groups and alternation, and "+" after a single-character item or a
// group of single-character alternatives. Returns false for an expression outside
// it (then `out` is not to be used).
bool compile_param_pattern(std::string_view expression, param_pattern& out);

// Leftmost match of `pattern` in `value`, as an ECMAScript search would find it.
// Returns true and sets `start`/`length` when there is one.
bool search_param_pattern(const param_pattern& pattern, std::string_view value, std::size_t& start,
                          std::size_t& length);

}  // namespace velmora
