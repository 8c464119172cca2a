// Installed providers and key-container files; see provider_registry.h.
#include "platform/capi/provider_registry.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/ascii_case.h"
#include "base/bounded_cache.h"
#include "platform/capi/capi_home.h"
#include "platform/win/user_paths.h"
#include "base/winerror.h"

namespace fs = std::filesystem;

namespace velmora::capi {
namespace {

// The Windows RSA providers share their containers; so do ours.
constexpr const char k_rsa_container_set[] = "rsa";

// Built once on first call; all four entries share the "rsa" container set and are marked
// built-in, so an installed entry of the same name, ignoring ASCII case, never shows up beside
// them.
const std::vector<provider_info>& builtin_providers() {
    static const std::vector<provider_info> list = {
        {"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL, k_rsa_container_set, true},
        {"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL, k_rsa_container_set,
         true},
        {"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES, k_rsa_container_set,
         true},
        {"Microsoft Strong Cryptographic Provider", PROV_RSA_FULL, k_rsa_container_set, true},
    };
    return list;
}

fs::path csp_root() { return velmora_home() / "csp"; }
fs::path list_path() { return csp_root() / "providers"; }

// Guards the list file against other threads of this process; install and uninstall also take a
// file_lock so that other processes are kept out as well.
std::mutex g_list_mutex;

// A missing or unreadable list gives an empty vector. A line is skipped when it has no tab,
// nothing after the tab, or a type std::stoul cannot parse; stoul reads a leading number, so
// "12x\tName" gives type 12. The container set is "p" plus the hex of the lower-cased name, so
// names that differ only in case share containers.
std::vector<provider_info> read_installed() {
    std::vector<provider_info> out;
    std::vector<uint8_t> raw;
    if (read_whole_file(list_path(), raw) != 0) return out;
    std::istringstream in(std::string(raw.begin(), raw.end()));
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || tab + 1 >= line.size()) continue;
        provider_info p;
        try {
            p.type = static_cast<DWORD>(std::stoul(line.substr(0, tab)));
        } catch (...) {
            continue;
        }
        p.name = line.substr(tab + 1);
        p.container_set = "p" + win::hex_path_component(ascii_lower(p.name));
        out.push_back(std::move(p));
    }
    return out;
}

// Rewrites the whole list; container_set and builtin are not stored, because read_installed
// derives them again.
DWORD write_installed(const std::vector<provider_info>& list) {
    if (DWORD code = make_private_dir(csp_root())) return code;
    std::string text;
    for (const auto& p : list) text += std::to_string(p.type) + "\t" + p.name + "\n";
    return write_file_atomic(list_path(), text.data(), text.size(), 0600);
}

// Any key_spec other than AT_SIGNATURE selects the exchange key file.
const char* key_file(DWORD key_spec) {
    return key_spec == AT_SIGNATURE ? "signature.p8" : "exchange.p8";
}

}  // namespace

// Built-in entries come first; installed entries are added only when no built-in matches their
// lower-cased name. The lock covers only the file read. stable_sort keeps file order among
// installed names that differ only in case.
std::vector<provider_info> installed_providers() {
    std::vector<provider_info> all = builtin_providers();
    {
        std::lock_guard guard(g_list_mutex);
        for (auto& p : read_installed()) {
            bool shadowed = std::any_of(all.begin(), all.end(), [&](const provider_info& b) {
                return ascii_lower(b.name) == ascii_lower(p.name);
            });
            if (!shadowed) all.push_back(std::move(p));
        }
    }
    std::stable_sort(all.begin(), all.end(), [](const provider_info& a, const provider_info& b) {
        return ascii_lower(a.name) < ascii_lower(b.name);
    });
    return all;
}

