// The dialog manager with the real PIN dialog template and a dialog procedure of the
// system's shape, driven by the scripted driver: results, texts the procedure set,
// the 64-unit read limit, the close box, cancel when nobody answers, error codes, and
// a dialog blocking its thread (which holds a lock) until released.
#include "platform/win/dialog_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/win/dialog_test_support.h"
#include "platform/win/last_error.h"
#include "platform/win/scripted_driver.h"
#include "base/winerror.h"

using namespace velmora::win;
using namespace velmora::win::test;

namespace {

// Parses the real resource script and checks dialog 129 field by field against the values the PIN
// tests rely on: style, extended style, size, caption, font and the nine controls.
TEST(DialogResourcesTest, HostScriptHoldsThePinDialog) {
    module_resources res;
    std::string error;
    std::string script = resource_script("velmora_host.dlg");
    ASSERT_TRUE(parse_resource_script(script, res, error)) << error;
    ASSERT_EQ(res.dialogs.count(129), 1u);
    const dialog_template& d = res.dialogs.at(129);
    EXPECT_EQ(d.style, 0x80C808C0u);
    EXPECT_EQ(d.ex_style, WS_EX_TOPMOST);
    EXPECT_EQ(d.cx, 202);
    EXPECT_EQ(d.cy, 112);
    EXPECT_EQ(d.caption, u"登录");
    EXPECT_EQ(d.font_face, u"新宋体");
    ASSERT_EQ(d.controls.size(), 9u);
    EXPECT_EQ(d.controls[1].id, 1000);
    EXPECT_EQ(d.controls[1].style, 0x508100A0u);
    EXPECT_EQ(d.controls[2].text, u"剩余重试次数:");
    // The first control carries id -1, so it cannot be reached through GetDlgItem and its
    // siblings.
    EXPECT_EQ(d.controls[0].id, -1);
    // Both icons the host script declares are parsed alongside the dialogs, 130 being the one the
    // PIN procedure loads.
    EXPECT_EQ(res.icons.count(130), 1u);
    EXPECT_EQ(res.icons.count(102), 1u);

    module_resources control;
    std::string control_script = resource_script("velmora_control.dlg");
    ASSERT_TRUE(parse_resource_script(control_script, control, error)) << error;
    EXPECT_EQ(control.dialogs.count(201), 1u);
    EXPECT_EQ(control.dialogs.at(201).controls[8].text, u"#202");
}

// Each script must be refused and must leave a non-empty message in `error`; a partly parsed
// dialog must not count as success.
TEST(DialogResourcesTest, BadScriptsAreRefused) {
    const char* cases[] = {
        "DIALOGEX 1 0 0 10\nEND\n",             // too few numbers
        "DIALOGEX 1 0 0 10 10\nCAPTION \"x\n",  // unterminated text
        "CONTROL \"x\" 1 STATIC 0 0 0 1 1\n",   // control outside a dialog
        "DIALOGEX 1 0 0 10 10\nCONTROL \"x\" 1 LISTBOX 0 0 0 1 1\nEND\n",
        "DIALOGEX 1 0 0 10 10\n",  // no END
        "MENU 3\n",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        module_resources res;
        std::string error;
        EXPECT_FALSE(parse_resource_script(c, res, error));
        EXPECT_FALSE(error.empty());
    }
    // The address of a static int serves as a module handle that no other test uses; registering a
    // script that does not parse is refused with ERROR_INVALID_DATA.
    static int tag;
    EXPECT_EQ(register_module_resources(reinterpret_cast<HINSTANCE>(&tag), "MENU 3\n"),
              ERROR_INVALID_DATA);
}

TEST(DialogManagerTest, ScriptedAnswerReachesTheProcedure) {
    auto driver = std::make_shared<scripted_driver>();
    driver_scope scope(driver);
    driver->answer({{1000, u"1234"}});
    pin_state st;
    EXPECT_EQ(show_pin(st), IDOK);
    EXPECT_EQ(std::u16string(st.pin), u"1234");
    EXPECT_EQ(st.init_calls, 1);
    EXPECT_NE(st.icon_set, nullptr);
    // LoadIconW answers the same handle on each call for the same id, so the icon the procedure
    // set can be compared with a fresh load.
    EXPECT_EQ(st.icon_set, LoadIconW(host_module(), MAKEINTRESOURCEW(130))) << "icons are shared";

    // The driver saw the texts the procedure set at WM_INITDIALOG, and no PIN text.
    auto seen = driver->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].caption, u"登录");
    for (const auto& c : seen[0].controls) {
        if (c.id == 1002) {
            EXPECT_EQ(c.text, u"My Key");
        } else if (c.id == 1003) {
            EXPECT_EQ(c.text, u"3");
        } else if (c.id == 1000) {
            EXPECT_TRUE(c.password);
        } else if (c.id == 1004) {
            EXPECT_TRUE(c.icon);
        }
    }
}

