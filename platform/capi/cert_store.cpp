// Certificate stores and reference-counted certificate contexts; see cert_store.h.
// A system store's files on disk (the manifest and the certificate files) are read
// and changed through store_manifest.h; this file keeps the in-memory stores, their
// contexts and the crypt32 entry points over them.
#include "platform/capi/cert_store.h"
#include "base/ascii_case.h"
#include "base/codecs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gmext/openssl_errors.h"
#include "platform/capi/capi_home.h"
#include "platform/capi/cert_decode.h"
#include "platform/capi/store_manifest.h"
#include "platform/win/last_error.h"
#include "platform/win/user_paths.h"
#include "base/winerror.h"

namespace fs = std::filesystem;

namespace velmora::capi {
namespace {

struct cert_store_impl;

// A certificate as handed to callers: the encoding and decoded info that ctx points into live in
// the same object, so ctx stays valid exactly as long as the entry; refs counts the store's
// reference while it is listed plus each caller's, and the entry in turn holds one reference on
// its store.
struct cert_entry {
    // Starts at 1 for whoever created the entry; release_entry deletes the entry when it reaches
    // 0.
    std::atomic<long> refs{1};
    // Its address is the key in g_contexts, which is how every entry point maps a PCCERT_CONTEXT
    // back to its entry.
    CERT_CONTEXT ctx{};
    // ctx.pbCertEncoded points into this vector, so it must not be resized after new_entry.
    std::vector<BYTE> der;
    decoded_cert decoded;
    // SHA-1 of der: it decides identity when adding, and names the certificate's file in a system
    // store.
    std::array<uint8_t, 20> sha1{};
    std::optional<key_prov> prov;  // guarded by g_prop_mutex
    cert_store_impl* store = nullptr;
};

// A store is deleted only when refs reaches 0, so it outlives its handle while any of its contexts
// is referenced; open tracks the handle separately, so a closed store is refused by
// find_open_store though still alive.
struct cert_store_impl {
    std::atomic<long> refs{1};  // one per open handle and one per live context
    // Counts open handles; CertCloseStore empties entries when it reaches 0.
    long open = 1;              // guarded by mu
    std::mutex mu;
    // True for folder-backed stores: each change to their entries also goes through persist.
    bool system = false;
    // Makes add, delete and property changes fail with E_ACCESSDENIED.
    bool readonly = false;
    // "Memory" for memory stores, otherwise the name as the caller spelled it; peek_store_name
    // answers it.
    std::string name;
    fs::path dir;
    std::vector<cert_entry*> entries;  // each holds one reference; guarded by mu
};

// Guards g_stores and g_contexts; where it and a store's mu are both held, this one is taken first
// (find_open_store).
std::mutex g_registry_mutex;
// Every live store; a handle that is not in it is refused as not a store.
std::unordered_set<cert_store_impl*> g_stores;
// Every live context, keyed by the address callers hold.
std::unordered_map<const CERT_CONTEXT*, cert_entry*> g_contexts;
// Guards the prov field of all entries, apart from the store mutexes, so property reads need no
// store lock.
std::mutex g_prop_mutex;

// The system stores that exist for every user on Windows.
constexpr const char* k_standard_stores[] = {"MY",
                                             "ROOT",
                                             "CA",
                                             "ADDRESSBOOK",
                                             "TRUST",
                                             "DISALLOWED",
                                             "TRUSTEDPEOPLE",
                                             "TRUSTEDPUBLISHER",
                                             "AUTHROOT"};

// Text form of a thumbprint as manifest lines and certificate file names carry it (line.sha1 +
// ".cer"), so it is compared with those.
std::string sha1_hex(const std::array<uint8_t, 20>& h) {
    return hex_component(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

// False, with OpenSSL's error queue emptied, when the digest fails or its length is not 20; out is
// only meaningful on true.
bool sha1_of(const uint8_t* p, size_t n, std::array<uint8_t, 20>& out) {
    unsigned int len = 0;
    if (EVP_Digest(p, n, out.data(), &len, EVP_sha1(), nullptr) == 1 && len == 20) return true;
    velmora::gmext::drain_openssl_errors(__func__);
    return false;
}

// ---- object lifetimes -----------------------------------------------------------

void release_store(cert_store_impl* s) {
    // fetch_sub answers the value before the decrement, so 1 means this call dropped the last
    // reference.
    if (s->refs.fetch_sub(1) == 1) {
        {
            std::lock_guard guard(g_registry_mutex);
            // Erased before the delete, so the freed address no longer passes find_open_store.
            g_stores.erase(s);
        }
        delete s;
    }
}

// The store reference is dropped only after the entry is deleted, so a store outlives every
// context it gave out.
void release_entry(cert_entry* e) {
    if (e->refs.fetch_sub(1) == 1) {
        {
            std::lock_guard guard(g_registry_mutex);
            g_contexts.erase(&e->ctx);
        }
        cert_store_impl* s = e->store;
        delete e;
        release_store(s);
    }
}

// A new entry with one reference (the caller's), or nullptr when `der` does not decode.
cert_entry* new_entry(cert_store_impl* store, const uint8_t* der, size_t size) {
    // The unique_ptr frees the half-built entry on the early nullptr return and on exceptions.
    auto e = std::make_unique<cert_entry>();
    // Decoding and hashing come before the store is counted or the context registered, so a
    // failure leaves no trace.
    if (!decode_certificate(der, size, e->decoded) || !sha1_of(der, size, e->sha1)) return nullptr;
    e->der.assign(der, der + size);
    e->ctx.dwCertEncodingType = X509_ASN_ENCODING;
    e->ctx.pbCertEncoded = e->der.data();
    e->ctx.cbCertEncoded = static_cast<DWORD>(e->der.size());
    e->ctx.pCertInfo = &e->decoded.info;
    // The store pointer is also the HCERTSTORE handle value, so hCertStore matches what
    // CertOpenStore answered.
    e->ctx.hCertStore = store;
    e->store = store;
    store->refs.fetch_add(1);
    std::lock_guard guard(g_registry_mutex);
    // Registered last; from here find_entry, and so every entry point, accepts the context.
    g_contexts.emplace(&e->ctx, e.get());
    return e.release();
}

// Answers nullptr for null or unregistered contexts; no reference is taken.
cert_entry* find_entry(PCCERT_CONTEXT ctx) {
    if (!ctx) return nullptr;
    std::lock_guard guard(g_registry_mutex);
    auto it = g_contexts.find(ctx);
    return it == g_contexts.end() ? nullptr : it->second;
}

// Answers nullptr for an address that is not a live store or for a store whose handle was closed;
// no reference is taken.
cert_store_impl* find_open_store(HCERTSTORE h) {
    std::lock_guard guard(g_registry_mutex);
    auto* s = static_cast<cert_store_impl*>(h);
    if (!g_stores.count(s)) return nullptr;
    // open is read while the registry lock is still held: release_store cannot erase and delete s
    // until that lock is free.
    std::lock_guard store_guard(s->mu);
    return s->open > 0 ? s : nullptr;
}

cert_store_impl* new_store() {
    auto* s = new cert_store_impl;
    std::lock_guard guard(g_registry_mutex);
    g_stores.insert(s);
    return s;
}

// Only a manifest that cannot be read fails the open; a listed certificate file that is missing,
// unreadable, not a certificate or not matching its thumbprint is skipped, so the store opens
// without it. Entries keep the manifest's order.
DWORD load_system_store(cert_store_impl* s) {
    std::vector<manifest_line> lines;
    std::string problem;
    if (DWORD code = read_manifest(s->dir, lines, problem)) return code;
    for (const auto& line : lines) {
        std::vector<uint8_t> der;
        if (read_whole_file(s->dir / (line.sha1 + ".cer"), der) != 0) continue;
        cert_entry* e = new_entry(s, der.data(), der.size());
        if (!e) continue;
        if (sha1_hex(e->sha1) != line.sha1) {  // a file that was changed behind our back
            // release_entry also drops the store reference new_entry took.
            release_entry(e);
            continue;
        }
        // The key-provider property comes from the manifest line, not from the certificate file.
        e->prov = line.prov;
        s->entries.push_back(e);
    }
    return 0;
}

// The checks load_system_store makes of a manifest line's file, with the reason: false
// with `problem` naming the file when it is missing, does not read, holds no
// certificate, or no longer has the thumbprint it is filed under.
bool check_certificate_file(const fs::path& dir, const std::string& sha1, std::string& problem) {
    const fs::path path = dir / (sha1 + ".cer");
    std::vector<uint8_t> der;
    // A missing file is told apart from other read errors in the text: ERROR_FILE_NOT_FOUND gives
    // "... is missing", any other code "... cannot be read".
    if (DWORD code = read_whole_file(path, der)) {
        problem = "certificate file " + path.string() +
                  (code == ERROR_FILE_NOT_FOUND ? " is missing" : " cannot be read");
        return false;
    }
    decoded_cert decoded;
    std::array<uint8_t, 20> hash{};
    if (!decode_certificate(der.data(), der.size(), decoded) ||
        !sha1_of(der.data(), der.size(), hash)) {
        problem = "certificate file " + path.string() + " holds no certificate";
        return false;
    }
    // The same comparison load_system_store makes, so a file reported here is one the store opens
    // without.
    if (sha1_hex(hash) != sha1) {
        problem = "certificate file " + path.string() + " holds another certificate than " + sha1;
        return false;
    }
    return true;
}

HCERTSTORE fail_store(DWORD code) {
    SetLastError(code);
    return nullptr;
}

// Runs f and turns any exception, whatever its kind, into on_error with last error E_OUTOFMEMORY,
// so no exception leaves the C entry points.
template <typename F>
auto guarded(F&& f, decltype(f()) on_error) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
        return on_error;
    }
}

}  // namespace

// Uses the folder CertOpenStore derives (upper-cased name through hex_path_component) and checks
// only the manifest; empty when it reads.
std::string describe_store_problem(const std::string& name) {
    std::vector<manifest_line> lines;
    std::string problem;
    fs::path dir = velmora_home() / "stores" / velmora::win::hex_path_component(ascii_upper(name));
    if (read_manifest(dir, lines, problem) == 0) return {};
    return "store " + name + ": " + problem;
}

// No folder gives an empty list; an unreadable manifest gives that one problem only, as the
// certificate files cannot be listed without it; otherwise one text per bad file, by the checks
// load_system_store makes.
std::vector<std::string> describe_store_damage(const std::string& name) {
    std::vector<std::string> found;
    std::vector<manifest_line> lines;
    std::string problem;
    fs::path dir = velmora_home() / "stores" / velmora::win::hex_path_component(ascii_upper(name));
    std::error_code ec;
    // The error_code keeps is_directory from throwing; an error counts as no folder.
    if (!fs::is_directory(dir, ec)) return found;
    if (read_manifest(dir, lines, problem) != 0) {
        found.push_back("store " + name + ": " + problem);
        return found;
    }
    for (const auto& line : lines)
        if (!check_certificate_file(dir, line.sha1, problem))
            found.push_back("store " + name + ": " + problem);
    return found;
}

// The pointer is into the store's name string, which lives as long as the store, and the store
// lives while any of its contexts is referenced.
const char* peek_store_name(PCCERT_CONTEXT ctx) {
    cert_entry* e = find_entry(ctx);
    return e ? e->store->name.c_str() : "";
}

}  // namespace velmora::capi

