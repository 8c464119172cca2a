// Modal dialogs over registered templates; see dialog_manager.h.
#include "platform/win/dialog_manager.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/win/dialog_resources.h"
#include "platform/win/last_error.h"
#include "base/secure_buffer.h"
#include "base/winerror.h"

namespace velmora::win {
namespace {

struct dlg_window;

// One control of an open dialog: a copy of its template entry plus the live state that messages
// and the driver change.
struct dlg_control {
    dialog_control_template tmpl;
    // Wiped whenever it is replaced, and when the dialog ends.
    secure_u16string text;
    HICON icon = nullptr;
    // type_text truncates to this. EM_LIMITTEXT changes it.
    size_t limit = 32767;  // an edit control's default limit for typed text
    // The GWLP_USERDATA slot of SetWindowLongPtrW and GetWindowLongPtrW.
    LONG_PTR user_data = 0;
    dlg_window* dialog = nullptr;
};

// One open dialog. It is owned by DialogBoxParamW from creation until that call returns.
struct dlg_window {
    // tmpl points into resources->dialogs, so holding resources keeps tmpl valid.
    std::shared_ptr<const module_resources> resources;  // keeps the template alive
    const dialog_template* tmpl = nullptr;
    HINSTANCE instance = nullptr;
    DLGPROC proc = nullptr;
    HWND owner = nullptr;
    secure_u16string caption;
    std::vector<std::unique_ptr<dlg_control>> controls;
    // The slots for GWLP_USERDATA, DWLP_USER and DWLP_MSGRESULT.
    LONG_PTR user_data = 0, dwl_user = 0, msg_result = 0;
    // Set by EndDialog, or forced to IDCANCEL; result is what DialogBoxParamW returns.
    bool ended = false;
    INT_PTR result = 0;
};

// Handles are the addresses of our objects, checked against these tables before use,
// so a stale or foreign handle is refused rather than followed.
std::mutex g_mutex;
// A dialog and its controls are registered from just before WM_INITDIALOG until unregister, just
// before DialogBoxParamW returns.
std::unordered_map<HWND, dlg_window*> g_dialogs;
std::unordered_map<HWND, dlg_control*> g_controls;

// A handle is the object's address; only registered addresses are ever turned back into objects.
HWND handle(dlg_window* w) { return reinterpret_cast<HWND>(w); }
HWND handle(dlg_control* c) { return reinterpret_cast<HWND>(c); }

dlg_window* find_dialog(HWND h) {
    std::lock_guard guard(g_mutex);
    auto it = g_dialogs.find(h);
    return it == g_dialogs.end() ? nullptr : it->second;
}

dlg_control* find_control(HWND h) {
    std::lock_guard guard(g_mutex);
    auto it = g_controls.find(h);
    return it == g_controls.end() ? nullptr : it->second;
}

// A linear search; when ids repeat, the first control in template order wins.
dlg_control* find_item(dlg_window* w, int id) {
    for (auto& c : w->controls)
        if (c->tmpl.id == id) return c.get();
    return nullptr;
}

// Orders by module, then by id, for the icon map.
struct icon_key {
    HINSTANCE module;
    uint16_t id;
    bool operator<(const icon_key& o) const {
        return module != o.module ? module < o.module : id < o.id;
    }
};

// Icons are shared objects that live as long as the process, as LoadIconW's are.
HICON icon_handle(HINSTANCE module, uint16_t id) {
    // The map is never freed. Each (module, id) pair gets one heap int whose address is the HICON,
    // so repeated loads give the same handle, and the same id in two modules gives two handles.
    static std::mutex mu;
    static auto* icons = new std::map<icon_key, std::unique_ptr<int>>;
    std::lock_guard guard(mu);
    auto& slot = (*icons)[icon_key{module, id}];
    if (!slot) slot = std::make_unique<int>(id);
    return reinterpret_cast<HICON>(slot.get());
}

// max_units counts the terminator: "hello" with max_units 4 copies "hel", writes the terminator at
// index 3 and returns 3. A null buffer or a zero size writes nothing and returns 0.
LRESULT copy_text(const secure_u16string& text, WPARAM max_units, LPARAM buffer) {
    auto* out = reinterpret_cast<char16_t*>(buffer);
    if (!out || max_units == 0) return 0;
    size_t n = std::min<size_t>(text.size(), max_units - 1);
    std::memcpy(out, text.data(), n * sizeof(char16_t));
    out[n] = 0;
    return static_cast<LRESULT>(n);
}

// The old text is wiped before it is replaced; a null text leaves it empty.
void set_text(secure_u16string& target, const char16_t* text) {
    wipe_string(target);
    if (text) target.assign(text);
}

// The messages an edit or static control answers. Any other message returns 0.
LRESULT control_message(dlg_control* c, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_SETTEXT:
            set_text(c->text, reinterpret_cast<const char16_t*>(lparam));
            return TRUE;
        case WM_GETTEXT:
            return copy_text(c->text, wparam, lparam);
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(c->text.size());
        case STM_SETICON: {
            // The previous icon is returned, as STM_SETICON does.
            HICON previous = c->icon;
            c->icon = reinterpret_cast<HICON>(wparam);
            return reinterpret_cast<LRESULT>(previous);
        }
        case STM_GETICON:
            return reinterpret_cast<LRESULT>(c->icon);
        case EM_LIMITTEXT:
            // A zero argument sets the largest limit the control keeps.
            c->limit = wparam ? wparam : 0x7FFFFFFE;
            return 0;
        case EM_GETLIMITTEXT:
            return static_cast<LRESULT>(c->limit);
        default:
            return 0;
    }
}

// Sends a message to the dialog procedure, with the default dialog handling for
// what the procedure leaves alone.
LRESULT dialog_message(dlg_window* w, UINT message, WPARAM wparam, LPARAM lparam) {
    // The dialog procedure sees every message first. Any nonzero answer counts as handled and
    // becomes the result; otherwise the default handling below applies. A null proc leaves every
    // message to the defaults.
    INT_PTR handled = w->proc ? w->proc(handle(w), message, wparam, lparam) : FALSE;
    if (handled) return handled;
    switch (message) {
        // lParam is the cancel control's handle when there is one, else null. The dialog stays
        // open unless the procedure calls EndDialog.
        case WM_CLOSE: {
            // The default dialog procedure turns the close box into the cancel button.
            dlg_control* cancel = find_item(w, IDCANCEL);
            return dialog_message(w, WM_COMMAND,
                                  MAKEWPARAM(static_cast<WORD>(IDCANCEL), BN_CLICKED),
                                  reinterpret_cast<LPARAM>(cancel ? handle(cancel) : nullptr));
        }
        case WM_SETTEXT:
            set_text(w->caption, reinterpret_cast<const char16_t*>(lparam));
            return TRUE;
        case WM_GETTEXT:
            return copy_text(w->caption, wparam, lparam);
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(w->caption.size());
        default:
            return 0;
    }
}

// The driver's view of and hands on w_. It exists only while run_dialog runs, since w_ is freed
// when DialogBoxParamW returns.
class session_impl final : public dialog_session {
  public:
    explicit session_impl(dlg_window* w) : w_(w) {}
    HWND window() const override { return handle(w_); }
    std::u16string caption() const override {
        return std::u16string(w_->caption.begin(), w_->caption.end());
    }
    std::vector<dialog_control_view> controls() const override {
        std::vector<dialog_control_view> out;
        for (const auto& c : w_->controls) {
            dialog_control_view v;
            v.id = c->tmpl.id;
            v.kind = c->tmpl.kind;
            v.style = c->tmpl.style;
            v.x = c->tmpl.x;
            v.y = c->tmpl.y;
            v.cx = c->tmpl.cx;
            v.cy = c->tmpl.cy;
            // Password edits and icon statics get no text, so a driver never reads typed secrets
            // back through the view.
            v.password = c->tmpl.kind == "EDIT" && (c->tmpl.style & ES_PASSWORD);
            v.icon = c->tmpl.kind == "STATIC" && (c->tmpl.style & SS_TYPEMASK) == SS_ICON;
            if (!v.password && !v.icon) v.text.assign(c->text.begin(), c->text.end());
            out.push_back(std::move(v));
        }
        return out;
    }
    bool type_text(int id, std::u16string_view text) override {
        dlg_control* c = find_item(w_, id);
        // Only EDIT controls take text, and only while the dialog is open. The text replaces the
        // old text rather than appending, cut to the limit: with limit 4, "123456" leaves "1234".
        if (!c || c->tmpl.kind != "EDIT" || w_->ended) return false;
        wipe_string(c->text);
        c->text.assign(text.substr(0, std::min(text.size(), c->limit)));
        return true;
    }
    bool press(int id) override {
        // After the end it answers true without sending anything. Otherwise it sends BN_CLICKED as
        // a click would, with a null lParam when no control has that id, and answers whether the
        // procedure then ended the dialog.
        if (w_->ended) return true;
        dlg_control* c = find_item(w_, id);
        dialog_message(w_, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                       reinterpret_cast<LPARAM>(c ? handle(c) : nullptr));
        return w_->ended;
    }
    bool close() override {
        // WM_CLOSE falls back to the cancel button unless the procedure handles it.
        if (!w_->ended) dialog_message(w_, WM_CLOSE, 0, 0);
        return w_->ended;
    }
    bool ended() const override { return w_->ended; }

