// File helpers: the codes callers see for each kind of bad file, the size limits and
// the Windows-folder rule.
#include "core/file_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "platform/win/file_api.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::temp_dir;

// Sets WINDIR for one test and puts the old value back.
class scoped_windir {
  public:
    explicit scoped_windir(const char* value) {
        if (const char* old = std::getenv("WINDIR")) old_ = old;
        if (value)
            ::setenv("WINDIR", value, 1);
        else
            ::unsetenv("WINDIR");
    }
    ~scoped_windir() {
        if (old_)
            ::setenv("WINDIR", old_->c_str(), 1);
        else
            ::unsetenv("WINDIR");
    }

  private:
    std::optional<std::string> old_;
};

// A file of `size` bytes that takes no disk space.
void make_sparse(const std::filesystem::path& p, off_t size) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

TEST(ReadFile, CodesForBadFiles) {
    scoped_windir windir(nullptr);
    temp_dir dir;
    test::write_file(dir / "empty", "");
    std::filesystem::create_directory(dir / "folder");
    struct row {
        const char* name;
        std::filesystem::path path;
        result_code code;
    } rows[] = {
        {"missing file", dir / "absent", 0x80070002u},
        {"missing folder", dir / "nofolder" / "a.txt", 0x80070003u},
        {"a folder", dir / "folder", 0x80070005u},
        {"empty file", dir / "empty", CORE_E_EMPTY_FILE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string data;
        EXPECT_EQ(read_file(r.path.string(), data), r.code);
        EXPECT_TRUE(data.empty());
        file_reader reader;
        EXPECT_EQ(reader.open(r.path.string()), r.code) << "the reader a digest streams from";
        whole_file whole;
        EXPECT_EQ(whole.read(r.path.string()), r.code) << "the budgeted whole read";
    }
    EXPECT_EQ(whole_file_budget().held(), 0u) << "a failed read holds no budget";
}

// A reader holds its file as read_file does while it reads, and reads no more than
// the size it found, however the file changes meanwhile.
TEST(FileReader, HoldsTheFileAndReadsTheSizeFoundAtTheOpen) {
    scoped_windir windir(nullptr);
    temp_dir dir;
    const auto p = dir / "growing";
    std::string content(3 * 16384 + 11, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + 5);
    test::write_file(p, content);
    file_reader reader;
    ASSERT_EQ(reader.open(p.string()), RESULT_OK);
    std::string other;
    EXPECT_EQ(read_file(p.string(), other), 0x80070020u) << "held while open";
    {
        std::ofstream append(p, std::ios::binary | std::ios::app);
        append << "appended later";
    }
    std::string read;
    size_t pieces = 0;
    ASSERT_EQ(reader.read_pieces([&](std::string_view piece) {
        read.append(piece);
        ++pieces;
        return true;
    }),
              RESULT_OK);
    EXPECT_EQ(read, content);
    EXPECT_GT(pieces, 1u);
    reader.close();
    EXPECT_EQ(read_file(p.string(), other), RESULT_OK) << "released by close";
}

// A thread that takes `bytes` of a budget, tells when it got them, and gives them
// back when told to (or when it ends).
class budget_holder {
  public:
    budget_holder(memory_budget& budget, uint64_t bytes)
        : admitted_(admit_.get_future()), thread_([this, &budget, bytes] {
              budget.take(bytes);
              admit_.set_value();
              release_.get_future().wait();
              budget.give_back(bytes);
          }) {}
    ~budget_holder() {
        release();
        thread_.join();
    }
    bool admitted() const {
        return admitted_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    void wait_admitted() const { admitted_.wait(); }
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }

  private:
    std::promise<void> admit_, release_;
    std::shared_future<void> admitted_;
    bool released_ = false;
    std::thread thread_;
};

// Requests wait in order of arrival until they fit; one larger than the budget gets
// in alone.
TEST(MemoryBudget, AdmitsInOrderOfArrivalAndLargeRequestsAlone) {
    memory_budget budget(100);
    budget_holder a(budget, 60);
    a.wait_admitted();
    budget_holder b(budget, 50);
    budget.await_waiting(1);
    budget_holder c(budget, 10);  // would fit, but comes after b
    budget.await_waiting(2);
    EXPECT_FALSE(b.admitted());
    EXPECT_FALSE(c.admitted()) << "no overtaking of a waiting request";
    EXPECT_EQ(budget.held(), 60u);

    a.release();
    b.wait_admitted();
    c.wait_admitted();
    EXPECT_EQ(budget.held(), 60u);

    budget_holder large(budget, 250);
    budget.await_waiting(1);
    budget_holder small(budget, 1);
    budget.await_waiting(2);
    b.release();
    EXPECT_FALSE(large.admitted()) << "c still holds its share";
    c.release();
    large.wait_admitted();
    EXPECT_EQ(budget.held(), 250u) << "alone, past the limit";
    EXPECT_FALSE(small.admitted());
    large.release();
    small.wait_admitted();
}

// A thread that holds a share never waits for a second one (it would wait for itself).
TEST(MemoryBudget, AThreadHoldingAShareIsNotMadeToWait) {
    memory_budget budget(100);
    budget.take(100);
    budget.take(50);
    EXPECT_EQ(budget.held(), 150u);
    budget.give_back(50);
    budget.give_back(100);
    EXPECT_EQ(budget.held(), 0u);
}

// A whole file holds its size of the process's budget while it lives.
TEST(WholeFile, HoldsItsSizeOfTheBudgetWhileItLives) {
    scoped_windir windir(nullptr);
    temp_dir dir;
    test::write_file(dir / "f", std::string(20000, 'w'));
    {
        whole_file whole;
        ASSERT_EQ(whole.read((dir / "f").string()), RESULT_OK);
        EXPECT_EQ(whole.data(), std::string(20000, 'w'));
        EXPECT_EQ(whole_file_budget().held(), 20000u);
    }
    EXPECT_EQ(whole_file_budget().held(), 0u);
}

TEST(ReadFile, ReadsWholeFilesAcrossPieces) {
    scoped_windir windir(nullptr);
    temp_dir dir;
    for (size_t size : {size_t{1}, size_t{4096}, size_t{4097}, size_t{3 * 4096 + 5}}) {
        SCOPED_TRACE(size);
        std::string content;
        for (size_t i = 0; i < size; ++i) content.push_back(static_cast<char>(i * 7 + 1));
        const auto p = dir / ("f" + std::to_string(size));
        test::write_file(p, content);
        std::string data;
        ASSERT_EQ(read_file(p.string(), data), RESULT_OK);
        EXPECT_EQ(data, content);
    }
}

TEST(ReadFile, ChineseFileName) {
    scoped_windir windir(nullptr);
    temp_dir dir;
    const auto p = dir / "证书文件.txt";
    test::write_file(p, "内容");
    std::string data;
    ASSERT_EQ(read_file(p.string(), data), RESULT_OK);
    EXPECT_EQ(data, "内容");
}

TEST(ReadFile, SizeLimit) {
    scoped_windir windir(nullptr);
    temp_dir dir;
    make_sparse(dir / "too_big", 0x40000000);
    std::string data;
    EXPECT_EQ(read_file((dir / "too_big").string(), data), CORE_E_DATA_TOO_LONG);
    EXPECT_TRUE(data.empty());
}

// The same rule under a lower limit, so that the largest file is read whole, across
// many pieces, without writing a gigabyte.
TEST(ReadFile, LargestAllowedFileIsReadWhole) {
    scoped_windir windir(nullptr);
    temp_dir dir;
    constexpr uint64_t limit = 3 * 1024 * 1024 + 17;
    make_sparse(dir / "limit", limit);
    make_sparse(dir / "over", limit + 1);
    std::string data;
    ASSERT_EQ(read_file((dir / "limit").string(), data, limit), RESULT_OK);
    EXPECT_EQ(data.size(), limit);
    std::string over;
    EXPECT_EQ(read_file((dir / "over").string(), over, limit), CORE_E_DATA_TOO_LONG);
    // A caller cannot raise the limit above the built-in one.
    make_sparse(dir / "too_big", k_max_read_file_size + 1);
    EXPECT_EQ(read_file((dir / "too_big").string(), over, UINT64_MAX), CORE_E_DATA_TOO_LONG);
}

TEST(ReadFile, HeldFileIsASharingViolation) {
    scoped_windir windir(nullptr);
    temp_dir dir;
    const auto p = dir / "held";
    test::write_file(p, "x");
    const std::u16string wide(p.u16string());
    HANDLE holder = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    std::string data;
    EXPECT_EQ(read_file(p.string(), data), 0x80070020u);
    CloseHandle(holder);
    EXPECT_EQ(read_file(p.string(), data), RESULT_OK);
    EXPECT_EQ(write_file(p.string(), "y"), RESULT_OK) << "the helpers close what they open";
}

TEST(WriteFile, CreatesTruncatesAndWritesEmpty) {
    scoped_windir windir(nullptr);
    temp_dir dir;
    const auto p = dir / "out.bin";
    ASSERT_EQ(write_file(p.string(), std::string("abc\0def", 7)), RESULT_OK);
    EXPECT_EQ(test::read_file(p), std::string("abc\0def", 7));
    ASSERT_EQ(write_file(p.string(), "x"), RESULT_OK);
    EXPECT_EQ(test::read_file(p), "x");
    ASSERT_EQ(write_file(p.string(), ""), RESULT_OK);
    EXPECT_EQ(std::filesystem::file_size(p), 0u);
    EXPECT_EQ(write_file((dir / "nofolder" / "a").string(), "x"), 0x80070003u);
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(write_file((dir / "folder").string(), "x"), 0x80070005u);
}

TEST(PrepareOutputFile, Codes) {
    scoped_windir windir(nullptr);
    temp_dir dir;
    test::write_file(dir / "source", "data");
    test::write_file(dir / "empty", "");
    test::write_file(dir / "existing", "keep me");

    EXPECT_EQ(prepare_output_file((dir / "empty").string(), (dir / "d1").string()),
              CORE_E_EMPTY_FILE);
    EXPECT_FALSE(std::filesystem::exists(dir / "d1")) << "no destination for an empty source";

    EXPECT_EQ(prepare_output_file((dir / "source").string(), (dir / "existing").string()),
              0x800700B7u);
    EXPECT_EQ(test::read_file(dir / "existing"), "keep me");

    EXPECT_EQ(prepare_output_file((dir / "absent").string(), (dir / "d2").string()), 0x80070002u);
    EXPECT_FALSE(std::filesystem::exists(dir / "d2"));

    EXPECT_EQ(prepare_output_file((dir / "source").string(), (dir / "nofolder" / "d").string()),
              0x80070003u);

    ASSERT_EQ(prepare_output_file((dir / "source").string(), (dir / "d3").string()), RESULT_OK);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "d3"));
    EXPECT_EQ(std::filesystem::file_size(dir / "d3"), 0u);
}

