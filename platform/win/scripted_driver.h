// The scripted dialog driver of the tests: each dialog or choice takes the next step
// of a script (type texts and press a button, cancel, use the close box, pick a row),
// optionally after blocking until the test releases it, and records what it was
// shown. An empty script cancels, as when nobody is there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/dialog_driver.h"
#include "platform/win/dialog_manager.h"

namespace velmora::win {

class scripted_driver final : public dialog_driver {
  public:
    struct step {
        enum class action { answer, cancel, close_box, choose };
        action act = action::cancel;
        std::map<int, std::u16string> texts;  // typed into edit controls before pressing
        int button = IDOK;
        size_t choice = 0;
        bool block = false;  // wait for release() before acting
    };
    struct seen_dialog {
        std::u16string caption;
        std::vector<dialog_control_view> controls;
    };

    // Appends steps to the script.
    void push(step s);
    void answer(std::map<int, std::u16string> texts, int button = IDOK);
    void cancel();
    void close_box();
    void choose(size_t index);

    // Lets one blocked dialog go on.
    void release();
    // Waits until a dialog is blocked in the driver; false on time-out.
    bool wait_until_blocked(std::chrono::milliseconds timeout);

    // What the dialogs and choices showed, in order.
    std::vector<seen_dialog> seen() const;
    std::vector<choice_request> seen_choices() const;

    void run_dialog(dialog_session& session) override;
    bool choose(const choice_request& request, size_t& index) override;

  private:
    bool next(step& s);
    void wait_if_blocking(const step& s);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<step> script_;
    std::vector<seen_dialog> seen_;
    std::vector<choice_request> seen_choices_;
    int blocked_ = 0;
    int releases_ = 0;
};

}  // namespace velmora::win
