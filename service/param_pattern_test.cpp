// Tests of the rule expression compiler and matcher through param_pattern.h: an
// ECMAScript engine as an independent peer on the rules' expressions and short values,
// and expressions outside the subset refused rather than compiled into something else.

// libstdc++'s regex automaton trips GCC 12's -Wmaybe-uninitialized when optimised
// with sanitizers (a known false positive inside std::function moves); the pragma
// comes before every include because the warning is reported in library headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "service/param_pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "service/param_rules.h"

namespace velmora {
namespace {

// std::regex follows ECMAScript exactly and is fine on short values: the matcher
// must find the same leftmost match for every rule on every value tried.
TEST(ParamPattern, AgreesWithAnEcmascriptEngineOnShortValues) {
    const std::string alphabet = "01245689abfxAFMIS_-{}+/= \n\xE4GDHCBEOQR3p";
    const std::vector<std::string> seeds = {
        "SGD_SM3",   "SGD_SHA512", "SGD_SM1_OFB", "SGD_SSF33_CFB", "xSGD_SM4_MAC", "SGD_SM4_",
        "plain",     "xhex",       "base6",       "1024",          "2562048",      "MIIBIjAN",
        "MII\n-+/=", "RC4",        "3des",        "{ab}-_",        "rsasm2",       "10",
        "01"};
    std::mt19937 rng(20261215);
    std::vector<std::string> values = seeds;
    for (int i = 0; i < 300; ++i) {
        std::string v;
        std::size_t n = 1 + rng() % 14;
        for (std::size_t j = 0; j < n; ++j) v += alphabet[rng() % alphabet.size()];
        values.push_back(v);
        // Mutated seeds reach deeper into the alternatives.
        std::string m = seeds[rng() % seeds.size()];
        m[rng() % m.size()] = alphabet[rng() % alphabet.size()];
        values.push_back(m);
    }
    std::vector<param_rule> rules = param_rules();
    rules.push_back(find_param_rule("data"));
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.name);
        param_pattern pattern;
        ASSERT_TRUE(compile_param_pattern(rule.expression, pattern));
        std::regex re(rule.expression);
        for (const auto& v : values) {
            SCOPED_TRACE(::testing::PrintToString(v));
            std::smatch m;
            bool expected = std::regex_search(v, m, re);
            std::size_t start = 0, length = 0;
            bool found = search_param_pattern(pattern, v, start, length);
            ASSERT_EQ(found, expected);
            if (found) {
                EXPECT_EQ(start, static_cast<std::size_t>(m.position(0)));
                EXPECT_EQ(length, static_cast<std::size_t>(m.length(0)));
            }
        }
    }
}

// Each of these would match something else than ECMAScript means if it were taken
// literally or half-parsed, so the compiler refuses it.
TEST(ParamPattern, RefusesExpressionsOutsideTheSubset) {
    const char* cases[] = {"a*",    "a?",    "a{2}",  ".",   "a$",    "[ab",       "(ab", "ab)",
                           R"(\1)", R"(\q)", "(ab)+", "a++", "[z-a]", R"([a-\z])", "+a"};
    for (const char* expression : cases) {
        SCOPED_TRACE(expression);
        param_pattern pattern;
        EXPECT_FALSE(compile_param_pattern(expression, pattern));
    }
}

}  // namespace
}  // namespace velmora
