// Test helpers for the dialog manager: the deliverables' real resource scripts read
// from the source tree, and a PIN dialog procedure shaped like the system's (state
// through the creation parameter and window data, icon and texts set at
// WM_INITDIALOG, the PIN read with a 64-unit limit at IDOK).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win/dialog_manager.h"
#include "platform/win/dialog_resources.h"
#include "testsupport/test_support.h"

namespace velmora::win::test {

// A deliverable's resource script from the source tree.
inline std::string resource_script(const std::string& file) {
    return velmora::test::read_file(velmora::test::source_dir() / "resources" / "dialogs" / file);
}

// A module handle for the tests, with the service program's resources registered.
inline HINSTANCE host_module() {
    static int tag;
    static HINSTANCE module = [] {
        auto h = reinterpret_cast<HINSTANCE>(&tag);
        std::string script = resource_script("velmora_host.dlg");
        EXPECT_EQ(register_module_resources(h, script), 0u);
        return h;
    }();
    return module;
}

struct pin_state {
    std::u16string label = u"My Key";
    std::u16string retries = u"3";
    char16_t pin[64] = {};
    HICON icon_set = nullptr;
    int init_calls = 0;
};

inline INT_PTR pin_proc(HWND dlg, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_INITDIALOG) {
        auto* st = reinterpret_cast<pin_state*>(lparam);
        SetWindowLongPtrW(dlg, GWLP_USERDATA, lparam);
        ++st->init_calls;
        st->icon_set = LoadIconW(host_module(), MAKEINTRESOURCEW(130));
        SendDlgItemMessageW(dlg, 1004, STM_SETICON, reinterpret_cast<WPARAM>(st->icon_set), 0);
        SendDlgItemMessageW(dlg, 1002, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(st->label.c_str()));
        SendDlgItemMessageW(dlg, 1003, WM_SETTEXT, 0,
                            reinterpret_cast<LPARAM>(st->retries.c_str()));
        for (auto& c : st->pin) c = 0;
        return FALSE;
    }
    if (msg == WM_COMMAND) {
        auto* st = reinterpret_cast<pin_state*>(GetWindowLongPtrW(dlg, GWLP_USERDATA));
        if (LOWORD(wparam) == IDOK) {
            SendDlgItemMessageW(dlg, 1000, WM_GETTEXT, 64, reinterpret_cast<LPARAM>(st->pin));
            EndDialog(dlg, static_cast<INT_PTR>(wparam));
            return TRUE;
        }
        if (LOWORD(wparam) == IDCANCEL) {
            EndDialog(dlg, static_cast<INT_PTR>(wparam));
            return TRUE;
        }
    }
    return FALSE;
}

// Shows the PIN dialog (resource 129) with `state`.
inline INT_PTR show_pin(pin_state& state) {
    return DialogBoxParamW(host_module(), MAKEINTRESOURCEW(129), nullptr, pin_proc,
                           reinterpret_cast<LPARAM>(&state));
}

// Installs a driver for one test and restores the previous one afterwards.
class driver_scope {
  public:
    explicit driver_scope(std::shared_ptr<dialog_driver> d)
        : previous_(set_dialog_driver(std::move(d))) {}
    ~driver_scope() { set_dialog_driver(previous_); }

  private:
    std::shared_ptr<dialog_driver> previous_;
};

}  // namespace velmora::win::test
