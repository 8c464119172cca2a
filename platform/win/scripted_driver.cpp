// The scripted driver; see scripted_driver.h.
#include "platform/win/scripted_driver.h"

namespace velmora::win {

// Every script change holds mu_, since steps are taken from the same deque by the thread that runs
// dialogs.
void scripted_driver::push(step s) {
    std::lock_guard guard(mu_);
    script_.push_back(std::move(s));
}

void scripted_driver::answer(std::map<int, std::u16string> texts, int button) {
    step s;
    s.act = step::action::answer;
    s.texts = std::move(texts);
    s.button = button;
    push(std::move(s));
}

// Pushes a default-built step. run_dialog presses IDCANCEL for any step that is neither answer nor
// close_box.
void scripted_driver::cancel() { push(step{}); }

void scripted_driver::close_box() {
    step s;
    s.act = step::action::close_box;
    push(std::move(s));
}

void scripted_driver::choose(size_t index) {
    step s;
    s.act = step::action::choose;
    s.choice = index;
    push(std::move(s));
}

// Releases are counted, so a release given before a step blocks is not lost; each blocked step
// uses one up.
void scripted_driver::release() {
    std::lock_guard guard(mu_);
    ++releases_;
    cv_.notify_all();
}

// True once any step waits in wait_if_blocking; false when the timeout passes first.
bool scripted_driver::wait_until_blocked(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return blocked_ > 0; });
}

std::vector<scripted_driver::seen_dialog> scripted_driver::seen() const {
    std::lock_guard guard(mu_);
    return seen_;
}

std::vector<choice_request> scripted_driver::seen_choices() const {
    std::lock_guard guard(mu_);
    return seen_choices_;
}

bool scripted_driver::next(step& s) {
    std::lock_guard guard(mu_);
    if (script_.empty()) return false;
    s = std::move(script_.front());
    script_.pop_front();
    return true;
}

// Raising blocked_ and notifying wakes wait_until_blocked. The step then waits for a release and
// uses it up.
void scripted_driver::wait_if_blocking(const step& s) {
    if (!s.block) return;
    std::unique_lock lock(mu_);
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return releases_ > 0; });
    --releases_;
    --blocked_;
}

// The dialog is recorded before a step is taken, so seen() lists every dialog even when the script
// is empty. An empty script presses IDCANCEL.
void scripted_driver::run_dialog(dialog_session& session) {
    {
        std::lock_guard guard(mu_);
        seen_.push_back({session.caption(), session.controls()});
    }
    step s;
    if (!next(s)) {
        session.press(IDCANCEL);
        return;
    }
    wait_if_blocking(s);
    switch (s.act) {
        case step::action::answer:
            for (const auto& [id, text] : s.texts) session.type_text(id, text);
            session.press(s.button);
            break;
        case step::action::close_box:
            session.close();
            break;
        default:
            session.press(IDCANCEL);
            break;
    }
}

// Returns false, choosing nothing, for an empty script, a step that is not choose, or an index
// past the last row: with 3 rows, index 3 is refused.
bool scripted_driver::choose(const choice_request& request, size_t& index) {
    {
        std::lock_guard guard(mu_);
        seen_choices_.push_back(request);
    }
    step s;
    if (!next(s)) return false;
    wait_if_blocking(s);
    if (s.act != step::action::choose || s.choice >= request.rows.size()) return false;
    index = s.choice;
    return true;
}

}  // namespace velmora::win
