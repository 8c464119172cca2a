// Call journal and fault table of the software key (formats in journal.h).
#include "tools/softkey/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "tools/softkey/token_state.h"

namespace softkey {
namespace {

// An unset variable and one set to an empty string are both taken as absent.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

std::string hex32(uint32_t v) {
    char buf[16];
    // Always eight upper-case hex digits after 0x: 255 becomes "0x000000FF".
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// ::write may write only part of the data, so it loops; a zero or negative result ends the loop
// with false.
bool write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = ::write(fd, s.data() + off, s.size() - off);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// Both variables are read once, at construction. Secrets need secrets_allowed and the value
// exactly "1"; any other value keeps them hidden.
call_journal::call_journal(const char* entry, bool secrets_allowed)
    : enabled_(env("VELMORA_SOFTKEY_JOURNAL") != nullptr),
      secrets_(secrets_allowed && env("VELMORA_SOFTKEY_JOURNAL_SECRETS") &&
               std::strcmp(env("VELMORA_SOFTKEY_JOURNAL_SECRETS"), "1") == 0),
      entry_(entry) {}

// Each field is appended as " key=value", so the line lists its fields in the order the calls
// recorded them.
void call_journal::field(const char* key, const std::string& value) {
    if (!enabled_) return;
    fields_ += ' ';
    fields_ += key;
    fields_ += '=';
    fields_ += value;
}

void call_journal::scalar(const char* key, uint32_t v) {
    if (enabled_) field(key, hex32(v));
}

// The pointer is printed in lower-case hex after "h:", so the first handle of the table is logged
// as h:5c10010.
void call_journal::handle(const char* key, const void* h) {
    if (!enabled_) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, "h:%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
    field(key, buf);
}

void call_journal::data(const char* key, const void* p, size_t n) {
    if (!enabled_) return;
    field(key, p ? to_hex(static_cast<const uint8_t*>(p), n) : "null");
}

void call_journal::text(const char* key, const char* s) {
    if (!enabled_) return;
    field(key, s ? to_hex(reinterpret_cast<const uint8_t*>(s), std::strlen(s)) : "null");
}

// A null pointer is logged as "null" whether or not secrets are allowed; otherwise only the length
// is shown, so an 8-byte PIN appears as secret:8.
void call_journal::secret(const char* key, const void* p, size_t n) {
    if (!enabled_) return;
    if (!p)
        field(key, "null");
    else if (secrets_)
        data(key, p, n);
    else
        field(key, "secret:" + std::to_string(n));
}

void call_journal::secret_text(const char* key, const char* s) {
    secret(key, s, s ? std::strlen(s) : 0);
}

// Fields recorded before the fault are dropped, so the line carries only fault=1.
void call_journal::fault() {
    fields_.clear();
    field("fault", "1");
}

void call_journal::finish(uint32_t rc) {
    // The path is read again here, so clearing the variable after construction stops the write.
    const char* path = env("VELMORA_SOFTKEY_JOURNAL");
    if (!enabled_ || !path) return;
    std::string line = entry_ + " " + hex32(rc) + fields_ + "\n";
    // The file is opened with O_APPEND for each line, so lines from several processes are added at
    // the end; a failed open drops the line without any report.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
}

bool take_fault(const char* entry, uint32_t& code) {
    const char* path = env("VELMORA_SOFTKEY_FAULTS");
    if (!path) return false;
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // The exclusive lock is held through the read, the rewrite and the close, so two processes
    // cannot take the same use.
    if (::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return false;
    }
    std::string text;
    char buf[4096];
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(r));
    std::istringstream in(text);
    std::vector<std::string> kept;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name, code_text, count_text;
        fields >> name >> code_text >> count_text;
        // Only the first usable line for this entry is consumed; later lines for the same entry,
        // and lines with no code, are kept as they are.
        if (found || name != entry || code_text.empty()) {
            kept.push_back(line);
            continue;
        }
        char* end = nullptr;
        // Base 0 accepts 0x-prefixed hex or decimal. A code with trailing characters keeps its
        // line, and the search goes on to the next line.
        unsigned long value = std::strtoul(code_text.c_str(), &end, 0);
        if (!end || *end) {
            kept.push_back(line);
            continue;
        }
        found = true;
        code = static_cast<uint32_t>(value);
        // "*" is never counted down. A missing count means 1: "3" is rewritten as "2", and a count
        // of 1 drops the line.
        if (count_text == "*") {
            kept.push_back(line);
        } else {
            long count = count_text.empty() ? 1 : std::strtol(count_text.c_str(), nullptr, 10);
            if (count > 1) kept.push_back(name + " " + code_text + " " + std::to_string(count - 1));
        }
    }
    if (found) {
        std::string out;
        for (const auto& l : kept) out += l + "\n";
        // The file is rewritten only when a use was taken: truncated, rewound, then written while
        // still locked.
        if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) write_all(fd, out);
    }
    ::close(fd);
    return found;
}

}  // namespace softkey
