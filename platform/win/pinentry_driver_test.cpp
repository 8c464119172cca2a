// The pinentry driver against the real pinentry-tty driven in a pseudo-terminal and
// against scripted Assuan peers (one that cancels, one that answers, one that
// fails), and the chooser driver against a scripted list program.
#include "platform/win/pinentry_driver.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win/chooser_driver.h"
#include "platform/win/dialog_program.h"
#include "platform/win/dialog_test_support.h"
#include "platform/win/scripted_driver.h"
#include "testsupport/terminal_person.h"

using namespace velmora::win;
using namespace velmora::win::test;
using velmora::test::read_file;

namespace {

// Writes an executable shell script.
std::string make_script(const velmora::test::temp_dir& dir, const std::string& name,
                        const std::string& body) {
    auto path = dir / name;
    // The body gets a /bin/sh shebang, and mode 0755 lets the script be started as a program.
    velmora::test::write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path.string();
}

// An Assuan peer that logs each command and answers GETPIN with `getpin_reply`.
std::string assuan_peer(const velmora::test::temp_dir& dir, const std::string& name,
                        const std::string& getpin_reply) {
    // Each case logs to a file named after itself, so the checks below read only that case's
    // commands.
    std::string log = (dir / (name + ".log")).string();
    // The script greets with OK first, since ask_pinentry fails without a leading OK. It appends
    // every line it reads to the log, answers OK to each set-up command, and ends on BYE.
    // getpin_reply is spliced into printf unquoted, so it is one or more already-quoted shell
    // words, each printed as its own line, optionally followed by more shell after a ';'.
    return make_script(dir, name,
                       "echo 'OK Pleased to meet you'\n"
                       "while IFS= read -r line; do\n"
                       "  printf '%s\\n' \"$line\" >> " +
                           velmora::test::shell_quote(log) +
                           "\n"
                           "  case \"$line\" in\n"
                           "    GETPIN) printf '%s\\n' " +
                           getpin_reply +
                           ";;\n"
                           "    BYE) echo 'OK closing connection'; exit 0;;\n"
                           "    *) echo OK;;\n"
                           "  esac\n"
                           "done\n");
}

using velmora::test::scoped_env;

// Collects the reports of dialogs that reached nobody while it lives.
struct failure_capture {
    std::vector<std::string> lines;
    failure_capture() {
        // The sink lambda holds `this`, and the destructor resets the sink to null, so no report
        // reaches a capture that has gone away.
        set_dialog_failure_sink([this](std::string_view why) { lines.emplace_back(why); });
    }
    ~failure_capture() { set_dialog_failure_sink(nullptr); }
};

// Only the program is set; ttyname and ttytype stay empty, so no OPTION lines are sent.
pinentry_options options_for(const std::string& program) {
    pinentry_options o;
    o.program = program;
    return o;
}

TEST(PinentryDriverTest, PromptFromThePinDialog) {
    // Capture the session's view through a driver that only looks.
    struct looking_driver : dialog_driver {
        pin_prompt prompt;
        bool ok = false;
        void run_dialog(dialog_session& s) override {
            // The driver only reads the dialog and presses nothing, so the dialog ends cancelled,
            // which is why show_pin returns IDCANCEL here.
            ok = describe_pin_dialog(s.caption(), s.controls(), prompt);
        }
        bool choose(const choice_request&, size_t&) override { return false; }
    };
    auto driver = std::make_shared<looking_driver>();
    driver_scope scope(driver);
    pin_state st;
    EXPECT_EQ(show_pin(st), IDCANCEL);
    ASSERT_TRUE(driver->ok);
    // The title and the OK button share the same text. The prompt is the label to the left of the
    // edit control, and the remaining static texts form two rows joined by a newline.
    EXPECT_EQ(driver->prompt.title, "登录");
    EXPECT_EQ(driver->prompt.prompt, "用户密码");
    EXPECT_EQ(driver->prompt.description, "登录到 My Key\n剩余重试次数: 3");
    EXPECT_EQ(driver->prompt.ok, "登录");
    EXPECT_EQ(driver->prompt.cancel, "取消");
    EXPECT_EQ(driver->prompt.edit_id, 1000);
}

TEST(PinentryDriverTest, ScriptedAssuanPeers) {
    velmora::test::temp_dir dir;
    // Each case gives the script name, the words printed for GETPIN, the expected show_pin result,
    // the PIN left in pin_state and the one expected report. In "answers", %25 unescapes to '%',
    // so "12%2534 中" becomes "12%34 中". The non-UTF-8 cases cancel without a report, because
    // run_dialog presses cancel itself instead of reporting.
    struct {
        const char* name;
        std::string reply;
        INT_PTR result;
        std::u16string pin;
        const char* reported;  // the one report's text, or null for none
    } cases[] = {
        {"cancels", "'ERR 83886179 Operation cancelled <Pinentry>'", IDCANCEL, u"", nullptr},
        {"answers", "'D 12%2534 中' 'OK'", IDOK, u"12%34 中", nullptr},
        {"fails", "'ERR 83918950 Inappropriate ioctl for device <Pinentry>'", IDCANCEL, u"",
         "answered GETPIN with ERR 83918950 Inappropriate ioctl for device"},
        {"ends without answering", "'# bye'; exit 0", IDCANCEL, u"",
         "ended without answering GETPIN"},
        // An answer that is not UTF-8 is no PIN: typing what a lax decoder makes of it
        // (C0 80 as U+0000, a lone surrogate) would try another PIN on the key.
        {"overlong zero", "'D 12%C0%8034' 'OK'", IDCANCEL, u"", nullptr},
        {"overlong slash", "'D %E0%80%AF1' 'OK'", IDCANCEL, u"", nullptr},
        {"surrogate", "'D 1%ED%A0%802' 'OK'", IDCANCEL, u"", nullptr},
        {"cut short", "'D 12%E4%B8' 'OK'", IDCANCEL, u"", nullptr},
        {"above U+10FFFF", "'D %F4%90%80%80' 'OK'", IDCANCEL, u"", nullptr},
        {"four bytes", "'D a%F0%9F%94%91' 'OK'", IDOK, u"a\U0001F511", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string program = assuan_peer(dir, c.name, c.reply);
        driver_scope scope(std::make_shared<pinentry_driver>(options_for(program)));
        failure_capture failures;
        pin_state st;
        EXPECT_EQ(show_pin(st), c.result);
        // Every cancelled case leaves the PIN empty. ask_pinentry wipes it when nothing was
        // entered, and run_dialog wipes it before cancelling on a failed strict decode.
        EXPECT_EQ(std::u16string(st.pin), c.pin);
        // ASSERT ends the case before lines[0] is read when the count is wrong.
        ASSERT_EQ(failures.lines.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            // A report starts with run_dialog's text, followed by the program path that
            // ask_pinentry puts at the front of each GETPIN failure.
            EXPECT_EQ(failures.lines[0].rfind("the PIN dialog was not shown: " + program, 0), 0u)
                << failures.lines[0];
            EXPECT_NE(failures.lines[0].find(c.reported), std::string::npos) << failures.lines[0];
        }
        // Every case goes through the full set-up before GETPIN, whatever it answers, so the same
        // log checks hold for all cases.
        std::string log = read_file(dir / (std::string(c.name) + ".log"));
        EXPECT_NE(log.find("SETTITLE 登录\n"), std::string::npos) << log;
        // The newline between description rows travels as %0A, because assuan_escape escapes bytes
        // below 0x20.
        EXPECT_NE(log.find("SETDESC 登录到 My Key%0A剩余重试次数: 3\n"), std::string::npos) << log;
        EXPECT_NE(log.find("SETPROMPT 用户密码\n"), std::string::npos) << log;
        // SETOK, SETCANCEL and GETPIN arrive in the order of ask_pinentry's texts table, each sent
        // only after the previous OK.
        EXPECT_NE(log.find("SETOK 登录\nSETCANCEL 取消\nGETPIN\n"), std::string::npos) << log;
    }
}

TEST(PinentryDriverTest, UnreachablePinentryCancelsAtOnce) {
    velmora::test::temp_dir dir;
    // Every case fails before any Assuan command: a missing program, an empty program name, and a
    // script that exits without a greeting.
    struct {
        const char* name;
        std::string program;
        const char* reported;
    } cases[] = {
        {"no such program", "/nonexistent/pinentry",
         "the pinentry program \"/nonexistent/pinentry\" was not found (VELMORA_PINENTRY"},
        {"turned off", "", "the PIN dialog is turned off (VELMORA_PINENTRY is empty)"},
        {"exits at once", make_script(dir, "gone", "exit 3\n"), "did not greet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver_scope scope(std::make_shared<pinentry_driver>(options_for(c.program)));
        failure_capture failures;
        auto start = std::chrono::steady_clock::now();
        pin_state st;
        EXPECT_EQ(show_pin(st), IDCANCEL);
        // The limit of 5 s is below the default start timeout of 10000 ms, so the exiting script
        // must be noticed by the end of its output, not by the greeting timer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ASSERT_EQ(failures.lines.size(), 1u);
        EXPECT_NE(failures.lines[0].find(c.reported), std::string::npos) << failures.lines[0];
    }
}

// The real pinentry-tty on a pseudo-terminal: the person reads the prompt there and
// types the PIN.
TEST(PinentryDriverTest, RealPinentryTtyInAPseudoTerminal) {
    std::string program;
    // The test stops here when pinentry-tty cannot be found.
    ASSERT_TRUE(find_program("pinentry-tty", program))
        << "pinentry-tty is installed by scripts/install-deps";
    velmora::test::terminal_person person;
    ASSERT_TRUE(person.ok());

    pinentry_options o;
    o.program = program;
    // ttyname sends pinentry-tty to the pseudo-terminal; ttytype reaches it as OPTION ttytype.
    o.ttyname = person.tty_name();
    o.ttytype = "dumb";
    driver_scope scope(std::make_shared<pinentry_driver>(o));

    // The description is on the screen once the device label shows.
    person.answer_when(
        [](const std::string& screen) {
            const size_t label = screen.find("My Key");
            return label != std::string::npos && screen.find(':', label) != std::string::npos &&
                   screen.size() > label + 10;
        },
        "4321\r");
    pin_state st;
    INT_PTR r = show_pin(st);
    const std::string screen = person.finish();
    EXPECT_EQ(r, IDOK) << screen;
    EXPECT_EQ(std::u16string(st.pin), u"4321");
    // The screen holds everything pinentry-tty wrote to the terminal, and the typed PIN must not
    // be part of it.
    EXPECT_EQ(screen.find("4321"), std::string::npos) << "the PIN is not echoed";
}

TEST(ChooserDriverTest, ScriptedListProgram) {
    velmora::test::temp_dir dir;
    std::string log = (dir / "args.log").string();
    choice_request req;
    req.title = u"选择证书";
    req.columns = {u"Issued to", u"Issued by"};
    // The "--help" cell checks that a cell shaped like an option reaches the program only after
    // "--".
    req.rows = {{u"Alice", u"CA"}, {u"--help", u"CA"}, {u"Carol", u"CA"}};
    struct {
        const char* name;
        std::string body;
        bool chosen;
        size_t index;
        const char* reported;  // the one report's text, or null for none
    } cases[] = {
        {"picks the second",
         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + velmora::test::shell_quote(log) +
             "; done\necho 2\n",
         true, 1, nullptr},
        {"cancel", "exit 1\n", false, 0, nullptr},
        {"nothing selected", "echo\n", false, 0, nullptr},
        {"row out of range", "echo 9\n", false, 0, "printed no row number"},
        {"not a number", "echo Alice\n", false, 0, "printed no row number"},
        {"fails", "exit 255\n", false, 0, "failed with exit status 255"},
        {"missing", "", false, 0, "was not found (VELMORA_CHOOSER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chooser_options o;
        // An empty body stands for a missing program: a path in the temporary folder that is never
        // written. Scripts are named by case index: chooser-0, chooser-1 and so on.
        o.program =
            c.body.empty()
                ? (dir / "no-such-chooser").string()
                : make_script(dir, std::string("chooser-") + std::to_string(&c - cases), c.body);
        chooser_driver driver(o);
        failure_capture failures;
        // 99 is a marker value; index is checked only when a row was chosen. In "picks the
        // second", the printed 2 is one-based, so the index is 1.
        size_t index = 99;
        EXPECT_EQ(driver.choose(req, index), c.chosen);
        if (c.chosen) {
            EXPECT_EQ(index, c.index);
        }
        ASSERT_EQ(failures.lines.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_NE(failures.lines[0].find(c.reported), std::string::npos) << failures.lines[0];
        }
    }
    // Only the first case's script writes the log, so it holds the arguments of that one call.
    std::string args = read_file(log);
    // The arguments start with --list and the title, then a "#" column for row numbers, then the
    // request's own columns.
    EXPECT_EQ(
        args.rfind("--list\n--title=选择证书\n--column=#\n--column=Issued to\n--column=Issued by\n",
                   0),
        0u)
        << args;
    // Each row's cells follow its one-based number, which fills the "#" column.
    EXPECT_NE(args.find("--\n1\nAlice\nCA\n2\n--help\nCA\n3\nCarol\nCA\n"), std::string::npos)
        << "cells come after --, so none reads as an option";
}

TEST(ChooserDriverTest, DesktopDriverWithoutADisplayReportsOnce) {
    // With both display variables unset, the desktop driver can reach nobody, and its choose must
    // report that once.
    scoped_env display("DISPLAY", nullptr);
    scoped_env wayland("WAYLAND_DISPLAY", nullptr);
    choice_request req;
    req.title = u"选择证书";
    req.columns = {u"Issued to"};
    req.rows = {{u"Alice"}};
    failure_capture failures;
    size_t index = 0;
    EXPECT_FALSE(make_desktop_driver()->choose(req, index));
    ASSERT_EQ(failures.lines.size(), 1u);
    EXPECT_NE(failures.lines[0].find("there is no display"), std::string::npos)
        << failures.lines[0];
}

}  // namespace
