// The chooser driver: lets a person pick one row of a list (the certificate
// chooser) with a desktop list program in the manner of zenity:
//   <program> --list --title=<title> [--text=<text>] --column=# --column=<heading>...
//             --hide-column=1 --print-column=1 -- <1> <cells of row 1>... <2> ...
// The program prints the number of the chosen row; exit status 0 means chosen.
// Anything else (cancel, no display, no such program) is no choice. Values travel
// as separate arguments after "--", so no cell can act as an option.
#pragma once

#include <string>

#include "platform/win/dialog_driver.h"

namespace velmora::win {

struct chooser_options {
    std::string program = "zenity";  // a path or a name looked up on PATH
};

// VELMORA_CHOOSER (default "zenity").
chooser_options chooser_options_from_environment();

// True when a display is present (DISPLAY or WAYLAND_DISPLAY set and not empty).
bool display_available();

class chooser_driver final : public dialog_driver {
  public:
    explicit chooser_driver(chooser_options options) : options_(std::move(options)) {}
    // Dialogs are not this driver's: they are left to the manager, which cancels.
    void run_dialog(dialog_session&) override {}
    bool choose(const choice_request& request, size_t& index) override;

  private:
    chooser_options options_;
};

}  // namespace velmora::win
