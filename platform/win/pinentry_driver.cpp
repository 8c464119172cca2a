// The pinentry driver and its Assuan client; see pinentry_driver.h.
#include "platform/win/pinentry_driver.h"
#include "base/codecs.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/win/dialog_program.h"

namespace velmora::win {
namespace {

std::string utf8(const std::u16string& s) { return velmora::utf16_to_utf8(s); }

// Windows marks a button's access key with '&' ("&&" is a literal '&'); pinentry
// marks it with '_' ("__" is a literal '_').
std::string mnemonic_to_pinentry(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else {
                out += '_';
            }
        } else if (c == '_') {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

// Assuan lines: '%', CR, LF and other control bytes travel percent-escaped, and a
// line holds at most 1000 bytes, so long texts are cut at a character boundary.
std::string assuan_escape(const std::string& text, size_t max_bytes = 900) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::string piece;
        if (c == '%' || c < 0x20) {
            piece = {'%', digits[c >> 4], digits[c & 15]};
        } else {
            piece.assign(1, static_cast<char>(c));
        }
        if (out.size() + piece.size() > max_bytes) {
            // Do not leave half a UTF-8 sequence behind.
            while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
                out.pop_back();
            if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) out.pop_back();
            break;
        }
        out += piece;
    }
    return out;
}

void assuan_unescape_append(const std::string& data, size_t from, secure_string& out) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = from; i < data.size(); ++i) {
        if (data[i] == '%' && i + 2 < data.size() && hex(data[i + 1]) >= 0 &&
            hex(data[i + 2]) >= 0) {
            out += static_cast<char>(hex(data[i + 1]) * 16 + hex(data[i + 2]));
            i += 2;
        } else {
            out += data[i];
        }
    }
}

// The error codes pinentry answers for a prompt the person dismissed: libgpg-error's
// GPG_ERR_CANCELED (99), GPG_ERR_FULLY_CANCELED (198) and GPG_ERR_TIMEOUT (62), in the
// low 16 bits of the code.
bool is_cancel(const std::string& err_line) {
    unsigned long code = std::strtoul(err_line.c_str() + 4, nullptr, 10);
    unsigned long low = code & 0xFFFF;
    return low == 99 || low == 198 || low == 62;
}

struct assuan_session {
    program_channel channel;
    int timeout_ms = 10000;

    // Sends a command and waits for OK (true) or ERR (false, line in `err`).
    bool command(const std::string& line, std::string* err = nullptr) {
        if (!channel.write_all(line + "\n")) return false;
        std::string reply;
        for (;;) {
            if (!channel.read_line(reply, timeout_ms)) return false;
            if (reply.rfind("OK", 0) == 0) return true;
            if (reply.rfind("ERR", 0) == 0) {
                if (err) *err = reply;
                return false;
            }
            // Status and comment lines ("S ...", "# ...") carry nothing we need.
        }
    }
};

// Groups the dialog's static texts into rows (controls whose vertical extents
// overlap), ordered top to bottom and left to right.
std::vector<std::vector<const dialog_control_view*>> rows_of(
    std::vector<const dialog_control_view*> items) {
    std::sort(items.begin(), items.end(),
              [](auto* a, auto* b) { return a->y != b->y ? a->y < b->y : a->x < b->x; });
    std::vector<std::vector<const dialog_control_view*>> rows;
    for (auto* c : items) {
        if (!rows.empty()) {
            const auto* first = rows.back().front();
            if (c->y < first->y + std::max(first->cy, 1)) {
                rows.back().push_back(c);
                continue;
            }
        }
        rows.push_back({c});
    }
    for (auto& r : rows)
        std::sort(r.begin(), r.end(), [](auto* a, auto* b) { return a->x < b->x; });
    return rows;
}

}  // namespace

pinentry_options pinentry_options_from_environment() {
    pinentry_options o;
    if (const char* p = std::getenv("VELMORA_PINENTRY")) o.program = p;
    if (const char* t = std::getenv("GPG_TTY"); t && *t) {
        o.ttyname = t;
    } else if (::isatty(0)) {
        if (const char* name = ::ttyname(0)) o.ttyname = name;
    }
    if (const char* term = std::getenv("TERM")) o.ttytype = term;
    return o;
}

