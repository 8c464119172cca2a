// Windows command lines: quoting an argument and splitting a line as the Windows
// command-line parser does; see command_line.h.
#include "platform/win/command_line.h"

namespace velmora::win {

namespace {

// The whole value is always quoted, so "" comes back as one empty argument. A run of backslashes
// is counted before looking at the next character. Before a quotation mark the run is doubled plus
// one, to escape that mark; before the closing mark it is doubled; anywhere else it is copied as
// is, because the parser takes backslashes literally unless a quotation mark follows. For example,
// a\"b becomes "a\\\"b".
template <class S>
S quote_argument(const S& value) {
    S out = "\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < value.size() && value[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == value.size()) {
            // Doubled, so that the closing quotation mark stays one.
            out.append(backslashes * 2, '\\');
            break;
        }
        if (value[i] == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out.push_back('"');
        } else {
            out.append(backslashes, '\\');
            out.push_back(value[i]);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string quote_command_line_argument(const std::string& value) { return quote_argument(value); }

// args is cleared first, so on false it is left empty.
bool split_command_line(const std::string& line, std::vector<std::string>& args) {
    args.clear();
    size_t i = 0;
    const size_t n = line.size();
    // The program name: no escapes, up to the next quotation mark or blank.
    std::string program;
    // A quoted program name runs to the next quotation mark with backslashes taken literally, so
    // "C:\dir\x.exe" keeps them. An unclosed quotation takes the rest of the line.
    if (i < n && line[i] == '"') {
        size_t close = line.find('"', i + 1);
        if (close == std::string::npos) close = n;
        program = line.substr(i + 1, close - i - 1);
        i = close < n ? close + 1 : n;
    } else {
        while (i < n && line[i] != ' ' && line[i] != '\t') program.push_back(line[i++]);
    }
    // A line such as "" x gives an empty program name and is refused.
    if (program.empty()) return false;
    args.push_back(std::move(program));

    // Each pass skips blanks, then builds one argument up to an unquoted blank. Quotation marks
    // may open and close inside an argument, so ab"c d"e gives abc de.
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char c = line[i];
            if (c == '\\') {
                size_t backslashes = 0;
                while (i < n && line[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                // 2n backslashes before a quotation mark give n backslashes, and the mark is left
                // for the next pass to toggle quoting. 2n+1 give n backslashes plus a literal
                // mark, which is consumed here: a\\\"b gives a\"b.
                if (i < n && line[i] == '"') {
                    arg.append(backslashes / 2, '\\');
                    if (backslashes % 2) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    // Backslashes not followed by a quotation mark are kept as they are, so a\\b
                    // stays a\\b.
                    arg.append(backslashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes, "" is one literal quotation mark.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t')) break;
            arg.push_back(c);
            ++i;
        }
        // The argument is pushed even when empty, so a lone "" still counts as one argument.
        args.push_back(std::move(arg));
    }
    return true;
}

}  // namespace velmora::win