  private:
    dlg_window* w_;
};

// After this, handles that the procedure kept no longer resolve. Later calls on them fail with
// ERROR_INVALID_WINDOW_HANDLE instead of touching freed objects.
void unregister(dlg_window* w) {
    std::lock_guard guard(g_mutex);
    g_dialogs.erase(handle(w));
    for (auto& c : w->controls) g_controls.erase(handle(c.get()));
}

// Runs before the objects are freed, so no typed or shown text is left in released memory.
void wipe_texts(dlg_window* w) {
    wipe_string(w->caption);
    for (auto& c : w->controls) wipe_string(c->text);
}

}  // namespace
}  // namespace velmora::win

using namespace velmora::win;

// The steps run in order: find the template, build the controls, register them, send
// WM_INITDIALOG, run the driver, force an end, unregister, wipe, return. Templates are found only
// by integer id; a string name gives ERROR_RESOURCE_NAME_NOT_FOUND. Every failure returns -1 with
// the last error set.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR template_name, HWND owner, DLGPROC proc,
                        LPARAM param) {
    std::unique_ptr<dlg_window> w;
    try {
        auto res = find_module_resources(instance);
        if (!res) {
            SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
            return -1;
        }
        auto it = IS_INTRESOURCE(template_name) ? res->dialogs.find(static_cast<uint16_t>(
                                                      reinterpret_cast<uintptr_t>(template_name)))
                                                : res->dialogs.end();
        if (it == res->dialogs.end()) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return -1;
        }
        w = std::make_unique<dlg_window>();
        w->resources = res;
        w->tmpl = &it->second;
        w->instance = instance;
        w->proc = proc;
        w->owner = owner;
        w->caption.assign(w->tmpl->caption.begin(), w->tmpl->caption.end());
        HWND focus = nullptr;
        for (const auto& t : w->tmpl->controls) {
            auto c = std::make_unique<dlg_control>();
            c->tmpl = t;
            c->dialog = w.get();
            bool is_icon = t.kind == "STATIC" && (t.style & SS_TYPEMASK) == SS_ICON;
            // A text such as "#12" names icon 12. Digits are read up to the first non-digit, so
            // "#12a" also gives 12. An id the module lacks leaves the icon null, and an icon
            // static's text is never stored.
            if (is_icon && t.text.size() > 1 && t.text[0] == u'#') {
                // An icon static names its icon; a missing icon leaves it blank.
                uint16_t id = 0;
                for (size_t i = 1; i < t.text.size() && t.text[i] >= u'0' && t.text[i] <= u'9'; ++i)
                    id = static_cast<uint16_t>(id * 10 + (t.text[i] - u'0'));
                if (res->icons.count(id)) c->icon = icon_handle(instance, id);
            } else {
                c->text.assign(t.text.begin(), t.text.end());
            }
            // The first control with WS_TABSTOP goes as wParam of WM_INITDIALOG; null when there
            // is none.
            if (!focus && (t.style & WS_TABSTOP)) focus = handle(c.get());
            w->controls.push_back(std::move(c));
        }
        {
            // Registration comes before WM_INITDIALOG so that GetDlgItem and SendMessageW calls
            // made during it resolve.
            std::lock_guard guard(g_mutex);
            g_dialogs.emplace(handle(w.get()), w.get());
            for (auto& c : w->controls) g_controls.emplace(handle(c.get()), c.get());
        }

        dialog_message(w.get(), WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), param);
        // A procedure that calls EndDialog in WM_INITDIALOG skips the driver entirely.
        if (!w->ended) {
            session_impl session(w.get());
            try {
                // The driver is fetched for each dialog, so a driver installed later applies to
                // the next dialog; a null driver is skipped.
                std::shared_ptr<dialog_driver> driver = current_dialog_driver();
                if (driver) driver->run_dialog(session);
            } catch (...) {
                // A driver that fails has reached nobody: the dialog is cancelled below.
                report_dialog_failure("a dialog was not shown: its driver failed");
            }
            // First the close box is tried. If the procedure still leaves the dialog open, it is
            // ended as IDCANCEL so that the call always returns.
            if (!w->ended) session.close();
            if (!w->ended) {
                w->ended = true;
                w->result = IDCANCEL;
            }
        }
        // The result is read before unregister and wipe_texts.
        INT_PTR result = w->result;
        unregister(w.get());
        wipe_texts(w.get());
        return result;
    } catch (...) {
        if (w) {
            unregister(w.get());
            wipe_texts(w.get());
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
}

// Only marks the dialog; DialogBoxParamW and the session notice it when control returns to them. A
// second call overwrites the result.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    dlg_window* w = find_dialog(dialog);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    w->ended = true;
    w->result = result;
    return TRUE;
}