bool describe_pin_dialog(const std::u16string& caption,
                         const std::vector<dialog_control_view>& controls, pin_prompt& out) {
    const dialog_control_view* edit = nullptr;
    int edits = 0;
    std::vector<const dialog_control_view*> statics;
    out = pin_prompt{};
    for (const auto& c : controls) {
        if (c.kind == "EDIT") {
            edit = &c;
            ++edits;
        } else if (c.kind == "STATIC" && !c.icon && !c.text.empty()) {
            statics.push_back(&c);
        } else if (c.kind == "BUTTON" && c.id == 1) {
            out.ok = mnemonic_to_pinentry(utf8(c.text));
        } else if (c.kind == "BUTTON" && c.id == 2) {
            out.cancel = mnemonic_to_pinentry(utf8(c.text));
        }
    }
    if (edits != 1) return false;
    out.edit_id = edit->id;
    out.title = utf8(caption);
    // The label on the edit's row, left of it, is the prompt.
    const dialog_control_view* label = nullptr;
    for (auto* s : statics) {
        bool same_row = s->y < edit->y + edit->cy && edit->y < s->y + std::max(s->cy, 1);
        if (same_row && s->x < edit->x && (!label || s->x > label->x)) label = s;
    }
    if (label) {
        out.prompt = utf8(label->text);
        statics.erase(std::find(statics.begin(), statics.end(), label));
    }
    for (const auto& row : rows_of(statics)) {
        std::string line;
        for (auto* c : row) {
            if (!line.empty()) line += ' ';
            line += utf8(c->text);
        }
        if (!out.description.empty()) out.description += '\n';
        out.description += line;
    }
    return true;
}

pinentry_result ask_pinentry(const pinentry_options& options, const pin_prompt& prompt,
                             secure_string& pin) {
    wipe_string(pin);
    std::string path;
    if (!find_program(options.program, path)) return pinentry_result::failed;
    assuan_session s;
    s.timeout_ms = options.start_timeout_ms;
    if (!s.channel.start(path, {path})) return pinentry_result::failed;
    std::string greeting;
    if (!s.channel.read_line(greeting, s.timeout_ms) || greeting.rfind("OK", 0) != 0)
        return pinentry_result::failed;
    // Options a program does not know are answered with ERR and do no harm.
    if (!options.ttyname.empty()) s.command("OPTION ttyname=" + assuan_escape(options.ttyname));
    if (!options.ttytype.empty()) s.command("OPTION ttytype=" + assuan_escape(options.ttytype));
    struct {
        const char* verb;
        const std::string& value;
    } texts[] = {{"SETTITLE", prompt.title},
                 {"SETDESC", prompt.description},
                 {"SETPROMPT", prompt.prompt},
                 {"SETOK", prompt.ok},
                 {"SETCANCEL", prompt.cancel}};
    for (const auto& t : texts) {
        if (t.value.empty()) continue;
        if (!s.command(std::string(t.verb) + " " + assuan_escape(t.value)))
            return pinentry_result::failed;
    }
    if (!s.channel.write_all("GETPIN\n")) return pinentry_result::failed;
    std::string line;
    pinentry_result result = pinentry_result::failed;
    // The person takes as long as they need: no time limit on the answer.
    while (s.channel.read_line(line, -1)) {
        if (line.rfind("D ", 0) == 0) {
            assuan_unescape_append(line, 2, pin);
        } else if (line.rfind("OK", 0) == 0) {
            result = pinentry_result::entered;
            break;
        } else if (line.rfind("ERR", 0) == 0) {
            result = is_cancel(line) ? pinentry_result::cancelled : pinentry_result::failed;
            break;
        } else if (line.rfind("INQUIRE", 0) == 0) {
            s.channel.write_all("CAN\n");
        }
        wipe_string(line);
    }
    wipe_string(line);
    if (result != pinentry_result::entered) wipe_string(pin);
    s.channel.write_all("BYE\n");
    s.channel.finish();
    return result;
}

void pinentry_driver::run_dialog(dialog_session& session) {
    pin_prompt prompt;
    if (!describe_pin_dialog(session.caption(), session.controls(), prompt))
        return;  // cancelled by the manager
    secure_string pin;
    pinentry_result r = ask_pinentry(options_, prompt, pin);
    if (r == pinentry_result::entered) {
        // UTF-8 to UTF-16 into a wiped buffer: invalid sequences are dropped.
        secure_u16string wide;
        for (size_t i = 0; i < pin.size();) {
            unsigned char c = static_cast<unsigned char>(pin[i]);
            char32_t cp = 0;
            size_t len = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
            if (len == 0 || i + len > pin.size()) {
                ++i;
                continue;
            }
            cp = len == 1 ? c : c & (0x7F >> len);
            bool ok = true;
            for (size_t k = 1; k < len; ++k) {
                unsigned char d = static_cast<unsigned char>(pin[i + k]);
                if ((d & 0xC0) != 0x80) ok = false;
                cp = (cp << 6) | (d & 0x3F);
            }
            i += ok ? len : 1;
            if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                wide += static_cast<char16_t>(0xD800 + (cp >> 10));
                wide += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                wide += static_cast<char16_t>(cp);
            }
            cp = 0;
        }
        wipe_string(pin);
        session.type_text(prompt.edit_id, std::u16string_view(wide.data(), wide.size()));
        wipe_string(wide);
        session.press(1);
    } else if (r == pinentry_result::cancelled) {
        session.press(2);
    }
    // failed: nobody was reached; the manager closes the dialog.
}

}  // namespace velmora::win
