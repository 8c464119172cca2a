// Who answers the system's modal dialogs. The dialog manager runs the dialog
// procedure on the calling thread and hands the open dialog to a driver on that same
// thread; the driver reaches a person (or a test script) and acts on the dialog as
// a person would: typing into edit controls, pressing buttons, closing it. The
// certificate chooser asks the driver to pick one row of a list.
//
// Drivers: the desktop driver (pinentry for a dialog with one edit control, a
// chooser program such as zenity for lists when a display is present), the scripted
// driver of the tests (scripted_driver.h), and the cancel driver, which cancels at
// once. A driver that cannot reach a person cancels: a dialog never hangs for want
// of a screen and never gets an answer that nobody gave.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::win {

class dialog_session;

// A list to choose one row from (the certificate chooser).
struct choice_request {
    std::u16string title;
    std::u16string text;                  // explanation shown above the list; may be empty
    std::vector<std::u16string> columns;  // column headings
    std::vector<std::vector<std::u16string>> rows;  // one entry per column each
};

class dialog_driver {
  public:
    virtual ~dialog_driver() = default;
    // Shows the open dialog and acts on it through `session`. When it returns with
    // the dialog still open, the manager closes it as the close box would.
    virtual void run_dialog(dialog_session& session) = 0;
    // Lets a person pick a row: true with `index` set, false when cancelled or when
    // nobody could be asked.
    virtual bool choose(const choice_request& request, size_t& index) = 0;
};

// Installs the process-wide driver (null restores the default desktop driver) and
// answers the one it replaces.
std::shared_ptr<dialog_driver> set_dialog_driver(std::shared_ptr<dialog_driver> driver);
// The driver dialogs use now.
std::shared_ptr<dialog_driver> current_dialog_driver();

// A driver that cancels every dialog and every choice at once.
std::shared_ptr<dialog_driver> make_cancel_driver();

// Where a dialog or a choice that reached nobody is reported: the drivers call
// report_dialog_failure once per dialog they could not show (no display and no
// terminal, program missing, program failed), with why, so that the program that asked
// can log it; a person who cancels is no failure. The service points the sink at its
// log; without a sink (null) reports go nowhere. Safe from any thread.
void set_dialog_failure_sink(std::function<void(std::string_view why)> sink);
void report_dialog_failure(std::string_view why);

// The desktop driver: dialogs with exactly one edit control go to pinentry (the
// program named by VELMORA_PINENTRY, default "pinentry" on PATH; an empty value
// turns it off); lists go to the chooser program (VELMORA_CHOOSER, default
// "zenity") when DISPLAY or WAYLAND_DISPLAY is set. Anything else, or a program
// that cannot be started or fails, cancels and is reported (report_dialog_failure).
std::shared_ptr<dialog_driver> make_desktop_driver();

}  // namespace velmora::win