HWND GetDlgItem(HWND dialog, int id) {
    dlg_window* w = find_dialog(dialog);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    dlg_control* c = find_item(w, id);
    if (!c) {
        SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
        return nullptr;
    }
    return handle(c);
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND item = GetDlgItem(dialog, id);
    if (!item) return FALSE;
    // GetDlgItem returned a registered control, so find_control finds it.
    set_text(find_control(item)->text, text);
    return TRUE;
}

// For an unknown item the buffer is still emptied when it has room. A max_count of zero or less
// writes nothing.
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int max_count) {
    HWND item = GetDlgItem(dialog, id);
    if (!item) {
        if (buffer && max_count > 0) buffer[0] = 0;
        return 0;
    }
    if (max_count <= 0) return 0;
    return static_cast<UINT>(copy_text(find_control(item)->text, static_cast<WPARAM>(max_count),
                                       reinterpret_cast<LPARAM>(buffer)));
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
    HWND item = GetDlgItem(dialog, id);
    if (!item) return 0;
    return SendMessageW(item, message, wparam, lparam);
}

// Controls are looked up before dialogs. An unknown handle sets ERROR_INVALID_WINDOW_HANDLE and
// answers 0.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (dlg_control* c = find_control(window)) return control_message(c, message, wparam, lparam);
    if (dlg_window* w = find_dialog(window)) return dialog_message(w, message, wparam, lparam);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

