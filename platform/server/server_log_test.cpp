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
    static const std::filesystem::path* p = [] {
        auto* path =
            new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      ("velmora-log-test-" + std::to_string(::getpid()) + ".log"));
        ::setenv("SERVICE_LOG", path->c_str(), 1);
        std::atexit([] { std::filesystem::remove(log_path()); });
        return path;
    }();
    return *p;
}
// Chosen while the program loads: other tests of this program log too.
[[maybe_unused]] const bool k_log_chosen = (log_path(), true);

TEST(server_log, lines_carry_place_and_escape_outside_text) {
    const auto& path = log_path();
    EXPECT_EQ(log_open(), path.string());
    const char* outside = "pin%s%n\nforged [error] line\x7f";
    SERVER_LOG_INFO("value: %s", outside);
    std::string text = test::read_file(path);
    text = text.substr(text.rfind("\n", text.size() - 2) + 1);  // the last line
    EXPECT_NE(text.find("[info] server_log_test:"), std::string::npos) << text;
    EXPECT_NE(
        text.find(" server_log_lines_carry_place_and_escape_outside_text_Test::TestBody: value: "
                  "pin%s%n\\x0Aforged [error] line\\x7F\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(server_log, function_names_are_class_qualified) {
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
        EXPECT_EQ(log_function_name(c.pretty), c.expected);
    }
}

TEST(server_log_death, fatal_line_ends_the_process) {
    log_path();
    EXPECT_EXIT(SERVER_LOG_FATAL("servlet null!"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace velmora::server
