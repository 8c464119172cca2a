// File access of the certificate core: reading a whole file, writing a byte string to
// a file, and preparing the destination of a file envelope. Paths are UTF-8 and are
// opened through the Win32 file calls (platform/win/file_api.h), so Windows errors
// come back in HRESULT form (0x80070000 | code): 0x80070002 missing file, 0x80070003
// missing folder, 0x80070005 access denied (a folder included), 0x80070020 file held
// by someone else. Every path that contains the value of the WINDIR environment
// variable (case-sensitively, anywhere) is refused with CORE_E_BAD_PATH before any
// file is touched; with WINDIR unset no path is refused. So is a path that is not
// well-formed UTF-8 or that holds a zero byte: it names no file as it was sent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result_code.h"

namespace velmora {

// Largest file read_file accepts: 1 GiB less one byte.
inline constexpr uint64_t k_max_read_file_size = 0x3FFFFFFF;

// Appends the whole content of the file at `path` to `data` (callers pass an empty
// string). Returns 0; CORE_E_BAD_PATH (Windows folder); CORE_E_EMPTY_FILE (size 0);
// CORE_E_DATA_TOO_LONG (size above `max_size`, k_max_read_file_size unless a caller
// or a test sets it lower); or a Win32 error in
// HRESULT form. After a failing read the bytes read so far stay in `data`; callers
// discard `data` on any non-zero result. A file that shrinks while it is read ends the
// reading at its new end, with success.
result_code read_file(const std::string& path, std::string& data,
                      uint64_t max_size = k_max_read_file_size);

// A file opened for reading under the rules of read_file (the Windows-folder rule, an
// exclusive open, not empty, at most `max_size` bytes; the same codes in the same
// order), kept open until the reader ends or is closed, and read in pieces so that a
// digest can take the file without holding it in memory whole.
class file_reader {
  public:
    result_code open(const std::string& path, uint64_t max_size = k_max_read_file_size);
    // The size found when the file was opened.
    uint64_t size() const { return size_; }
    // Hands the bytes from where the last read stopped to the end of the file to `take`,
    // piece by piece, in order, up to the size found at the open. Returns 0 once that
    // much is read (a file that shrank ends early), or the failing read's Win32 error
    // in HRESULT form; `take` answering false stops the reading with E_FAIL.
    result_code read_pieces(const std::function<bool(std::string_view)>& take);
    void close() { file_.reset(); }

  private:
    struct closer {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, closer> file_;
    uint64_t size_ = 0;
    uint64_t done_ = 0;
};

// Bytes that whole-file reads hold in memory at once, across every thread, so that
// parallel requests for large files do not add up to more memory than the machine has.
class memory_budget {
  public:
    explicit memory_budget(uint64_t limit) : limit_(limit) {}
    memory_budget(const memory_budget&) = delete;
    memory_budget& operator=(const memory_budget&) = delete;

    // Takes `bytes`, waiting in order of arrival until they fit beside what others
    // hold. A request larger than the whole budget is let in when nothing else is held,
    // so that every file can still be read. A thread that already holds a share is
    // never made to wait for another one, since it could wait for itself.
    void take(uint64_t bytes);
    void give_back(uint64_t bytes);

    uint64_t limit() const { return limit_; }
    uint64_t held() const;
    // The requests waiting now.
    uint64_t waiting() const;
    // Blocks until at least `count` requests wait (for observers of the queue).
    void await_waiting(uint64_t count) const;

  private:
    const uint64_t limit_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    uint64_t held_ = 0;
    uint64_t next_ticket_ = 0;
    uint64_t serving_ = 0;
};

// The budget of the process's whole-file reads: 256 MiB.
inline constexpr uint64_t k_whole_file_budget = 256ull << 20;
memory_budget& whole_file_budget();

// The contents of a whole file, read under whole_file_budget(): its size is taken from
// the budget before the bytes are read (waiting while the budget is spent) and given
// back, with the bytes wiped, when the object ends.
class whole_file {
  public:
    whole_file() = default;
    whole_file(const whole_file&) = delete;
    whole_file& operator=(const whole_file&) = delete;
    ~whole_file();

    // Reads the file at `path` with the rules and codes of read_file. `copies` counts
    // the buffers of the file's size that the caller holds beside it while this object
    // lives (an envelope of the file, say): the share taken is the file's size times
    // 1 + `copies`, so that parallel requests wait for all of it.
    result_code read(const std::string& path, uint64_t copies = 0);
    // Reads the rest of a file already open, then closes it; the codes of read_pieces.
    result_code read(file_reader& file, uint64_t copies = 0);
    const std::string& data() const { return data_; }
    // Wipes and frees the bytes once they are no longer needed; the share is kept for
    // the copies made of them until the object ends.
    void discard();

  private:
    void release();
    std::string data_;
    uint64_t share_ = 0;
};

// Writes `data` to the file at `path`, creating it or truncating an existing one.
// Returns 0, CORE_E_BAD_PATH, or a Win32 error in HRESULT form; a file written in part
// before a failure stays as it is. Empty data leaves an empty file.
result_code write_file(const std::string& path, std::string_view data);
// The same with the pieces written one after the other, as one file.
result_code write_file(const std::string& path, std::initializer_list<std::string_view> pieces);

// Checks that `source` exists and is not empty and creates `destination` as a new
// empty file (it must not exist). Returns 0; CORE_E_BAD_PATH (either path);
// CORE_E_EMPTY_FILE (empty source, no destination created); 0x800700B7 when the
// destination exists (left as it was); or another Win32 error in HRESULT form.
result_code prepare_output_file(const std::string& source, const std::string& destination);

// True when `path` (UTF-8) falls under the Windows-folder rule above.
bool is_windows_folder_path(const std::string& path);

}  // namespace velmora