TEST(WindowsFolderRule, RefusesPathsContainingWindirExactly) {
    temp_dir dir;
    const auto windows = dir / "Windows";
    std::filesystem::create_directory(windows);
    test::write_file(windows / "a.txt", "x");
    const std::string windows_text = windows.string();

    {
        scoped_windir windir(windows_text.c_str());
        std::string data;
        EXPECT_EQ(read_file((windows / "a.txt").string(), data), CORE_E_BAD_PATH);
        EXPECT_EQ(write_file((windows / "b.txt").string(), "x"), CORE_E_BAD_PATH);
        EXPECT_FALSE(std::filesystem::exists(windows / "b.txt"))
            << "refused before any file is touched";
        EXPECT_EQ(prepare_output_file((windows / "a.txt").string(), (dir / "o").string()),
                  CORE_E_BAD_PATH);
        EXPECT_EQ(
            prepare_output_file((dir / "Windows" / "a.txt").string(), (windows / "c").string()),
            CORE_E_BAD_PATH);
        EXPECT_FALSE(std::filesystem::exists(dir / "o"));
    }
    {
        // The comparison is case-sensitive: the same path in other letters is accepted.
        std::string upper = windows_text;
        upper.replace(upper.size() - 7, 7, "WINDOWS");
        scoped_windir windir(upper.c_str());
        std::string data;
        EXPECT_EQ(read_file((windows / "a.txt").string(), data), RESULT_OK);
    }
    {
        // Anywhere in the path, not only as a prefix.
        scoped_windir windir("C:\\Windows");
        EXPECT_TRUE(is_windows_folder_path("D:\\x\\C:\\Windows\\y"));
        EXPECT_TRUE(is_windows_folder_path("C:\\Windows\\Temp\\a.txt"));
        EXPECT_FALSE(is_windows_folder_path("c:\\windows\\temp\\a.txt"));
        EXPECT_FALSE(is_windows_folder_path("C:/Windows/Temp/a.txt"));
    }
    {
        scoped_windir windir(nullptr);
        EXPECT_FALSE(is_windows_folder_path("C:\\Windows\\Temp\\a.txt"));
        std::string data;
        EXPECT_EQ(read_file((windows / "a.txt").string(), data), RESULT_OK);
    }
    {
        scoped_windir windir("");
        EXPECT_FALSE(is_windows_folder_path("C:\\Windows\\Temp\\a.txt"))
            << "an empty value refuses nothing";
    }
    {
        // A value longer than a path buffer is still compared in full.
        const std::string long_value(300, 'w');
        scoped_windir windir(long_value.c_str());
        EXPECT_FALSE(is_windows_folder_path("/x/" + std::string(260, 'w')));
        EXPECT_TRUE(is_windows_folder_path("/x/" + long_value + "/y"));
    }
}

}  // namespace
}  // namespace velmora