// Each case runs with its own driver and pin_state, so a script cannot leak into the next case.
TEST(DialogManagerTest, Outcomes) {
    struct {
        const char* name;
        std::function<void(scripted_driver&)> script;
        INT_PTR result;
        std::u16string pin;
    } cases[] = {
        {"seventy characters are read as 63",
         [](scripted_driver& d) {
             // The 70 units are typed, but the procedure reads with a 64-unit buffer, which holds
             // 63 units plus the terminator (64 - 1 = 63).
             d.answer({{1000, std::u16string(70, u'7')}});
         },
         IDOK, std::u16string(63, u'7')},
        {"cancel button", [](scripted_driver& d) { d.cancel(); }, IDCANCEL, u""},
        {"close box", [](scripted_driver& d) { d.close_box(); }, IDCANCEL, u""},
        {"nobody scripted", [](scripted_driver&) {}, IDCANCEL, u""},
        {"a button the procedure ignores",
         [](scripted_driver& d) {
             // Pressing control 1002 after typing does not end the dialog. When the driver gives
             // up, the manager ends it with IDCANCEL, so the typed PIN never reaches st.pin.
             d.answer({{1000, u"9"}}, 1002);
         },
         IDCANCEL, u""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto driver = std::make_shared<scripted_driver>();
        driver_scope scope(driver);
        c.script(*driver);
        pin_state st;
        EXPECT_EQ(show_pin(st), c.result);
        EXPECT_EQ(std::u16string(st.pin), c.pin);
    }
    // A driver made by make_cancel_driver must give the same IDCANCEL result as the scripted
    // cancel.
    driver_scope scope(make_cancel_driver());
    pin_state st;
    EXPECT_EQ(show_pin(st), IDCANCEL);
}

// A procedure that checks the item calls on its open dialog.
struct item_checks {
    HWND dialog = nullptr;
    bool ok = false;
};

// Runs every item check inside WM_INITDIALOG, where the dialog exists but no driver has seen it
// yet. It records the outcome in the item_checks that init_param points to.
INT_PTR item_proc(HWND dlg, UINT msg, WPARAM, LPARAM lparam) {
    if (msg != WM_INITDIALOG) return FALSE;
    auto* r = reinterpret_cast<item_checks*>(lparam);
    r->dialog = dlg;
    bool ok = SetDlgItemTextW(dlg, 1002, u"ABCDEFGH") == TRUE;
    char16_t buf[4];
    // A 4-unit buffer copies 3 units ("ABC") and a terminator, and the answer counts only the 3.
    ok = ok && GetDlgItemTextW(dlg, 1002, buf, 4) == 3 && std::u16string(buf) == u"ABC";
    // The length is the full 8 units that were set, not the 3 the short read returned.
    ok = ok && SendDlgItemMessageW(dlg, 1002, WM_GETTEXTLENGTH, 0, 0) == 8;
    // SetWindowLongPtrW answers the previous value: 0 before any set, then the 5 just stored.
    ok = ok && SetWindowLongPtrW(dlg, DWLP_USER, 5) == 0 &&
         SetWindowLongPtrW(dlg, DWLP_USER, 6) == 5;
    ok = ok && GetWindowLongPtrW(dlg, DWLP_USER) == 6;
    // Clearing the error first makes sure the code checked next comes from the failing GetDlgItem
    // call and not from an earlier one.
    SetLastError(0);
    ok = ok && GetDlgItem(dlg, 4711) == nullptr && GetLastError() == ERROR_CONTROL_ID_NOT_FOUND;
    ok = ok && SetWindowLongPtrW(dlg, -99, 1) == 0 && GetLastError() == ERROR_INVALID_INDEX;
    char16_t caption[8];
    // WM_GETTEXT on the dialog itself answers the caption's length in units, here 2 for the
    // template's caption.
    ok = ok && SendMessageW(dlg, WM_GETTEXT, 8, reinterpret_cast<LPARAM>(caption)) == 2;
    r->ok = ok;
    // Ending inside WM_INITDIALOG takes effect once the message returns, so DialogBoxParamW
    // answers 42 without calling the driver.
    EndDialog(dlg, 42);  // ends before any driver sees it
    return FALSE;
}

TEST(DialogManagerTest, ItemCallsAndErrors) {
    auto driver = std::make_shared<scripted_driver>();
    driver_scope scope(driver);
    item_checks checks;
    EXPECT_EQ(DialogBoxParamW(host_module(), MAKEINTRESOURCEW(129), nullptr, item_proc,
                              reinterpret_cast<LPARAM>(&checks)),
              42);
    EXPECT_TRUE(checks.ok);
    EXPECT_TRUE(driver->seen().empty());
    // The dialog is gone: its handle is refused.
    EXPECT_FALSE(EndDialog(checks.dialog, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessageW(checks.dialog, WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

    EXPECT_EQ(DialogBoxParamW(host_module(), MAKEINTRESOURCEW(4711), nullptr, item_proc, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // A module with no registered resources fails with DATA_NOT_FOUND, while a registered module
    // lacking the id fails with NAME_NOT_FOUND.
    static int other;
    EXPECT_EQ(DialogBoxParamW(reinterpret_cast<HINSTANCE>(&other), MAKEINTRESOURCEW(129), nullptr,
                              item_proc, 0),
              -1);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
    EXPECT_EQ(LoadIconW(host_module(), MAKEINTRESOURCEW(131)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(LoadIconW(reinterpret_cast<HINSTANCE>(&other), MAKEINTRESOURCEW(130)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
    EXPECT_NE(LoadIconW(nullptr, MAKEINTRESOURCEW(IDI_APPLICATION)), nullptr);
}

// Notes the thread each dialog runs on, then lets the script act on it.
class thread_noting_driver final : public dialog_driver {
  public:
    scripted_driver script;
    // Atomic because run_dialog writes it on the dialog's thread while the test reads it from the
    // main thread.
    std::atomic<std::thread::id> ran_on{};

    void run_dialog(dialog_session& session) override {
        ran_on = std::this_thread::get_id();
        script.run_dialog(session);
    }
    bool choose(const choice_request& request, size_t& index) override {
        return script.choose(request, index);
    }
};

// A dialog runs on the thread that opened it and keeps that thread until it ends, so a
// lock the thread holds around it (a handler lock) stays held while it is open.
TEST(DialogManagerTest, BlockedDialogHoldsItsThreadsLock) {
    auto driver = std::make_shared<thread_noting_driver>();
    driver_scope scope(driver);
    scripted_driver::step s;
    s.act = scripted_driver::step::action::answer;
    s.texts = {{1000, u"2468"}};
    // With `block` set, the step makes run_dialog wait until release() is called, which keeps the
    // dialog open on the worker.
    s.block = true;
    driver->script.push(s);

    std::recursive_mutex handler_lock;
    pin_state st;
    INT_PTR result = 0;
    std::atomic<std::thread::id> worker_id{};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        worker_id = std::this_thread::get_id();
        // The worker holds the lock for the whole show_pin call, the way a request handler would.
        std::lock_guard guard(handler_lock);
        result = show_pin(st);
        returned = true;
    });
    const bool blocked = driver->script.wait_until_blocked(std::chrono::seconds(10));
    EXPECT_TRUE(blocked);
    EXPECT_EQ(driver->ran_on.load(), worker_id.load()) << "the dialog ran on another thread";
    EXPECT_FALSE(returned.load()) << "the dialog returned while it was still open";
    // The probe must run on another thread: a recursive_mutex lets its owner lock it again, so
    // try_lock on the worker would succeed whatever the dialog did.
    const bool lock_free = std::async(std::launch::async, [&] {
                               const bool free = handler_lock.try_lock();
                               if (free) handler_lock.unlock();
                               return free;
                           }).get();
    EXPECT_FALSE(lock_free) << "another request got the lock while the dialog was open";
    // Release comes before join. Joining first would wait forever on a dialog that is blocked in
    // its driver.
    driver->script.release();
    worker.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(std::u16string(st.pin), u"2468");
}

TEST(DialogManagerTest, DialogsOnTwoThreadsKeepTheirOwnState) {
    auto driver = std::make_shared<scripted_driver>();
    driver_scope scope(driver);
    scripted_driver::step first;
    first.act = scripted_driver::step::action::answer;
    first.texts = {{1000, u"first"}};
    first.block = true;
    // Steps are taken in the order they were pushed: t1 takes the blocking step and t2 takes the
    // answer.
    driver->push(first);
    driver->answer({{1000, u"second"}});
    pin_state a, b;
    std::thread t1([&] { EXPECT_EQ(show_pin(a), IDOK); });
    ASSERT_TRUE(driver->wait_until_blocked(std::chrono::seconds(10)));
    std::thread t2([&] { EXPECT_EQ(show_pin(b), IDOK); });
    // t2 finishes while t1's dialog is still open, so the second dialog neither waits on the first
    // nor shares its texts or result.
    t2.join();
    driver->release();
    t1.join();
    EXPECT_EQ(std::u16string(a.pin), u"first");
    EXPECT_EQ(std::u16string(b.pin), u"second");
}

}  // namespace