// Because installed_providers also lists the built-ins, the second loop could find them too. The
// first loop skips the file read for them. Among installed case-variants, the first in sorted
// order wins.
DWORD find_provider(std::string_view name, provider_info& out) {
    std::string key = ascii_lower(name);
    // A built-in provider shadows any installed one of its name, so it is found
    // without reading the installed list (every signature opens a provider).
    for (const auto& p : builtin_providers()) {
        if (ascii_lower(p.name) == key) {
            out = p;
            return 0;
        }
    }
    for (auto& p : installed_providers()) {
        if (ascii_lower(p.name) == key) {
            out = std::move(p);
            return 0;
        }
    }
    return NTE_KEYSET_NOT_DEF;
}

// Only the two RSA types have a default; PROV_RSA_FULL resolves to the Enhanced v1.0 name.
DWORD default_provider(DWORD type, provider_info& out) {
    if (type == PROV_RSA_FULL) return find_provider(k_default_rsa_provider, out);
    if (type == PROV_RSA_AES)
        return find_provider("Microsoft Enhanced RSA and AES Cryptographic Provider", out);
    return NTE_PROV_TYPE_NOT_DEF;
}

// Rejecting bytes below 0x20 keeps tabs and newlines out, which the "<type>\t<name>" line format
// could not hold. The existence check runs before g_list_mutex is taken, because find_provider
// reaches installed_providers, which locks the same non-recursive mutex.
DWORD install_provider(std::string_view name, DWORD type) {
    if (name.empty() || name.size() > 255 || std::any_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20;
        }))
        return NTE_BAD_PROVIDER;
    provider_info existing;
    if (find_provider(name, existing) == 0) return NTE_EXISTS;
    std::lock_guard guard(g_list_mutex);
    if (DWORD code = make_private_dir(csp_root())) return code;
    file_lock lock(csp_root() / ".lock");
    if (lock.error()) return lock.error();
    std::vector<provider_info> list = read_installed();
    list.push_back({std::string(name), type, {}, false});
    return write_installed(list);
}

// Looks the name up before locking for the same reason as install_provider. Every installed entry
// matching the name case-insensitively is removed, not just the first.
DWORD uninstall_provider(std::string_view name) {
    provider_info existing;
    if (find_provider(name, existing) != 0) return NTE_KEYSET_NOT_DEF;
    if (existing.builtin) return NTE_PERM;
    std::lock_guard guard(g_list_mutex);
    file_lock lock(csp_root() / ".lock");
    if (lock.error()) return lock.error();
    std::vector<provider_info> list = read_installed();
    std::string key = ascii_lower(name);
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const provider_info& p) { return ascii_lower(p.name) == key; }),
               list.end());
    return write_installed(list);
}

// Hex-encoding turns any container name, including ones with slashes or dots, into a single path
// component.
fs::path container_path(const provider_info& p, std::string_view container) {
    return csp_root() / p.container_set / win::hex_path_component(container);
}

// A stat error counts as a missing container.
DWORD open_container(const provider_info& p, std::string_view container) {
    if (container.empty()) return NTE_BAD_KEYSET;
    std::error_code ec;
    return fs::is_directory(container_path(p, container), ec) ? 0 : NTE_BAD_KEYSET;
}

// Any failure of make_private_dir is reported as NTE_FAIL rather than its own code.
DWORD create_container(const provider_info& p, std::string_view container) {
    if (container.empty()) return NTE_BAD_KEYSET_PARAM;
    if (open_container(p, container) == 0) return NTE_EXISTS;
    return make_private_dir(container_path(p, container)) ? NTE_FAIL : 0;
}

// Removes the folder together with both key files.
DWORD delete_container(const provider_info& p, std::string_view container) {
    if (open_container(p, container) != 0) return NTE_BAD_KEYSET;
    std::error_code ec;
    fs::remove_all(container_path(p, container), ec);
    return ec ? NTE_FAIL : 0;
}

