// The Win32 file calls against the behaviour Windows documents for them: the codes of
// the dispositions, exclusive opens, and refusal of what is not a regular file.
#include "platform/win/file_api.h"
#include "base/codecs.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/win/last_error.h"
#include "base/winerror.h"
#include "testsupport/test_support.h"

namespace {

using velmora::test::temp_dir;

// Converts the path's UTF-8 text to UTF-16, the form every W call here takes.
std::u16string wide(const std::filesystem::path& p) { return velmora::utf8_to_utf16(p.string()); }

// Always passes no security attributes and a null template; CreateFileW refuses a non-null
// template with 87 and ignores the attribute flags.
HANDLE open_file(const std::filesystem::path& p, DWORD access, DWORD share, DWORD disposition) {
    return CreateFileW(wide(p).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Each row opens with share mode 0 and must fail with its own code.
TEST(FileApi, OpenFailuresGiveTheWindowsCodes) {
    temp_dir dir;
    velmora::test::write_file(dir / "present", "x");
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Traced through CreateFileW: "missing file" gets ENOENT with an existing parent, giving 2,
    // while "missing folder" stats the absent parent and gives 3. A folder, FIFO or /dev/null is
    // refused with 5 by the stat check before any open. An existing file under CREATE_NEW gives 80
    // at that same check, and disposition 9 reaches the switch default, giving 87.
    struct row {
        const char* name;
        std::filesystem::path path;
        DWORD access;
        DWORD disposition;
        DWORD code;
    } rows[] = {
        {"missing file", dir / "absent", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"missing folder", dir / "nofolder" / "a", GENERIC_READ, OPEN_EXISTING,
         ERROR_PATH_NOT_FOUND},
        {"create in missing folder", dir / "nofolder" / "a", GENERIC_WRITE, CREATE_NEW,
         ERROR_PATH_NOT_FOUND},
        {"file as folder", dir / "present" / "a", GENERIC_READ, OPEN_EXISTING,
         ERROR_PATH_NOT_FOUND},
        {"folder for reading", dir / "folder", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"folder for writing", dir / "folder", GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"fifo", dir / "fifo", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"device", "/dev/null", GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"create new over existing", dir / "present", GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
        {"name too long", dir / std::string(300, 'n'), GENERIC_READ, OPEN_EXISTING,
         ERROR_FILENAME_EXCED_RANGE},
        {"bad disposition", dir / "present", GENERIC_READ, 9, ERROR_INVALID_PARAMETER},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared so that a code left by an earlier row cannot make this row pass.
        SetLastError(0);
        EXPECT_EQ(open_file(r.path, r.access, 0, r.disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), r.code);
    }
    // No failing row may have replaced or removed the existing file.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "present"));
}

TEST(FileApi, DispositionsCreateTruncateAndReportExisting) {
    temp_dir dir;
    const auto p = dir / "f";
    // On a new file the O_EXCL open succeeds, so "existed" stays false and the last error is 0.
    HANDLE h = open_file(p, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "hello", 5, &written, nullptr));
    EXPECT_EQ(written, 5u);
    ASSERT_TRUE(CloseHandle(h));

    // O_EXCL fails with EEXIST, the plain open finds the file, and OPEN_ALWAYS reports 183.
    h = open_file(p, GENERIC_READ, 0, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 5);
    char buf[16];
    DWORD read = 0;
    // The loop asks for 16 bytes and stops at the end of the file after 5.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &read, nullptr));
    EXPECT_EQ(std::string(buf, read), "hello");
    // The position is at the end, so the first read() returns 0 and the call succeeds with a count
    // of 0.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &read, nullptr));
    EXPECT_EQ(read, 0u) << "the end of the file is a successful read of 0 bytes";
    SetLastError(0);
    // The handle was opened with GENERIC_READ only, so can_write is false and nothing is written.
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(CloseHandle(h));

    // The file is truncated only after the lock is held and because it existed, so the last error
    // is 183 and the size becomes 0.
    h = open_file(p, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(std::filesystem::file_size(p), 0u);

    // The first close erased the table entry, so the handle no longer names anything.
    EXPECT_FALSE(CloseHandle(h)) << "closing twice";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReadFile(h, buf, 1, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FileApi, ShareModeZeroIsExclusive) {
    temp_dir dir;
    const auto p = dir / "held";
    velmora::test::write_file(p, "keep");
    // Share mode 0 takes an exclusive flock on this descriptor.
    HANDLE first = open_file(p, GENERIC_READ, 0, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);

    SetLastError(0);
    // A shared open asks for LOCK_SH without waiting; EWOULDBLOCK becomes 32.
    EXPECT_EQ(open_file(p, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // A truncating open of a held file must fail without truncating it.
    EXPECT_EQ(open_file(p, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    // The open flags carry no O_TRUNC and flock fails before ftruncate, so the 4 bytes survive.
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(std::filesystem::file_size(p), 4u);

    // Another process meets the same exclusion.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child opens its own descriptor, so its lock request conflicts with the parent's lock;
    // the exit status carries the result back.
    if (child == 0) {
        HANDLE h = open_file(p, GENERIC_READ, 0, OPEN_EXISTING);
        ::_exit(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Erasing the entry drops the last reference, which closes the descriptor and with it the
    // lock.
    ASSERT_TRUE(CloseHandle(first));
    HANDLE again = open_file(p, GENERIC_READ, 0, OPEN_EXISTING);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "closing releases the file";
    CloseHandle(again);
}

TEST(FileApi, SharedOpensMayCoexist) {
    temp_dir dir;
    const auto p = dir / "shared";
    velmora::test::write_file(p, "x");
    HANDLE a = open_file(p, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // Two shared locks coexist.
    HANDLE b = open_file(p, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_NE(b, INVALID_HANDLE_VALUE);
    // An exclusive request conflicts with either shared lock.
    EXPECT_EQ(open_file(p, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(FileApi, UnreadableFileIsAccessDenied) {
    // Permission bits do not stop root, so the open would succeed.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    temp_dir dir;
    const auto p = dir / "locked";
    velmora::test::write_file(p, "x");
    ::chmod(p.c_str(), 0);
    // With mode 0 the open fails with EACCES, expected as 5.
    EXPECT_EQ(open_file(p, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(FileApi, DeleteAndRenameGiveTheWindowsCodes) {
    temp_dir d;
    velmora::test::write_file(d / "a", "A");
    velmora::test::write_file(d / "b", "B");
    SetLastError(0);
    // Without the flag, link refuses the taken name with EEXIST, which becomes 183, and "b" keeps
    // its content.
    EXPECT_FALSE(MoveFileExW(wide(d / "a").c_str(), wide(d / "b").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "no replacement without the flag";
    EXPECT_EQ(velmora::test::read_file(d / "b"), "B");
    // rename replaces "b" with "a"'s content, and "a" is gone.
    EXPECT_TRUE(
        MoveFileExW(wide(d / "a").c_str(), wide(d / "b").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(velmora::test::read_file(d / "b"), "A");
    EXPECT_FALSE(std::filesystem::exists(d / "a"));
    // A free name: link then unlink moves the file.
    EXPECT_TRUE(MoveFileExW(wide(d / "b").c_str(), wide(d / "c").c_str(), 0));
    // lstat of the source fails with ENOENT; its folder exists, so the code is 2 and not 3.
    EXPECT_FALSE(MoveFileExW(wide(d / "missing").c_str(), wide(d / "x").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(DeleteFileW(wide(d / "c").c_str()));
    EXPECT_FALSE(std::filesystem::exists(d / "c"));
    EXPECT_FALSE(DeleteFileW(wide(d / "c").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The parent "no" is missing, so missing_file_code answers 3.
    EXPECT_FALSE(DeleteFileW(wide(d / "no" / "c").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    std::filesystem::create_directory(d / "folder");
    // lstat sees a folder and refuses with 5 before unlink is tried.
    EXPECT_FALSE(DeleteFileW(wide(d / "folder").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// An anonymous pipe as Windows documents it: a read answers what has arrived, the end
// of the writers is a broken pipe, and writing without a reader fails with a code, not
// a signal that would end the process.
TEST(FileApi, PipeReadsWhatArrivedAndReportsTheOtherEndGone) {
    HANDLE reader = nullptr, writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(writer, "abc", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    char buffer[16] = {};
    // A pipe read stops after the first chunk, returning the 3 bytes without waiting to fill 16.
    ASSERT_TRUE(ReadFile(reader, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "abc");
    // The read end has can_write false, so the call fails before any write.
    EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(CloseHandle(writer));
    // read() returns 0 with nothing read and every writer closed, giving 109; the count was set to
    // 0 before reading.
    EXPECT_FALSE(ReadFile(reader, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(CloseHandle(reader));

    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
    ASSERT_TRUE(CloseHandle(reader));
    // With the reader closed, write_without_sigpipe turns EPIPE into 232, and the blocked SIGPIPE
    // does not end the test process.
    EXPECT_FALSE(WriteFile(writer, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    ASSERT_TRUE(CloseHandle(writer));
    // The null output is refused before pipe2, so no descriptor is made.
    EXPECT_FALSE(CreatePipe(nullptr, &writer, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
