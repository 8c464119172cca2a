// Helpers shared by the test programs: temporary folders, byte comparison that
// prints hex, running a command, and where the built programs are.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

using bytes = std::vector<uint8_t>;

// A fresh folder under the system's temp folder, removed with its contents when
// the owner goes out of scope.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Path of `name` inside the folder.
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string to_hex(const bytes& b);
bytes from_hex(const std::string& hex);
bytes to_bytes(const std::string& s);

// gtest predicate: EXPECT_PRED_FORMAT2(bytes_equal, a, b) prints both sides in hex.
::testing::AssertionResult bytes_equal(const char* a_expr, const char* b_expr, const bytes& a,
                                       const bytes& b);

std::string read_file(const std::filesystem::path& p);
bytes read_binary(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
void write_binary(const std::filesystem::path& p, const bytes& content);

// Runs a command through /bin/sh; returns the exit status and fills `output` with
// standard output (standard error too when `merge_stderr`).
int run_command(const std::string& command, std::string& output, bool merge_stderr = false);

// Runs a command through /bin/sh with standard error merged into its output; the test
// fails (not fatally) unless it exits 0, and the message names the command and what it
// wrote. Returns the output either way.
std::string run_ok(const std::string& command);

// Quotes a value for /bin/sh.
std::string shell_quote(const std::string& s);

// A string of the byte values given (each 0 to 255), for expected bytes written as numbers.
std::string bytes_of(std::initializer_list<int> values);

// Writes an executable stand-in for pinentry at `path` that answers every GETPIN with
// `pin` and every other command with OK, as a person typing the PIN would. `prelude`
// (shell lines) runs first, before the greeting. Returns the path as text.
std::string write_pinentry(const std::filesystem::path& path, const std::string& pin,
                           const std::string& prelude = "");

// Folder holding the built programs and modules (VELMORA_BIN_DIR, else the build's bin).
std::filesystem::path bin_dir();
// The source tree (VELMORA_SOURCE_DIR, else the tree this build was made from).
std::filesystem::path source_dir();

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_loopback_port();

// Waits for an event the test cannot be told of (a file a stand-in program writes, a
// line in a log): true as soon as `happened` answers true, false when `limit` passed
// first. Polls every few milliseconds; a test waits for the event, never a guess.
bool wait_until(const std::function<bool()>& happened,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// The calling thread's id, as /proc/self/task names it.
int current_thread_id();

// Whether thread `tid` of this process is blocked waiting for the lock at `lock`
// (a futex wait on an address inside its `size` bytes, such as a mutex's native
// handle): how a test that holds a lock knows that another thread has reached it.
bool thread_waits_on(int tid, const void* lock, size_t size);

// Sets one environment variable (null: unsets it) for the scope, and puts the old
// value back when the scope ends.
class scoped_env {
  public:
    scoped_env(const char* name, const char* value);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Each test gets an empty user folder (VELMORA_HOME, which holds the user's registry
// hive) and machine hive (VELMORA_REGISTRY) of its own, in `dir_`.
class hives_fixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    temp_dir dir_;
};

}  // namespace velmora::test
