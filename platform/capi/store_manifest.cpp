// The on-disk format of a system store; see store_manifest.h.
//
// On disk a system store is VELMORA_HOME/stores/<hex of the upper-case name>/ with
//   manifest          "velmora-store 1", then one line per certificate in order:
//                     "<SHA1> -" or "<SHA1> <type> <flags> <keyspec> x<container> x<provider>"
//                     (names as hex of their UTF-16LE bytes)
//   <SHA1>.cer        the DER certificate
//   .lock             serialises writers across processes
// The manifest is replaced atomically, so a reader sees the old or the new list,
// never half of one. Writers re-read it under the lock and apply their one change,
// so two processes adding at once both keep their certificate.
#include "platform/capi/store_manifest.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/codecs.h"
#include "base/winerror.h"
#include "platform/capi/capi_home.h"

namespace fs = std::filesystem;

namespace velmora::capi {
namespace {

std::mutex g_disk_mutex;  // serialises this process's writers; the file lock serialises processes

std::string u16_to_hex(const std::u16string& s) {
    std::string bytes;
    for (char16_t c : s) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return "x" + hex_component(bytes);
}

bool hex_to_u16(const std::string& token, std::u16string& out) {
    std::string bytes;
    if (token.empty() || token[0] != 'x' ||
        !unhex_component(std::string_view(token).substr(1), bytes) || bytes.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < bytes.size(); i += 2)
        out += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                     (static_cast<uint8_t>(bytes[i + 1]) << 8));
    return true;
}

constexpr const char k_manifest_header[] = "velmora-store 1";

}  // namespace

// A store that does not read completely (a newer format, a damaged line, a manifest
// that cannot be read) is an error, never a shorter list: a writer would otherwise
// write the shorter list back and lose what it could not read.
DWORD read_manifest(const fs::path& dir, std::vector<manifest_line>& lines, std::string& problem) {
    lines.clear();
    std::vector<uint8_t> raw;
    std::error_code ec;
    if (!fs::exists(dir / "manifest", ec) && !ec) return 0;  // a new store
    const std::string path = (dir / "manifest").string();
    if (DWORD code = read_whole_file(dir / "manifest", raw)) {
        problem = path + " cannot be read";
        return code;
    }
    std::istringstream in(std::string(raw.begin(), raw.end()));
    std::string line;
    if (!std::getline(in, line) || line != k_manifest_header) {
        problem = "line 1 of " + path + " is not \"" + std::string(k_manifest_header) +
                  "\" (a newer format?)";
        return ERROR_INVALID_DATA;
    }
    for (size_t number = 2; std::getline(in, line); ++number) {
        std::istringstream fields(line);
        manifest_line m;
        std::string first, rest;
        bool ok = static_cast<bool>(fields >> m.sha1 >> first) && m.sha1.size() == 40 &&
                  m.sha1.find_first_not_of("0123456789ABCDEF") == std::string::npos;
        if (ok && first != "-") {
            key_prov p;
            std::string container, provider;
            ok = first.find_first_not_of("0123456789") == std::string::npos && first.size() <= 9;
            if (ok) p.prov_type = static_cast<DWORD>(std::stoul(first));
            ok = ok &&
                 static_cast<bool>(fields >> p.flags >> p.key_spec >> container >> provider) &&
                 hex_to_u16(container, p.container) && hex_to_u16(provider, p.provider);
            if (ok) m.prov = std::move(p);
        }
        if (!ok || (fields >> rest)) {
            problem = "line " + std::to_string(number) + " of " + path + " is damaged";
            return ERROR_INVALID_DATA;
        }
        lines.push_back(std::move(m));
    }
    return 0;
}

DWORD write_manifest(const fs::path& dir, const std::vector<manifest_line>& lines) {
    std::string text = std::string(k_manifest_header) + "\n";
    for (const auto& m : lines) {
        text += m.sha1;
        if (!m.prov) {
            text += " -\n";
            continue;
        }
        text += " " + std::to_string(m.prov->prov_type) + " " + std::to_string(m.prov->flags) +
                " " + std::to_string(m.prov->key_spec) + " " + u16_to_hex(m.prov->container) + " " +
                u16_to_hex(m.prov->provider) + "\n";
    }
    return write_file_atomic(dir / "manifest", text.data(), text.size(), 0600);
}

DWORD persist(const fs::path& dir, disk_op op, const std::string& sha1,
              const std::vector<BYTE>* der, const std::optional<key_prov>& prov) {
    std::lock_guard guard(g_disk_mutex);
    if (DWORD code = make_private_dir(dir)) return code;
    file_lock lock(dir / ".lock");
    if (lock.error()) return lock.error();
    std::vector<manifest_line> lines;
    std::string problem;
    if (DWORD code = read_manifest(dir, lines, problem)) return code;
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const manifest_line& m) { return m.sha1 == sha1; });
    switch (op) {
        case disk_op::add:
        case disk_op::replace:
        case disk_op::replace_keep_prov:
            if (der) {
                if (DWORD code =
                        write_file_atomic(dir / (sha1 + ".cer"), der->data(), der->size(), 0600))
                    return code;
            }
            if (it == lines.end()) {
                lines.push_back({sha1, prov});
            } else if (op != disk_op::replace_keep_prov) {
                it->prov = prov;
            }
            break;
        case disk_op::set_prov:
            if (it == lines.end()) return CRYPT_E_NOT_FOUND;
            it->prov = prov;
            break;
        case disk_op::remove:
            if (it == lines.end()) return CRYPT_E_NOT_FOUND;
            lines.erase(it);
            break;
    }
    if (DWORD code = write_manifest(dir, lines)) return code;
    if (op == disk_op::remove) {
        std::error_code ec;
        fs::remove(dir / (sha1 + ".cer"), ec);
    }
    return 0;
}

}  // namespace velmora::capi
