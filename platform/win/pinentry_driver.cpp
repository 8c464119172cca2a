// The pinentry driver and its Assuan client; see pinentry_driver.h.
#include "platform/win/pinentry_driver.h"
#include "base/codecs.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/win/chooser_driver.h"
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
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::string piece;
        if (c == '%' || c < 0x20) {
            piece = '%' + velmora::hex_encode(std::string_view(&text[i], 1));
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
    auto hex = [](char c) { return velmora::hex_digit_value(c); };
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
                             secure_string& pin, std::string* failure) {
    wipe_string(pin);
    std::string why;
    auto failed = [&](std::string text) {
        // pinentry itself picks a window or the terminal; without either it can only fail.
        if (!display_available() && options.ttyname.empty())
            text +=
                "; there is no display (DISPLAY, WAYLAND_DISPLAY) and no terminal (GPG_TTY, "
                "standard input)";
        if (failure) *failure = std::move(text);
        return pinentry_result::failed;
    };
    std::string path;
    if (options.program.empty())
        return failed("the PIN dialog is turned off (VELMORA_PINENTRY is empty)");
    if (!find_program(options.program, path))
        return failed("the pinentry program \"" + options.program +
                      "\" was not found (VELMORA_PINENTRY names another)");
    assuan_session s;
    s.timeout_ms = options.start_timeout_ms;
    if (!s.channel.start(path, {path})) return failed(path + " could not be started");
    std::string greeting;
    if (!s.channel.read_line(greeting, s.timeout_ms) || greeting.rfind("OK", 0) != 0)
        return failed(path + " did not greet (it ended, or wrote no OK within " +
                      std::to_string(s.timeout_ms) + " ms)");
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
        std::string err;
        if (!s.command(std::string(t.verb) + " " + assuan_escape(t.value), &err))
            return failed(path + " refused " + t.verb + (err.empty() ? "" : ": " + err));
    }
    if (!s.channel.write_all("GETPIN\n")) return failed(path + " ended before GETPIN");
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
            // pinentry's error line names the code and its text, never the PIN.
            if (result == pinentry_result::failed) why = path + " answered GETPIN with " + line;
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
    if (result == pinentry_result::failed)
        return failed(why.empty() ? path + " ended without answering GETPIN" : why);
    return result;
}

void pinentry_driver::run_dialog(dialog_session& session) {
    pin_prompt prompt;
    if (!describe_pin_dialog(session.caption(), session.controls(), prompt)) {
        report_dialog_failure("the dialog \"" + utf8(session.caption()) +
                              "\" was not shown: pinentry shows only dialogs with one edit "
                              "control");
        return;  // cancelled by the manager
    }
    secure_string pin;
    std::string failure;
    pinentry_result r = ask_pinentry(options_, prompt, pin, &failure);
    if (r == pinentry_result::entered) {
        // UTF-8 to UTF-16 into a wiped buffer, by the strict rule: an answer that is not
        // UTF-8 is no PIN (dropping or mending bytes would type another one), so the
        // dialog is cancelled and the key counts no attempt.
        secure_u16string wide;
        if (!velmora::utf8_to_utf16_strict(std::string_view(pin.data(), pin.size()), wide)) {
            wipe_string(pin);
            session.press(2);
            return;
        }
        wipe_string(pin);
        session.type_text(prompt.edit_id, std::u16string_view(wide.data(), wide.size()));
        wipe_string(wide);
        session.press(1);
    } else if (r == pinentry_result::cancelled) {
        session.press(2);
    } else {
        // Nobody was reached; the manager closes the dialog.
        report_dialog_failure("the PIN dialog was not shown: " + failure);
    }
}

}  // namespace velmora::win
