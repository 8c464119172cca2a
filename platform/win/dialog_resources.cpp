// Resource scripts and the per-module resource registry; see dialog_resources.h.
#include "platform/win/dialog_resources.h"
#include "base/codecs.h"

#include <mutex>
#include <sstream>

#include "base/winerror.h"

namespace velmora::win {
namespace {

// Splits a line into tokens: quoted texts (unescaped, marked by a leading '"') and
// bare words.
bool tokenize(std::string_view line, std::vector<std::string>& tokens) {
    // Blanks, tabs, carriage returns and commas all separate tokens, so "1,2" gives two tokens and
    // the carriage return that getline leaves at the end of a CRLF line adds no token.
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == ',') {
            ++i;
            continue;
        }
        if (c == '"') {
            std::string text = "\"";
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '\\' && i < line.size()) {
                    text += line[i++];
                } else if (d == '"') {
                    closed = true;
                    break;
                } else {
                    text += d;
                }
            }
            if (!closed) return false;
            tokens.push_back(std::move(text));
            continue;
        }
        // A bare word runs up to the next separator, and a quote inside it is part of the word:
        // ab"c is one token.
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != ',' &&
               line[i] != '\r')
            ++i;
        tokens.emplace_back(line.substr(start, i - start));
    }
    return true;
}

// Quoted tokens never count as numbers. Base 0 lets stoll read decimal, 0x hex and also octal
// after a leading 0 (010 is 8). Comparing `used` with the size rejects trailing text such as 12px,
// and the exceptions for no digits or out-of-range values turn into false.
bool number(const std::string& token, long long& out) {
    if (token.empty() || token[0] == '"') return false;
    try {
        size_t used = 0;
        out = std::stoll(token, &used, 0);
        return used == token.size();
    } catch (...) {
        return false;
    }
}

// Escapes were already resolved by tokenize; only the leading quote marker is dropped before the
// UTF-8 text is converted to UTF-16.
bool text(const std::string& token, std::u16string& out) {
    if (token.empty() || token[0] != '"') return false;
    out = velmora::utf8_to_utf16(token.substr(1));
    return true;
}

// The mutex guards the registry map. The map is reached through a pointer that is never deleted,
// so its destructor does not run at process exit.
std::mutex g_mutex;
std::map<HINSTANCE, std::shared_ptr<const module_resources>>& registry() {
    static auto* r = new std::map<HINSTANCE, std::shared_ptr<const module_resources>>;
    return *r;
}

}  // namespace

