// The command-line quoting rules both ways, against the Windows command-line parser's
// documented behaviour.
#include "platform/win/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmora::win::quote_command_line_argument;
using velmora::win::split_command_line;

// Every value is quoted, appended after a quoted program name and split back; each must return as
// exactly one unchanged argument. The list covers empty values, blanks, tabs, embedded quotation
// marks, trailing backslashes and backslashes before quotation marks, where quoting differs from
// plain copying.
TEST(CommandLine, QuotedValuesComeBackUnchanged) {
    const std::vector<std::string> values = {
        "",          "plain", "two words", "say \"hi\"", "trailing\\", "\\\\server\\share\\",
        "back\\\"q", "\"",    "\\",        "tab\there",  "a\\\\\"b",   "{GUID} \"x\" \\\" y",
    };
    // The program path holds no quotation mark, so the splitter's escape-free program rule returns
    // it whole.
    std::string line = quote_command_line_argument("/opt/velmora/vaultlink");
    for (const std::string& v : values) line += " " + quote_command_line_argument(v);
    std::vector<std::string> args;
    ASSERT_TRUE(split_command_line(line, args));
    ASSERT_EQ(args.size(), values.size() + 1);
    EXPECT_EQ(args[0], "/opt/velmora/vaultlink");
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(args[i + 1], values[i]) << line;
}

// Each row pairs a line with its expected arguments. The rows cover backslashes halved only before
// a quotation mark, "" inside quotes, and quotes opening inside a word.
TEST(CommandLine, SplitsAsTheWindowsParserDoes) {
    struct row {
        const char* line;
        std::vector<std::string> args;
    } rows[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" -c", {"C:\\Program Files\\x.exe", "-c"}},
        {"p a\\\\b \"c d\"", {"p", "a\\\\b", "c d"}},
        {"p \"a\\\"b\"", {"p", "a\"b"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p \"\"", {"p", ""}},
        {"p ab\"c d\"e", {"p", "abc de"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        std::vector<std::string> args;
        ASSERT_TRUE(split_command_line(r.line, args));
        EXPECT_EQ(args, r.args);
    }
    std::vector<std::string> args;
    // An empty line and an empty quoted program name must both fail.
    EXPECT_FALSE(split_command_line("", args));
    EXPECT_FALSE(split_command_line("\"\" x", args));
}

}  // namespace
