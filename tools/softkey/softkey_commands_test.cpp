// The tool's commands called in the test's own process: on a key folder they answer on
// the streams given what the program writes for the same command line, with its exit
// statuses.
#include "tools/softkey/softkey_commands.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testsupport/soft_key.h"
#include "testsupport/test_support.h"

namespace softkey {
namespace {

namespace test = velmora::test;

// Names the build's module list, space-separated; the lines below pick softkey_test_module with
// --module, and "other" is not in the list.
constexpr char k_modules[] = "mtoken_gm3000 softkey_test_module";

// One command's exit status and the full text written to each stream, so a test can check that a
// stream stayed empty.
struct answer {
    int status;
    std::string out, err;
};

// Runs one command line, without the program name, in this process against fresh string streams.
answer run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = run_softkey(args, k_modules, out, err);
    return {status, out.str(), err.str()};
}

TEST(SoftkeyCommands, AnswerInProcessWhatTheProgramWrites) {
    test::temp_dir dir;
    const std::string key = (dir / "key").string();
    const std::vector<std::string> on_key = {"--module", "softkey_test_module", "--dir", key};
    // Prepends the module and folder options, so every line works on the same temporary key
    // folder.
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), on_key.begin(), on_key.end());
        return args;
    };
    // Each setup step needs the one before it: the device, then the application, the container,
    // and the key. On success, none of them writes anything.
    for (const auto& line :
         {with({"create-device", "DEV1", "--serial", "SN1", "--auth-key", "0011"}),
          with({"create-app", "DEV1", "APP", "--admin-pin", "12345678", "--user-pin", "87654321"}),
          with({"create-container", "DEV1", "APP", "C1"}),
          with({"gen-key", "DEV1", "APP", "C1", "sm2"})}) {
        const answer a = run(line);
        // line[4] is the command word, which follows the four option words.
        EXPECT_EQ(a.status, k_exit_ok) << line[4] << ": " << a.err;
        EXPECT_EQ(a.out + a.err, "");
    }
    // Each reading command must print something, and the text must match what the separate program
    // prints for the same command on the same folder.
    for (const std::string command : {"show", "list", "export-pubkey DEV1 APP C1 sign"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> line = on_key;
        std::istringstream words(command);
        // Splits the command on whitespace into separate arguments.
        for (std::string w; words >> w;) line.push_back(w);
        const answer a = run(line);
        EXPECT_EQ(a.status, k_exit_ok);
        EXPECT_EQ(a.err, "");
        EXPECT_NE(a.out, "");
        EXPECT_EQ(a.out,
                  test::run_ok(test::softkey_command(key, "softkey_test_module") + " " + command));
    }

    // Failures: the message on the error stream and the status, nothing else.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err_start;
    } k_failures[] = {
        {with({"show", "DEV9"}), k_exit_failed,
         "softkey: loading device DEV9 failed: SAR_DEVICE_NOT_EXIST (no such device)\n"},
        {with({"gen-key", "DEV1", "APP"}), k_exit_usage,
         "softkey: gen-key: missing container name\n"},
        {with({"nope"}), k_exit_usage, "softkey: unknown command nope\nusage: softkey "},
        {{"--module", "other", "list"}, k_exit_usage, "softkey: unknown module other (--module)"},
    };
    for (const auto& f : k_failures) {
        SCOPED_TRACE(f.err_start);
        const answer a = run(f.args);
        EXPECT_EQ(a.status, f.status);
        EXPECT_EQ(a.out, "");
        // rfind at position 0 matches only at the start, so this is a prefix test. Text after the
        // prefix, such as the usage after an unknown command, is allowed.
        EXPECT_EQ(a.err.rfind(f.err_start, 0), 0u) << a.err;
    }
}

}  // namespace
}  // namespace softkey