using namespace velmora::capi;

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD /*encoding*/, HCRYPTPROV_LEGACY /*prov*/,
                         DWORD flags, const void* para) {
    return guarded(
        [&]() -> HCERTSTORE {
            if (!provider) return fail_store(ERROR_FILE_NOT_FOUND);
            // The provider may be a small integer id in place of a string: values below 0x10000
            // are compared as ids, only larger ones are read as text. As text, "Memory" and
            // "System" match ignoring ASCII case, and "System" always takes pvPara as UTF-16.
            uintptr_t id = reinterpret_cast<uintptr_t>(provider);
            bool memory = false, system_w = false, system_a = false;
            if (id < 0x10000) {
                memory = provider == CERT_STORE_PROV_MEMORY;
                system_w = provider == CERT_STORE_PROV_SYSTEM_W;
                system_a = provider == CERT_STORE_PROV_SYSTEM_A;
            } else {
                memory = velmora::ascii_iequals(provider, sz_CERT_STORE_PROV_MEMORY);
                system_w = velmora::ascii_iequals(provider, sz_CERT_STORE_PROV_SYSTEM);
            }
            // The delete flag is refused for every provider, before anything is opened.
            if (flags & CERT_STORE_DELETE_FLAG) return fail_store(E_INVALIDARG);
            // A memory store has nothing to load; with the read-only flag it stays empty, as every
            // add is refused.
            if (memory) {
                cert_store_impl* s = new_store();
                s->name = "Memory";
                s->readonly = (flags & CERT_STORE_READONLY_FLAG) != 0;
                return s;
            }
            // Any other provider, id or text, fails with ERROR_FILE_NOT_FOUND.
            if (!system_w && !system_a) return fail_store(ERROR_FILE_NOT_FOUND);
            if (!para) return fail_store(E_INVALIDARG);
            // Only the current-user location is served; CERT_SYSTEM_STORE_LOCAL_MACHINE, for
            // example, fails with E_INVALIDARG.
            if ((flags & CERT_SYSTEM_STORE_LOCATION_MASK) != CERT_SYSTEM_STORE_CURRENT_USER)
                return fail_store(E_INVALIDARG);
            std::string name;
            if (system_w) {
                const auto* w = static_cast<const char16_t*>(para);
                name = velmora::utf16_to_utf8(std::u16string(w));
            } else {
                name = static_cast<const char*>(para);
            }
            if (name.empty()) return fail_store(E_INVALIDARG);
            // Upper-cased so that "my" and "My" open the same folder and match the standard list;
            // s->name keeps the caller's spelling.
            std::string key = velmora::ascii_upper(name);
            bool standard = std::any_of(std::begin(k_standard_stores), std::end(k_standard_stores),
                                        [&](const char* s) { return key == s; });
            fs::path dir = velmora_home() / "stores" / velmora::win::hex_path_component(key);
            std::error_code ec;
            bool exists = fs::is_directory(dir, ec);
            bool readonly = (flags & CERT_STORE_READONLY_FLAG) != 0;
            // Example: "Foo" with no folder fails when opened read-only or with OPEN_EXISTING and
            // is created on a plain writable open; a standard name passes this check even without
            // a folder.
            if (!exists && !standard && (readonly || (flags & CERT_STORE_OPEN_EXISTING_FLAG)))
                return fail_store(ERROR_FILE_NOT_FOUND);
            // Only a writable open creates the folder.
            if (!exists && !readonly) {
                if (DWORD code = make_private_dir(dir)) return fail_store(code);
            }
            cert_store_impl* s = new_store();
            s->system = true;
            s->readonly = readonly;
            s->name = name;
            s->dir = dir;
            // Entries are read once, here; later changes to the folder made elsewhere are not seen
            // through this handle.
            if (DWORD code = load_system_store(s)) {
                release_store(s);  // nothing was loaded: the handle's reference only
                return fail_store(code);
            }
            return s;
        },
        nullptr);
}

