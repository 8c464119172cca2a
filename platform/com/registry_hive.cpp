// The hive files: where each hive lives, and its text form (see registry_hive.h).
#include "platform/com/registry_hive.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/ascii_case.h"
#include "base/codecs.h"
#include "base/winerror.h"
#include "platform/win/module_path.h"
#include "platform/win/user_paths.h"

namespace velmora::com {

namespace fs = std::filesystem;

namespace {

std::string u8(std::u16string_view s) { return utf16_to_utf8(s); }
std::u16string u16(const std::string& s) { return utf8_to_utf16(s); }

// Works on UTF-8 bytes: "%" and every byte below 0x20 become %XX in upper-case hex, so tabs and
// newlines cannot break the line format (a tab becomes "%09").
std::string escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '%' || c < 0x20) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Undoes escape(); false for a "%" not followed by two hex digits (a damaged hive).
bool unescape(const std::string& s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Fewer than two characters follow the "%". In "Bad%4" the "%" is at i and i+2 equals the
        // size, so the line is refused.
        if (i + 2 >= s.size()) return false;
        const int high = hex_digit_value(s[i + 1]), low = hex_digit_value(s[i + 2]);
        if (high < 0 || low < 0) return false;
        // Example: "%09" gives 0*16+9, a tab.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

std::string hex(const std::vector<uint8_t>& b) {
    return hex_encode_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool unhex(const std::string& s, std::vector<uint8_t>& out) {
    std::string bytes;
    // The strict decoder refuses anything that is not hex, such as the test's "zz" and the
    // odd-length "410".
    if (!hex_decode_strict(s, bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

std::string join(const reg_path& path) {
    std::string out;
    for (const auto& p : path) {
        if (!out.empty()) out += '\\';
        out += u8(p);
    }
    return out;
}

// The user hive lives in registry under the home folder, which is made private. The machine hive
// lives in VELMORA_REGISTRY when that is set and non-empty, else in registry beside the program.
// Errors come back in ec, and the path is usable only when ec is clear.
fs::path hive_file(hive which, std::error_code& ec) {
    if (which == hive::user) {
        fs::path home;
        ec = win::velmora_home(home);
        if (ec) return {};
        fs::path dir = home / "registry";
        ec = win::make_private_dir(dir);
        return dir / "user.reg";
    }
    fs::path dir;
    const char* env = std::getenv("VELMORA_REGISTRY");
    if (env && *env) {
        dir = env;
    } else {
        fs::path folder;
        ec = win::program_folder(folder);
        if (ec) return {};
        dir = folder / "registry";
    }
    fs::create_directories(dir, ec);
    return dir / "machine.reg";
}

// Writes in pre-order: a key's K line, its V lines, then its children in lower-cased name order.
// `path` is one stack, pushed and popped around each child. The K line lets keys without values
// survive a reload.
void write_node(std::ostringstream& out, const reg_node& n, reg_path& path) {
    if (!path.empty()) out << "K\t" << escape(join(path)) << "\n";
    for (const auto& [k, v] : n.values)
        out << "V\t" << escape(join(path)) << "\t" << escape(u8(v.name)) << "\t" << v.type << "\t"
            << hex(v.data) << "\n";
    for (const auto& [k, child] : n.children) {
        path.push_back(child.name);
        write_node(out, child, path);
        path.pop_back();
    }
}

// Empty fields are kept, so an empty default-value name survives: "V\tA\t\t1\t00" splits into five
// fields with the third one empty.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t end = line.find('\t', start);
        f.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return f;
}

}  // namespace

// An empty path gives root itself.
reg_node* find_node(reg_node& root, const reg_path& path) {
    reg_node* n = &root;
    for (const auto& part : path) {
        auto it = n->children.find(ascii_lower(part));
        if (it == n->children.end()) return nullptr;
        n = &it->second;
    }
    return n;
}

reg_node& make_path(reg_node& root, const reg_path& path, bool* created) {
    reg_node* n = &root;
    for (const auto& part : path) {
        // An existing key keeps its stored spelling; only a new key takes the spelling of `part`.
        auto [it, inserted] = n->children.try_emplace(ascii_lower(part));
        if (inserted) {
            it->second.name = part;
            if (created) *created = true;
        }
        n = &it->second;
    }
    return *n;
}

reg_path split_path(std::u16string_view text) {
    reg_path out;
    size_t start = 0;
    // The `<=` lets the name after the last backslash be taken. Empty names from leading, doubled
    // or trailing backslashes are skipped, so "\\A\\\\B\\" gives {A, B}.
    while (start <= text.size()) {
        size_t end = text.find(u'\\', start);
        if (end == std::u16string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

LONG load_hive(hive which, reg_node& root) {
    // Cleared first, so an absent hive leaves an empty tree.
    root = reg_node{};
    std::error_code ec;
    fs::path file = hive_file(which, ec);
    if (ec) return ERROR_REGISTRY_IO_FAILED;
    // Read whole through a close-on-exec descriptor (a file stream's is not).
    FILE* hive_in = std::fopen(file.c_str(), "rbe");
    // Any failure to open counts as an absent hive.
    if (!hive_in) return k_reg_ok;  // an absent hive is empty
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, hive_in)) > 0;) text.append(chunk, n);
    std::fclose(hive_in);
    std::istringstream in(text);
    // A line whose escapes or data do not decode is damage: the hive is refused as a
    // whole rather than read with made-up bytes (and later written back so).
    std::string line, path, name;
    // The header line, and any line not shaped as a K or V line, is skipped.
    while (std::getline(in, line)) {
        auto f = split_tabs(line);
        if (f.size() == 2 && f[0] == "K") {
            if (!unescape(f[1], path)) return ERROR_REGISTRY_CORRUPT;
            make_path(root, split_path(u16(path)));
        } else if (f.size() == 5 && f[0] == "V") {
            reg_value v;
            if (!unescape(f[1], path) || !unescape(f[2], name) || !unhex(f[4], v.data))
                return ERROR_REGISTRY_CORRUPT;
            // A V line also makes its key, so a key with values loads without a K line of its own.
            reg_node& n = make_path(root, split_path(u16(path)));
            v.name = u16(name);
            v.type = static_cast<DWORD>(std::strtoul(f[3].c_str(), nullptr, 10));
            n.values[ascii_lower(v.name)] = std::move(v);
        }
    }
    return k_reg_ok;
}

// The whole tree is rewritten each time; the atomic write means a reader sees either the old file
// or the new one, never part of one.
LONG save_hive(hive which, const reg_node& root) {
    std::error_code ec;
    fs::path file = hive_file(which, ec);
    if (ec) return ERROR_REGISTRY_IO_FAILED;
    std::ostringstream out;
    out << "velmora-registry 1\n";
    reg_path path;
    write_node(out, root, path);
    ec = win::write_file_atomic(file, out.str(), 0644);
    return ec ? ERROR_REGISTRY_IO_FAILED : k_reg_ok;
}

}  // namespace velmora::com
