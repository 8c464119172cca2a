// The person at a pseudo-terminal; see terminal_person.h.
#include "testsupport/terminal_person.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace velmora::test {

// posix_openpt gives the master side; grantpt and unlockpt must succeed before the slave named by
// ptsname can be opened. On any failure the descriptors stay -1 and ok() reports false.
terminal_person::terminal_person() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    tty_name_ = ptsname(master_);
    slave_ = open(tty_name_.c_str(), O_RDWR | O_NOCTTY);
}

terminal_person::~terminal_person() {
    // The person thread reads master_ and slave_, so it is joined before either descriptor closes.
    finish();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

void terminal_person::answer_when(std::function<bool(const std::string& screen)> prompt_shown,
                                  std::string typed) {
    // Only this thread writes screen_ until it ends; finish() reads screen_ only after the join.
    person_ = std::thread([this, prompt_shown = std::move(prompt_shown), typed = std::move(typed)] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            // The 100 ms poll timeout lets the loop recheck the deadline while the program writes
            // nothing.
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = read(master_, buf, sizeof buf);
            // A read of zero or an error, as when the program's side has closed, ends the person
            // without typing.
            if (n <= 0) break;
            screen_.append(buf, static_cast<size_t>(n));
            if (prompt_shown(screen_)) {
                // Typed before pinentry turns the echo off, the answer would show.
                termios mode{};
                // The echo flag is polled every 2 ms on the slave side; if tcgetattr fails or the
                // deadline passes, the answer is typed anyway.
                while (std::chrono::steady_clock::now() < deadline &&
                       tcgetattr(slave_, &mode) == 0 && (mode.c_lflag & ECHO))
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                (void)!write(master_, typed.data(), typed.size());
                break;
            }
        }
    });
}

std::string terminal_person::finish() {
    if (person_.joinable()) person_.join();
    return screen_;
}

}  // namespace velmora::test
