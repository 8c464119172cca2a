// The chooser driver; see chooser_driver.h.
#include "platform/win/chooser_driver.h"
#include "base/codecs.h"

#include <cstdlib>

#include "platform/win/dialog_program.h"

namespace velmora::win {

// Only VELMORA_CHOOSER is read. When it is unset, the default program name from chooser_options
// stays; when it is set but empty, the empty value replaces the default.
chooser_options chooser_options_from_environment() {
    chooser_options o;
    if (const char* p = std::getenv("VELMORA_CHOOSER")) o.program = p;
    return o;
}

// A variable counts only when it is set and non-empty, so an empty DISPLAY beside a non-empty
// WAYLAND_DISPLAY still gives true.
bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

bool chooser_driver::choose(const choice_request& request, size_t& index) {
    // An empty list gives no choice before any program is looked up, so nothing is reported.
    if (request.rows.empty()) return false;
    std::string path;
    if (!find_program(options_.program, path)) {
        report_dialog_failure("the chooser was not shown: the program \"" + options_.program +
                              "\" was not found (VELMORA_CHOOSER names another)");
        return false;
    }
    auto utf8 = [](const std::u16string& s) { return velmora::utf16_to_utf8(s); };
    std::vector<std::string> argv = {path, "--list", "--title=" + utf8(request.title)};
    if (!request.text.empty()) argv.push_back("--text=" + utf8(request.text));
    // The hidden first column holds each row's 1-based number, and --print-column=1 makes the
    // program print that number rather than a cell, so the answer never depends on the cell texts.
    argv.push_back("--column=#");
    for (const auto& c : request.columns) argv.push_back("--column=" + utf8(c));
    argv.push_back("--hide-column=1");
    argv.push_back("--print-column=1");
    argv.push_back("--");
    // Each row is its number followed by exactly one argument per heading: missing cells become
    // empty strings and extra cells are dropped. With two headings, a one-cell row gives "1", the
    // cell, "".
    for (size_t r = 0; r < request.rows.size(); ++r) {
        argv.push_back(std::to_string(r + 1));
        for (size_t c = 0; c < request.columns.size(); ++c)
            argv.push_back(c < request.rows[r].size() ? utf8(request.rows[r][c]) : std::string());
    }
    std::string output;
    int status = run_program(path, argv, output, 4096);
    // Status 1 is the person's cancel (zenity's, and the convention of list programs).
    if (status == 1) return false;
    if (status != 0) {
        report_dialog_failure("the chooser " + path +
                              (status < 0 ? std::string(" could not be started or was killed")
                                          : " failed with exit status " + std::to_string(status)));
        return false;
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    // Some list programs print the row once per selected cell, separated by '|'.
    output = output.substr(0, output.find('|'));
    if (output.empty()) return false;  // OK pressed with no row selected: no choice
    size_t chosen = 0;
    // At most nine digits, so std::stoul cannot overflow. Output such as "-1" or "2a" leaves
    // chosen at 0, which the range check below reports.
    if (output.size() <= 9 && output.find_first_not_of("0123456789") == std::string::npos)
        chosen = std::stoul(output);
    if (chosen < 1 || chosen > request.rows.size()) {
        report_dialog_failure("the chooser " + path + " printed no row number of the list");
        return false;
    }
    // The printed number is 1-based, so "3" picks rows[2].
    index = chosen - 1;
    return true;
}

}  // namespace velmora::win