// `out` is reset first, so earlier contents never mix in; on failure it keeps what was parsed
// before the bad line. `open` points into a std::map node, which stays valid as later dialogs are
// inserted.
bool parse_resource_script(std::string_view script, module_resources& out, std::string& error) {
    out = module_resources{};
    std::istringstream in{std::string(script)};
    std::string line;
    int line_no = 0;
    dialog_template* open = nullptr;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(line_no) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++line_no;
        std::vector<std::string> t;
        if (!tokenize(line, t)) return fail("unterminated text");
        // Tokens are never empty, so t[0][0] exists. Any first token starting with '#' makes a
        // comment line, "#x" included.
        if (t.empty() || t[0][0] == '#') continue;
        const std::string& key = t[0];
        // n gathers, in order, every argument that parses as a number. Comparing n.size() with the
        // token count checks that all arguments except a named text or word are numbers. For
        // example, "DIALOGEX 7 0 0 200 100" gives n = {7, 0, 0, 200, 100}.
        std::vector<long long> n;
        for (size_t i = 1; i < t.size(); ++i) {
            long long v;
            if (number(t[i], v)) n.push_back(v);
        }
        if (key == "ICON") {
            long long id;
            // Icons are allowed only outside a dialog. The id is cast to uint16_t, so 65537
            // becomes 1, and a repeated id replaces the earlier icon.
            if (open || t.size() != 3 || !number(t[1], id) || t[2][0] != '"')
                return fail("ICON <id> \"text\"");
            out.icons[static_cast<uint16_t>(id)] =
                icon_resource{static_cast<uint16_t>(id), t[2].substr(1)};
        } else if (key == "DIALOGEX") {
            if (open || t.size() != 6 || n.size() != 5)
                return fail("DIALOGEX <id> <x> <y> <cx> <cy>");
            dialog_template d;
            d.id = static_cast<uint16_t>(n[0]);
            d.x = static_cast<int>(n[1]);
            d.y = static_cast<int>(n[2]);
            d.cx = static_cast<int>(n[3]);
            d.cy = static_cast<int>(n[4]);
            // A repeated dialog id replaces the earlier template, controls included.
            open = &(out.dialogs[d.id] = std::move(d));
        } else if (!open) {
            // Every statement below needs an open dialog; an END outside a dialog also fails here.
            return fail("'" + key + "' outside a DIALOGEX");
        } else if (key == "STYLE" || key == "EXSTYLE") {
            // The value is cast to DWORD, so -1 becomes 0xFFFFFFFF.
            if (t.size() != 2 || n.size() != 1) return fail(key + " <number>");
            (key == "STYLE" ? open->style : open->ex_style) = static_cast<DWORD>(n[0]);
        } else if (key == "CAPTION") {
            if (t.size() != 2 || !text(t[1], open->caption)) return fail("CAPTION \"text\"");
        } else if (key == "FONT") {
            if (t.size() != 6 || n.size() != 4 || !text(t[5], open->font_face))
                return fail("FONT <points> <weight> <italic> <charset> \"face\"");
            open->font_points = static_cast<int>(n[0]);
            open->font_weight = static_cast<int>(n[1]);
            open->font_italic = static_cast<int>(n[2]);
            open->font_charset = static_cast<int>(n[3]);
        } else if (key == "CONTROL") {
            dialog_control_template c;
            // The kind is a bare word and is not counted, so the six numbers are id, style, x, y,
            // cx, cy in that order. Kinds are compared case-sensitively.
            if (t.size() != 9 || !text(t[1], c.text) || n.size() != 6 ||
                (t[3] != "STATIC" && t[3] != "EDIT" && t[3] != "BUTTON"))
                return fail("CONTROL \"text\" <id> <STATIC|EDIT|BUTTON> <style> <x> <y> <cx> <cy>");
            c.id = static_cast<int>(n[0]);
            c.kind = t[3];
            c.style = static_cast<DWORD>(n[1]);
            c.x = static_cast<int>(n[2]);
            c.y = static_cast<int>(n[3]);
            c.cx = static_cast<int>(n[4]);
            c.cy = static_cast<int>(n[5]);
            open->controls.push_back(std::move(c));
        } else if (key == "END") {
            // Tokens after END are not checked.
            open = nullptr;
        } else {
            return fail("unknown statement '" + key + "'");
        }
    }
    // Here line_no still holds the last line read.
    if (open) return fail("DIALOGEX without END");
    return true;
}

// Parsing happens before the lock is taken, so a bad script leaves the registry untouched. The
// parse error text is dropped; only ERROR_INVALID_DATA comes back.
DWORD register_module_resources(HINSTANCE module, std::string_view script) {
    auto res = std::make_shared<module_resources>();
    std::string error;
    if (!parse_resource_script(script, *res, error)) return ERROR_INVALID_DATA;
    std::lock_guard guard(g_mutex);
    registry()[module] = std::move(res);
    return 0;
}

// The shared_ptr copy keeps the returned resources alive even if the module is registered again
// later.
std::shared_ptr<const module_resources> find_module_resources(HINSTANCE module) {
    std::lock_guard guard(g_mutex);
    auto it = registry().find(module);
    return it == registry().end() ? nullptr : it->second;
}

}  // namespace velmora::win