// Controls have only GWLP_USERDATA; dialogs also have DWLP_USER and DWLP_MSGRESULT. Any other
// index sets ERROR_INVALID_INDEX, changes nothing and returns 0. Otherwise the old value is
// returned.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    LONG_PTR* slot = nullptr;
    if (dlg_control* c = find_control(window)) {
        if (index == GWLP_USERDATA) slot = &c->user_data;
    } else if (dlg_window* w = find_dialog(window)) {
        if (index == GWLP_USERDATA) slot = &w->user_data;
        if (index == DWLP_USER) slot = &w->dwl_user;
        if (index == DWLP_MSGRESULT) slot = &w->msg_result;
    } else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!slot) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR previous = *slot;
    *slot = value;
    return previous;
}

// DWLP_DLGPROC can be read but not set. A 0 return is told apart from a stored zero only by the
// last error.
LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    if (dlg_control* c = find_control(window)) {
        if (index == GWLP_USERDATA) return c->user_data;
    } else if (dlg_window* w = find_dialog(window)) {
        if (index == GWLP_USERDATA) return w->user_data;
        if (index == DWLP_USER) return w->dwl_user;
        if (index == DWLP_MSGRESULT) return w->msg_result;
        if (index == DWLP_DLGPROC) return reinterpret_cast<LONG_PTR>(w->proc);
    } else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR icon_name) {
    if (!IS_INTRESOURCE(icon_name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    auto id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(icon_name));
    if (!instance) {
        // With no module only the system icons in this id range exist; they share the null-module
        // key in the icon map.
        if (id >= IDI_APPLICATION && id <= IDI_INFORMATION) return icon_handle(nullptr, id);
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    auto res = find_module_resources(instance);
    if (!res) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // A module's icon is handed out only if its resources hold that id.
    if (!res->icons.count(id)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return icon_handle(instance, id);
}