// A missing set folder gives an empty list; iteration stops at the first error, and folders whose
// names do not decode from hex are skipped.
std::vector<std::string> list_containers(const provider_info& p) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(csp_root() / p.container_set, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name;
        if (it->is_directory(ec) && win::unhex_path_component(it->path().filename().string(), name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Replaces any existing key of that spec. The cache is not touched, because load_container_key
// sees the new file's identity and reads it again.
DWORD save_container_key(const provider_info& p, std::string_view container, DWORD key_spec,
                         EVP_PKEY* key) {
    if (container.empty()) return NTE_BAD_KEYSET_PARAM;
    if (!key || !EVP_PKEY_is_a(key, "RSA")) return NTE_BAD_KEY;
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key));
    if (!p8) return NTE_BAD_KEY;
    secure_bytes der;
    if (!encode_der(p8.get(), i2d_PKCS8_PRIV_KEY_INFO, der)) return NTE_FAIL;
    fs::path dir = container_path(p, container);
    DWORD code = make_private_dir(dir) ? NTE_FAIL : 0;
    if (!code && write_file_atomic(dir / key_file(key_spec), der.data(), der.size(), 0600))
        code = NTE_FAIL;
    return code;
}

namespace {

// Parsed container keys, so that a signature does not pay for decoding the key file
// and for the key's first-use set-up (about 1.3 ms for RSA-2048, three times the
// signature itself) on every request. An entry is used only while its file is the
// same one it was read from (device, inode, size, modification and change times), so
// a replaced, rewritten or removed key file is read again; the key is the user's own
// and stays in this process only, as it would in a provider's key cache.
struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    // Nanoseconds are compared as well, so a rewrite within the same second is noticed where the
    // file system records sub-second times.
    bool operator==(const file_identity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// False for a missing file and for anything that is not a regular file, such as a folder named
// like a key file.
bool identify(const fs::path& file, file_identity& id) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

struct cached_key {
    file_identity id;
    ossl_ptr<EVP_PKEY> key;
};
constexpr size_t k_max_cached_keys = 64;
bounded_cache<std::string, cached_key>& key_cache() {
    // Allocated and never deleted, so no destructor runs for it at exit.
    static auto* cache = new bounded_cache<std::string, cached_key>(k_max_cached_keys);
    return *cache;
}

}  // namespace

// A file that can be identified is first looked up in the cache by its full path. A missing file
// falls through to the folder test, so a missing container gives NTE_BAD_KEYSET while a missing
// key gives NTE_NO_KEY.
DWORD load_container_key(const provider_info& p, std::string_view container, DWORD key_spec,
                         ossl_ptr<EVP_PKEY>& key) {
    if (container.empty()) return NTE_BAD_KEYSET;
    const fs::path folder = container_path(p, container);
    const fs::path file = folder / key_file(key_spec);
    file_identity before;
    const bool known = identify(file, before);
    // A key file that is there lies in its container's folder; open_container's test
    // is needed only to tell a missing container from a missing key.
    std::error_code ec;
    if (!known && !fs::is_directory(folder, ec)) return NTE_BAD_KEYSET;
    if (known) {
        // An entry of a file that has changed since is stale.
        ossl_ptr<EVP_PKEY> hit;
        key_cache().find(file.string(), [&](const cached_key& c) {
            // Returning false leaves the stale entry unused, and the file is decoded again below.
            if (!(c.id == before)) return false;
            hit = share(c.key.get());
            return true;
        });
        if (hit) {
            key = std::move(hit);
            return 0;
        }
    }
    secure_bytes der;
    // This also covers a file removed between identify and the read.
    if (read_whole_file(file, der) != 0) return NTE_NO_KEY;
    const unsigned char* q = der.data();
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(der.size())));
    if (!p8) return NTE_BAD_KEYSET_PARAM;
    ossl_ptr<EVP_PKEY> k(EVP_PKCS82PKEY(p8.get()));
    if (!k || !EVP_PKEY_is_a(k.get(), "RSA")) return NTE_BAD_KEYSET_PARAM;
    // Kept only when the file did not change while it was read.
    file_identity after;
    // A file that first appeared after identify, or that changed during the read, is returned but
    // not cached.
    if (known && identify(file, after) && after == before) {
        key_cache().keep(file.string(), cached_key{before, share(k.get())});
    }
    key = std::move(k);
    return 0;
}

}  // namespace velmora::capi
