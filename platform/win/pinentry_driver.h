// The pinentry driver: shows a dialog with one edit control (the PIN dialog) through
// pinentry, the standard PIN prompt of Linux desktops and terminals, over its Assuan
// protocol. The dialog's caption becomes the title, the texts of its static controls
// the description (one line per row of controls, in the order they stand on the
// dialog) except the label beside the edit control, which becomes the prompt; the
// OK and cancel buttons lend their texts. GETPIN's answer is typed into the edit
// control and the OK button pressed; a cancelled prompt presses the cancel button;
// a pinentry that cannot be started or fails cancels, and is reported once
// (report_dialog_failure) with why. The PIN passes only through
// buffers that are wiped.
#pragma once

#include <string>
#include <vector>

#include "platform/win/dialog_driver.h"
#include "platform/win/dialog_manager.h"
#include "base/secure_buffer.h"

namespace velmora::win {

struct pinentry_options {
    std::string program = "pinentry";  // a path, or a name looked up on PATH
    std::string ttyname;               // terminal for text-mode pinentry programs; empty: none
    std::string ttytype;               // its terminal type (TERM)
    int start_timeout_ms = 10000;      // for the greeting and each set-up command
};

// Options from the environment: VELMORA_PINENTRY (default "pinentry"), GPG_TTY or
// the terminal of standard input, TERM.
pinentry_options pinentry_options_from_environment();

// What pinentry is asked to show for a dialog.
struct pin_prompt {
    std::string title, description, prompt, ok, cancel;  // UTF-8
    int edit_id = 0;
};

// Reads the prompt off the dialog's controls. False when the dialog has not exactly
// one edit control.
bool describe_pin_dialog(const std::u16string& caption,
                         const std::vector<dialog_control_view>& controls, pin_prompt& out);

enum class pinentry_result { entered, cancelled, failed };

// One GETPIN exchange with a fresh pinentry process. On `entered`, `pin` holds the
// UTF-8 answer; on `failed`, `failure` (when given) says why, for the log.
pinentry_result ask_pinentry(const pinentry_options& options, const pin_prompt& prompt,
                             secure_string& pin, std::string* failure = nullptr);

class pinentry_driver final : public dialog_driver {
  public:
    explicit pinentry_driver(pinentry_options options) : options_(std::move(options)) {}
    void run_dialog(dialog_session& session) override;
    bool choose(const choice_request&, size_t&) override { return false; }

  private:
    pinentry_options options_;
};

}  // namespace velmora::win
