// A pseudo-terminal for a text-mode dialog program (pinentry-tty) and a person at it
// who reads the screen and types an answer once the prompt shows and the program has
// turned the echo off, as a person who sees the prompt waiting would.
//
//   velmora::test::terminal_person person;
//   ASSERT_TRUE(person.ok());
//   options.ttyname = person.tty_name();
//   person.answer_when([](const std::string& screen) { return ...; }, "1234\r");
//   ... show the dialog ...
//   const std::string screen = person.finish();
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace velmora::test {

class terminal_person {
  public:
    // Opens the terminal; ok() tells whether it is there.
    terminal_person();
    // Waits for the person and closes the terminal.
    ~terminal_person();
    terminal_person(const terminal_person&) = delete;
    terminal_person& operator=(const terminal_person&) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    // The terminal's device name, for the program to open.
    const std::string& tty_name() const { return tty_name_; }

    // Starts the person: reads what the program writes until `prompt_shown` answers
    // true for the screen so far, then waits for the echo to be off and types `typed`.
    // Gives up after 20 seconds, or when the program closes the terminal.
    void answer_when(std::function<bool(const std::string& screen)> prompt_shown,
                     std::string typed);
    // Waits for the person to be done; what the screen showed.
    std::string finish();

  private:
    int master_ = -1;
    // Kept open throughout, so that the terminal outlives the program's use of it.
    int slave_ = -1;
    std::string tty_name_;
    std::string screen_;
    std::thread person_;
};

}  // namespace velmora::test
