// The process-wide dialog driver, the cancel driver and the desktop driver; see
// dialog_driver.h.
#include "platform/win/dialog_driver.h"

#include <mutex>

#include "platform/win/chooser_driver.h"
#include "platform/win/dialog_manager.h"
#include "platform/win/pinentry_driver.h"

namespace velmora::win {
namespace {

// A dialog is cancelled by pressing IDCANCEL, so the dialog procedure sees the same WM_COMMAND as
// a click. Every choice is refused.
class cancel_driver final : public dialog_driver {
  public:
    void run_dialog(dialog_session& session) override { session.press(IDCANCEL); }
    bool choose(const choice_request&, size_t&) override { return false; }
};

class desktop_driver final : public dialog_driver {
  public:
    // A new pinentry_driver is built for each dialog and discarded afterwards.
    void run_dialog(dialog_session& session) override {
        // Options are read per dialog, so a changed environment takes effect.
        pinentry_driver(pinentry_options_from_environment()).run_dialog(session);
    }
    bool choose(const choice_request& request, size_t& index) override {
        // With no display the chooser program is not tried at all, and the reason is reported
        // here.
        if (!display_available()) {
            report_dialog_failure(
                "the chooser was not shown: there is no display (DISPLAY and WAYLAND_DISPLAY "
                "are unset)");
            return false;
        }
        return chooser_driver(chooser_options_from_environment()).choose(request, index);
    }
};

// Guards slot(), which set_dialog_driver and current_dialog_driver both read and replace.
std::mutex g_mutex;
// The slot is allocated once and never deleted, so it outlives the destructors of other statics.
std::shared_ptr<dialog_driver>& slot() {
    static auto* s = new std::shared_ptr<dialog_driver>;
    return *s;
}

std::mutex g_sink_mutex;
std::function<void(std::string_view)>& sink_slot() {
    static auto* s = new std::function<void(std::string_view)>;
    return *s;
}

}  // namespace

void set_dialog_failure_sink(std::function<void(std::string_view why)> sink) {
    std::lock_guard guard(g_sink_mutex);
    sink_slot() = std::move(sink);
}

void report_dialog_failure(std::string_view why) {
    // The sink is copied under the lock and called outside it. A sink that reports again or
    // installs another sink therefore does not block on g_sink_mutex, and a replacement made
    // during the call does not destroy the function that is running.
    std::function<void(std::string_view)> sink;
    {
        std::lock_guard guard(g_sink_mutex);
        sink = sink_slot();
    }
    if (sink) sink(why);
}

std::shared_ptr<dialog_driver> make_cancel_driver() { return std::make_shared<cancel_driver>(); }

std::shared_ptr<dialog_driver> make_desktop_driver() { return std::make_shared<desktop_driver>(); }

std::shared_ptr<dialog_driver> set_dialog_driver(std::shared_ptr<dialog_driver> driver) {
    std::lock_guard guard(g_mutex);
    // When nothing was installed yet, a new desktop driver is handed back as the previous one.
    // Installing null empties the slot, and current_dialog_driver then refills it.
    std::shared_ptr<dialog_driver> previous = slot() ? slot() : make_desktop_driver();
    slot() = std::move(driver);
    return previous;
}

std::shared_ptr<dialog_driver> current_dialog_driver() {
    std::lock_guard guard(g_mutex);
    // The default is created on first use, and again after a null was installed.
    if (!slot()) slot() = make_desktop_driver();
    return slot();
}

}  // namespace velmora::win