// Drops one handle; when the last handle closes, the store gives up its reference on each entry,
// so entries nobody else holds are freed now, while referenced contexts keep the store alive until
// they are freed.
BOOL CertCloseStore(HCERTSTORE h, DWORD flags) {
    return guarded(
        [&]() -> BOOL {
            cert_store_impl* s = find_open_store(h);
            if (!s) {
                SetLastError(static_cast<DWORD>(E_INVALIDARG));
                return FALSE;
            }
            std::vector<cert_entry*> entries;
            {
                std::lock_guard guard(s->mu);
                // The entries are swapped out under mu and released after it, since release_entry
                // takes the registry lock, which find_open_store takes before mu.
                if (--s->open == 0) entries.swap(s->entries);
            }
            for (cert_entry* e : entries) release_entry(e);
            // Read before the handle's own reference is dropped: one context still referenced
            // makes refs 2, so with CERT_CLOSE_STORE_CHECK_FLAG the answer is FALSE though the
            // store closes.
            bool pending = s->refs.load() > 1;
            release_store(s);
            if ((flags & CERT_CLOSE_STORE_CHECK_FLAG) && pending) {
                SetLastError(CRYPT_E_PENDING_CLOSE);
                return FALSE;
            }
            return TRUE;
        },
        FALSE);
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE h, PCCERT_CONTEXT prev) {
    return guarded(
        [&]() -> PCCERT_CONTEXT {
            // prev is looked up before the store so it is released in every case, even for a bad
            // store handle.
            cert_entry* prev_entry = find_entry(prev);
            cert_store_impl* s = find_open_store(h);
            cert_entry* next = nullptr;
            bool bad_prev = false;
            if (s) {
                std::lock_guard guard(s->mu);
                size_t index = 0;
                if (prev_entry) {
                    // The position is found by pointer in the current order; a prev no longer in
                    // this store (deleted, or another store's) ends the enumeration with
                    // CRYPT_E_NOT_FOUND.
                    auto it = std::find(s->entries.begin(), s->entries.end(), prev_entry);
                    if (it == s->entries.end())
                        bad_prev = true;
                    else
                        index = static_cast<size_t>(it - s->entries.begin()) + 1;
                }
                if (!bad_prev && index < s->entries.size()) {
                    next = s->entries[index];
                    // The caller's reference is taken under mu, so the entry cannot be removed and
                    // freed before it is returned.
                    next->refs.fetch_add(1);
                }
            }
            // Released after the lock, as this may delete prev's entry.
            if (prev_entry) release_entry(prev_entry);
            if (!s) {
                SetLastError(static_cast<DWORD>(E_INVALIDARG));
                return nullptr;
            }
            if (!next) {
                SetLastError(CRYPT_E_NOT_FOUND);
                return nullptr;
            }
            return &next->ctx;
        },
        nullptr);
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE h, DWORD encoding, const BYTE* der, DWORD size,
                                      DWORD disposition, PCCERT_CONTEXT* out) {
    return guarded(
        [&]() -> BOOL {
            // Cleared first so every failure leaves *out NULL.
            if (out) *out = nullptr;
            auto fail = [](DWORD code) {
                SetLastError(code);
                return FALSE;
            };
            cert_store_impl* s = find_open_store(h);
            // With the well-known disposition values, anything outside
            // ADD_NEW..ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, such as CERT_STORE_ADD_NEWER, is
            // refused.
            if (!s || !(encoding & X509_ASN_ENCODING) || disposition < CERT_STORE_ADD_NEW ||
                disposition > CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES)
                return fail(static_cast<DWORD>(E_INVALIDARG));
            if (!der || size == 0) return fail(CRYPT_E_ASN1_BADTAG);
            if (s->readonly) return fail(static_cast<DWORD>(E_ACCESSDENIED));
            // Decoded and hashed before mu is taken; fresh holds a store reference, so every path
            // that does not keep it releases it.
            cert_entry* fresh = new_entry(s, der, size);
            if (!fresh) return fail(CRYPT_E_ASN1_BADTAG);

            std::unique_lock guard(s->mu);
            // Only the first entry with the same SHA-1 is considered; a memory store with
            // ADD_ALWAYS can hold several.
            auto it = std::find_if(s->entries.begin(), s->entries.end(),
                                   [&](cert_entry* e) { return e->sha1 == fresh->sha1; });
            cert_entry* result = nullptr;
            bool exists = it != s->entries.end();
            if (exists && disposition == CERT_STORE_ADD_NEW) {
                guard.unlock();
                release_entry(fresh);
                return fail(CRYPT_E_EXISTS);
            }
            disk_op op = disk_op::add;
            // The existing entry is kept and answered and fresh discarded; nothing is written to
            // disk.
            if (exists && disposition == CERT_STORE_ADD_USE_EXISTING) {
                result = *it;
                if (out) {
                    result->refs.fetch_add(1);
                    *out = &result->ctx;
                }
                guard.unlock();
                release_entry(fresh);
                return TRUE;
            }
            cert_entry* replaced = nullptr;
            // Replacement happens for the two REPLACE dispositions, and for ADD_ALWAYS on a system
            // store, as its files are keyed by the hash; ADD_ALWAYS on a memory store appends a
            // second copy.
            if (exists && (disposition != CERT_STORE_ADD_ALWAYS || s->system)) {
                // Replace in place, keeping the position in the store's order.
                replaced = *it;
                if (disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES ||
                    (disposition == CERT_STORE_ADD_ALWAYS && s->system)) {
                    // The old property is copied under g_prop_mutex, as
                    // CertSetCertificateContextProperty changes prov under that lock only.
                    std::lock_guard props(g_prop_mutex);
                    fresh->prov = replaced->prov;
                    op = disk_op::replace_keep_prov;
                } else {
                    op = disk_op::replace;
                }
                *it = fresh;
            } else {
                // A new certificate goes last, so enumeration follows the order of adding.
                s->entries.push_back(fresh);
            }
            if (s->system) {
                std::optional<key_prov> prov;
                {
                    std::lock_guard props(g_prop_mutex);
                    prov = fresh->prov;
                }
                // The disk write happens with mu held, so no other change to this store comes
                // between the memory change and the disk one.
                if (DWORD code = persist(s->dir, op, sha1_hex(fresh->sha1), &fresh->der, prov)) {
                    // Undo the in-memory change so memory and disk agree.
                    auto pos = std::find(s->entries.begin(), s->entries.end(), fresh);
                    // fresh's position is searched again, as push_back may have invalidated it.
                    if (replaced)
                        *pos = replaced;
                    else
                        s->entries.erase(pos);
                    guard.unlock();
                    release_entry(fresh);
                    return fail(code);
                }
            }
            if (out) {
                // The caller's reference is taken before unlocking, so a concurrent delete cannot
                // free fresh first.
                fresh->refs.fetch_add(1);
                *out = &fresh->ctx;
            }
            guard.unlock();
            // The replaced entry loses the store's reference after the lock; callers still holding
            // it keep a context that is no longer in the store.
            if (replaced) release_entry(replaced);
            return TRUE;
        },
        FALSE);
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT ctx, DWORD prop, void* data, DWORD* size) {
    return guarded(
        [&]() -> BOOL {
            cert_entry* e = find_entry(ctx);
            if (!e || !size) {
                SetLastError(static_cast<DWORD>(E_INVALIDARG));
                return FALSE;
            }
            std::vector<uint8_t> value;
            // Only these two properties exist; any other answers CRYPT_E_NOT_FOUND.
            if (prop == CERT_SHA1_HASH_PROP_ID) {
                value.assign(e->sha1.begin(), e->sha1.end());
            } else if (prop == CERT_KEY_PROV_INFO_PROP_ID) {
                std::optional<key_prov> p;
                {
                    std::lock_guard props(g_prop_mutex);
                    // The property is copied under the lock and the work done on the copy.
                    p = e->prov;
                }
                if (!p) {
                    SetLastError(CRYPT_E_NOT_FOUND);
                    return FALSE;
                }
                // Self-relative: the structure, then the container name, then the
                // provider name, each NUL-terminated UTF-16.
                size_t container_bytes = (p->container.size() + 1) * sizeof(char16_t);
                size_t provider_bytes = (p->provider.size() + 1) * sizeof(char16_t);
                value.assign(sizeof(CRYPT_KEY_PROV_INFO) + container_bytes + provider_bytes, 0);
                std::memcpy(value.data() + sizeof(CRYPT_KEY_PROV_INFO), p->container.c_str(),
                            container_bytes);
                std::memcpy(value.data() + sizeof(CRYPT_KEY_PROV_INFO) + container_bytes,
                            p->provider.c_str(), provider_bytes);
                // The header is filled only when the caller's buffer fits, as its pointers point
                // into data, not into value; value is then copied to data whole, so the strings
                // land where the pointers say.
                if (data && *size >= value.size()) {
                    auto* base = static_cast<uint8_t*>(data);
                    CRYPT_KEY_PROV_INFO info{};
                    info.pwszContainerName =
                        reinterpret_cast<LPWSTR>(base + sizeof(CRYPT_KEY_PROV_INFO));
                    info.pwszProvName = reinterpret_cast<LPWSTR>(
                        base + sizeof(CRYPT_KEY_PROV_INFO) + container_bytes);
                    info.dwProvType = p->prov_type;
                    info.dwFlags = p->flags;
                    info.cProvParam = 0;
                    info.rgProvParam = nullptr;
                    info.dwKeySpec = p->key_spec;
                    std::memcpy(value.data(), &info, sizeof info);
                }
            } else {
                SetLastError(CRYPT_E_NOT_FOUND);
                return FALSE;
            }
            DWORD needed = static_cast<DWORD>(value.size());
            // A size query: no data pointer answers the size with TRUE.
            if (!data) {
                *size = needed;
                return TRUE;
            }
            if (*size < needed) {
                *size = needed;
                SetLastError(ERROR_MORE_DATA);
                return FALSE;
            }
            std::memcpy(data, value.data(), needed);
            *size = needed;
            return TRUE;
        },
        FALSE);
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT ctx, DWORD prop, DWORD /*flags*/,
                                       const void* data) {
    return guarded(
        [&]() -> BOOL {
            cert_entry* e = find_entry(ctx);
            // Only the key-provider property can be set; flags are ignored.
            if (!e || prop != CERT_KEY_PROV_INFO_PROP_ID) {
                SetLastError(static_cast<DWORD>(E_INVALIDARG));
                return FALSE;
            }
            if (e->store->readonly) {
                SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
                return FALSE;
            }
            std::optional<key_prov> p;
            if (data) {
                const auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(data);
                key_prov kp;
                // Null strings are stored as empty ones.
                if (info->pwszContainerName) kp.container = info->pwszContainerName;
                if (info->pwszProvName) kp.provider = info->pwszProvName;
                kp.prov_type = info->dwProvType;
                kp.flags = info->dwFlags;
                kp.key_spec = info->dwKeySpec;
                p = std::move(kp);
            }
            // Disk first, then memory, so a failed write leaves the property as it was; a context
            // no longer listed in its store only changes in memory.
            if (e->store->system) {
                bool in_store;
                {
                    std::lock_guard guard(e->store->mu);
                    in_store = std::find(e->store->entries.begin(), e->store->entries.end(), e) !=
                               e->store->entries.end();
                }
                if (in_store) {
                    if (DWORD code = persist(e->store->dir, disk_op::set_prov, sha1_hex(e->sha1),
                                             nullptr, p)) {
                        SetLastError(code);
                        return FALSE;
                    }
                }
            }
            std::lock_guard props(g_prop_mutex);
            e->prov = std::move(p);
            return TRUE;
        },
        FALSE);
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT ctx) {
    cert_entry* e = find_entry(ctx);
    // An unknown context answers nullptr with no last error set.
    if (!e) return nullptr;
    e->refs.fetch_add(1);
    return ctx;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT ctx) {
    // Null and unknown contexts are ignored, with TRUE all the same.
    if (cert_entry* e = find_entry(ctx)) release_entry(e);
    return TRUE;
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT ctx) {
    return guarded(
        [&]() -> BOOL {
            cert_entry* e = find_entry(ctx);
            if (!e) {
                SetLastError(static_cast<DWORD>(E_INVALIDARG));
                return FALSE;
            }
            cert_store_impl* s = e->store;
            DWORD code = 0;
            bool removed = false;
            {
                std::lock_guard guard(s->mu);
                auto it = std::find(s->entries.begin(), s->entries.end(), e);
                // The read-only check comes first, so a read-only store answers E_ACCESSDENIED
                // even for a certificate no longer listed.
                if (s->readonly) {
                    code = static_cast<DWORD>(E_ACCESSDENIED);
                } else if (it == s->entries.end() || s->open == 0) {
                    code = CRYPT_E_NOT_FOUND;
                } else {
                    // Under mu the file is removed first and the entry erased only when that
                    // succeeds, so memory and disk stay in step.
                    if (s->system)
                        code = persist(s->dir, disk_op::remove, sha1_hex(e->sha1), nullptr,
                                       std::nullopt);
                    if (!code) {
                        s->entries.erase(it);
                        removed = true;
                    }
                }
            }
            if (removed) release_entry(e);  // the store's reference
            release_entry(e);               // the caller's reference
            if (code) {
                SetLastError(code);
                return FALSE;
            }
            return TRUE;
        },
        FALSE);
}
