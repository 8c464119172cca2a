// The logger: one line per call with file, line and function; outside text is never a
// format and its control bytes are escaped; a fatal line ends the process.
#include "platform/server/server_log.h"

#include <cstdlib>
#include <filesystem>

#include "testsupport/test_support.h"

namespace velmora::server {
namespace {

// The log file is chosen once per process, before the first line.
const std::filesystem::path& log_path() {
    // Kept behind a pointer that is never deleted, so the path still exists when the exit handler
    // below calls log_path() again.
    static const std::filesystem::path* p = [] {
        // The process id in the name keeps test processes that run at once from writing to one
        // file.
        auto* path =
            new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      ("velmora-log-test-" + std::to_string(::getpid()) + ".log"));
        ::setenv("SERVICE_LOG", path->c_str(), 1);
        // Removes the log and the ".1" file that rotation leaves behind.
        std::atexit([] {
            std::filesystem::remove(log_path());
            std::filesystem::remove(log_path().string() + ".1");
        });
        return path;
    }();
    return *p;
}
// Chosen while the program loads: other tests of this program log too.
[[maybe_unused]] const bool k_log_chosen = (log_path(), true);

TEST(ServerLog, LinesCarryPlaceAndEscapeOutsideText) {
    const auto& path = log_path();
    EXPECT_EQ(log_open(), path.string());
    // Format specifiers, a newline and DEL in outside text: passed as an argument, the specifiers
    // must appear as written, and the control bytes must come out escaped.
    const char* outside = "pin%s%n\nforged [error] line\x7f";
    SERVER_LOG_INFO("value: %s", outside);
    std::string text = test::read_file(path);
    // Searching from size() - 2 skips the file's final newline: for "a\nb\n" rfind finds 1, and
    // substr(2) gives "b\n".
    text = text.substr(text.rfind("\n", text.size() - 2) + 1);  // the last line
    EXPECT_NE(text.find("[info] server_log_test:"), std::string::npos) << text;
    EXPECT_NE(text.find(" ServerLog_LinesCarryPlaceAndEscapeOutsideText_Test::TestBody: value: "
                        "pin%s%n\\x0Aforged [error] line\\x7F\n"),
              std::string::npos)
        << text;
    // Exactly one newline shows that the escaped newline did not split the entry into a forged
    // second line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(ServerLog, HighBytesBackslashesAndZeroBytesAreEscaped) {
    const auto& path = log_path();
    using namespace std::string_view_literals;
    // The sv literal keeps the zero byte, where a C string would end at it.
    log_text(log_level::info, __FILE__, __LINE__, __PRETTY_FUNCTION__,
             "/p\0ath\\x41\xE4\xB8\xAD\xFF end"sv);
    std::string text = test::read_file(path);
    text = text.substr(text.rfind("\n", text.size() - 2) + 1);
    // A backslash becomes \x5C so that the text "\x41" cannot pass for an escape, and each byte
    // above 0x7F is escaped on its own, UTF-8 or not.
    EXPECT_NE(text.find(": /p\\x00ath\\x5Cx41\\xE4\\xB8\\xAD\\xFF end\n"), std::string::npos)
        << text;
}

TEST(ServerLog, RotatesAtItsSizeKeepingOneOlderFile) {
    const auto& path = log_path();
    const std::string older = path.string() + ".1";
    const std::string chunk(64 * 1024, 'r');
    // Two rotations: the older file is replaced, never a third kept.
    for (size_t written = 0; written < 2 * k_log_rotate_size + chunk.size();
         written += chunk.size())
        SERVER_LOG_INFO("%s", chunk.c_str());
    SERVER_LOG_INFO("after the rotation");
    ASSERT_TRUE(std::filesystem::exists(older));
    EXPECT_LE(std::filesystem::file_size(older), k_log_rotate_size);
    // The older file was close to full when it rotated: within two chunks of the limit.
    EXPECT_GT(std::filesystem::file_size(older), k_log_rotate_size - 2 * chunk.size());
    EXPECT_LT(std::filesystem::file_size(path), k_log_rotate_size);
    // A second rotation replaces ".1" and never shifts it to ".2".
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".2"));
    EXPECT_NE(test::read_file(path).find("after the rotation"), std::string::npos);
    // Removed here so that later tests start with no rotated file.
    std::filesystem::remove(older);
}

TEST(ServerLog, FunctionNamesAreClassQualified) {
    struct {
        const char* pretty;
        const char* expected;
    } cases[] = {
        {"bool velmora::http_servlet::doGet(velmora::server::http_request&)",
         "http_servlet::doGet"},
        {"virtual void velmora::master_service::proc_on_init()", "master_service::proc_on_init"},
        {"uint32_t velmora::service_thread(void*)", "service_thread"},
        {"http_servlet::doPost", "http_servlet::doPost"},
        {"std::string velmora::server::log_escape(std::string_view)", "log_escape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pretty);
        // The return type, namespaces and parameters are dropped, leaving class::method; a name
        // that is already short passes unchanged.
        EXPECT_EQ(log_function_name(c.pretty), c.expected);
    }
}

TEST(ServerLogDeath, FatalLineEndsTheProcess) {
    // Chooses the log file before the death test runs its statement.
    log_path();
    // The empty pattern accepts any output; only exit code 1 is checked.
    EXPECT_EXIT(SERVER_LOG_FATAL("servlet null!"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace velmora::server
