// The log writer: one line per call with file, line and function; outside text is never a
// format and its control bytes are escaped; a fatal line ends the process; writers that
// share the file rotate it without losing each other's lines; a module's copy writes
// through the writer it is handed.
#include "base/log_writer.h"

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "testsupport/test_support.h"

namespace velmora {
namespace {

// The log file is chosen once per process, before the first line.
const std::filesystem::path& log_path() {
    static const std::filesystem::path* p = [] {
        auto* path =
            new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      ("velmora-log-test-" + std::to_string(::getpid()) + ".log"));
        ::setenv("SERVICE_LOG", path->c_str(), 1);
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

TEST(LogWriter, LinesCarryPlaceAndEscapeOutsideText) {
    const auto& path = log_path();
    EXPECT_EQ(log_open(), path.string());
    const char* outside = "pin%s%n\nforged [error] line\x7f";
    VELMORA_LOG_INFO("value: %s", outside);
    std::string text = test::read_file(path);
    text = text.substr(text.rfind("\n", text.size() - 2) + 1);  // the last line
    EXPECT_NE(text.find("[info] log_writer_test:"), std::string::npos) << text;
    EXPECT_NE(text.find(" LogWriter_LinesCarryPlaceAndEscapeOutsideText_Test::TestBody: value: "
                        "pin%s%n\\x0Aforged [error] line\\x7F\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(LogWriter, HighBytesBackslashesAndZeroBytesAreEscaped) {
    const auto& path = log_path();
    using namespace std::string_view_literals;
    log_text(log_level::info, __FILE__, __LINE__, __PRETTY_FUNCTION__,
             "/p\0ath\\x41\xE4\xB8\xAD\xFF end"sv);
    std::string text = test::read_file(path);
    text = text.substr(text.rfind("\n", text.size() - 2) + 1);
    EXPECT_NE(text.find(": /p\\x00ath\\x5Cx41\\xE4\\xB8\\xAD\\xFF end\n"), std::string::npos)
        << text;
}

TEST(LogWriter, RotatesAtItsSizeKeepingOneOlderFile) {
    const auto& path = log_path();
    const std::string older = path.string() + ".1";
    const std::string chunk(64 * 1024, 'r');
    // Two rotations: the older file is replaced, never a third kept.
    for (size_t written = 0; written < 2 * k_log_rotate_size + chunk.size();
         written += chunk.size())
        VELMORA_LOG_INFO("%s", chunk.c_str());
    VELMORA_LOG_INFO("after the rotation");
    ASSERT_TRUE(std::filesystem::exists(older));
    EXPECT_LE(std::filesystem::file_size(older), k_log_rotate_size);
    EXPECT_GT(std::filesystem::file_size(older), k_log_rotate_size - 2 * chunk.size());
    EXPECT_LT(std::filesystem::file_size(path), k_log_rotate_size);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".2"));
    EXPECT_NE(test::read_file(path).find("after the rotation"), std::string::npos);
    std::filesystem::remove(older);
}

TEST(LogWriter, FunctionNamesAreClassQualified) {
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
        // Inside a lambda: the function around it, never "operator()".
        {"BOOL CryptSignHashW(HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*)::<lambda()>",
         "CryptSignHashW"},
        {"velmora::capi::{anonymous}::fields_only_context()::<lambda()>",
         "capi::fields_only_context"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pretty);
        EXPECT_EQ(log_function_name(c.pretty), c.expected);
    }
}

TEST(LogWriter, ALambdaIsNamedByItsFunction) {
    const std::string name = [] { return log_function_name(__PRETTY_FUNCTION__); }();
    EXPECT_EQ(name, "LogWriter_ALambdaIsNamedByItsFunction_Test::TestBody");
}

// Two writers of one file (as the service and the import program it starts are): the
// first to find the file full rotates it, the other then writes to the new file, and
// every line of both is in one of the two files, once.
TEST(LogWriter, TwoWritersRotateWithoutLosingALine) {
    test::temp_dir dir;
    const std::string path = (dir / "shared.log").string();
    constexpr size_t k_rotate = 4096;
    log_file first(path, k_rotate);
    log_file second(path, k_rotate);
    std::vector<std::string> lines;
    // About one and a half files: one rotation, the second writer's lines before and
    // after it.
    for (int i = 0; lines.size() * 16 < k_rotate * 3 / 2; ++i) {
        for (auto* writer : {&first, &second}) {
            char line[32];
            std::snprintf(line, sizeof line, "%s line %05d\n", writer == &first ? "one" : "two", i);
            lines.emplace_back(line);
            writer->write_line(line);
        }
    }
    ASSERT_TRUE(std::filesystem::exists(path + ".1"));
    const std::string older = test::read_file(path + ".1");
    const std::string newer = test::read_file(path);
    EXPECT_LE(older.size(), k_rotate);
    EXPECT_EQ(older.size() + newer.size(), lines.size() * lines.front().size());
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const size_t in_older = older.find(line) != std::string::npos;
        const size_t in_newer = newer.find(line) != std::string::npos;
        EXPECT_EQ(in_older + in_newer, 1u);
    }
    // In order: the older file ends where the newer begins.
    EXPECT_EQ(older + newer, [&] {
        std::string all;
        for (const std::string& line : lines) all += line;
        return all;
    }());
}

TEST(LogWriterDeath, FatalLineEndsTheProcess) {
    log_path();
    EXPECT_EXIT(VELMORA_LOG_FATAL("servlet null!"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace velmora
