// The Reg* calls over the hive files (registry_hive.h) and the HKEY_CLASSES_ROOT view
// over the user's and the machine's classes.
#include "platform/com/registry.h"

#include "base/ascii_case.h"
#include "base/codecs.h"
#include "platform/com/registry_hive.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

// Error numbers the calls return, with their Windows values; k_reg_ok (registry.h) is success.
inline constexpr LONG ERROR_FILE_NOT_FOUND_ = 2;
inline constexpr LONG ERROR_ACCESS_DENIED_ = 5;
inline constexpr LONG ERROR_INVALID_HANDLE_ = 6;
inline constexpr LONG ERROR_INVALID_PARAMETER_ = 87;
inline constexpr LONG ERROR_MORE_DATA_ = 234;
inline constexpr LONG ERROR_NO_MORE_ITEMS_ = 259;
inline constexpr LONG ERROR_KEY_DELETED_ = 1018;

// Which tree a handle addresses; `classes` is not a hive of its own but the view, resolved into
// the user's or the machine's hive on each call.
enum class key_kind { user, machine, classes };

// What a non-predefined HKEY points to: allocated by RegCreateKeyExW and RegOpenKeyExW, freed by
// RegCloseKey. It keeps a path rather than a node because every call loads the hives afresh, so a
// handle sees changes made through other handles.
struct velmora_registry_key {
    key_kind kind;
    std::vector<std::u16string> path;  // for `classes`, relative to Software\Classes
};

namespace {

using velmora::ascii_lower;

using velmora::com::hive;
using node = velmora::com::reg_node;
using value = velmora::com::reg_value;
using path_t = velmora::com::reg_path;

// Names are matched by their lower-cased form, so "Software\\CLASSES" finds the same node as
// "software\\classes".
node* find(node& root, const path_t& path) { return velmora::com::find_node(root, path); }
path_t split(std::u16string_view text) { return velmora::com::split_path(text); }
using velmora::com::make_path;

std::string u8(std::u16string_view s) { return velmora::utf16_to_utf8(s); }

// The hive of a handle kind: the classes view resolves to both elsewhere.
LONG load(key_kind kind, node& root) {
    // Any kind other than user, classes included, picks the machine hive here.
    return velmora::com::load_hive(kind == key_kind::user ? hive::user : hive::machine, root);
}
LONG save(key_kind kind, const node& root) {
    return velmora::com::save_hive(kind == key_kind::user ? hive::user : hive::machine, root);
}

// Serializes each call's load, change and save within this process, and guards the two fault
// counters below.
std::mutex registry_mutex;
// Writes left until the failing one; 0 means the seam is off.
unsigned fault_countdown = 0;
LONG fault_code = 0;

// True (with the code) when the write about to be made must fail.
bool write_fails(LONG& code) {
    // Each write about to happen counts down once, and the one that takes the count from 1 to 0
    // fails. Example: after fail_registry_write(3, 5), the first two writes see 3→2 and 2→1 and go
    // on, and the third sees 1→0 and gets 5. The count then stays 0, so later writes succeed.
    if (fault_countdown == 0) return false;
    if (--fault_countdown != 0) return false;
    code = fault_code;
    return true;
}

// True only for the three root constants of registry.h; such values are never dereferenced or
// freed.
bool is_predefined(HKEY key) {
    auto v = reinterpret_cast<uintptr_t>(key);
    return v >= 0x80000000u && v <= 0x80000002u;
}

// Copies the handle's kind and path into `out`, giving the roots an empty path. Null and any other
// value in the root range give false, which callers report as ERROR_INVALID_HANDLE.
bool handle_of(HKEY key, velmora_registry_key& out) {
    if (key == HKEY_CLASSES_ROOT)
        out = {key_kind::classes, {}};
    else if (key == HKEY_CURRENT_USER)
        out = {key_kind::user, {}};
    else if (key == HKEY_LOCAL_MACHINE)
        out = {key_kind::machine, {}};
    else if (key && !is_predefined(key))
        out = *key;
    else
        return false;
    return true;
}

const path_t classes_prefix = {u"Software", u"Classes"};

path_t concat(const path_t& a, const path_t& b) {
    path_t out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Both hives loaded for one call; resolves a handle's path to a node.
struct session {
    // Fresh copies of both hives, loaded even when a call uses only one, so a classes lookup can
    // fall back without a second load. Changes live only here until commit() writes the touched
    // hives.
    node user, machine;
    bool user_dirty = false, machine_dirty = false;
    // Holds the first load error; after a failed user load the machine hive is not loaded, and
    // callers return this before doing anything else.
    LONG status = k_reg_ok;

    session() {
        status = load(key_kind::user, user);
        if (status == k_reg_ok) status = load(key_kind::machine, machine);
    }

    node& root(key_kind k) { return k == key_kind::user ? user : machine; }
    void touch(key_kind k) { (k == key_kind::user ? user_dirty : machine_dirty) = true; }

    // The node of `path` under handle `h`, and the hive that holds it.
    node* resolve(const velmora_registry_key& h, const path_t& sub, key_kind& where) {
        // The handle's path followed by `sub`, relative to the hive root, or to Software\Classes
        // for the classes view.
        path_t path = concat(h.path, sub);
        if (h.kind != key_kind::classes) {
            where = h.kind;
            return find(root(h.kind), path);
        }
        // For the classes view the user's key wins when both hives hold it: for "B", with the user
        // holding "b" and the machine holding "B", the user's node comes back.
        if (node* n = find(user, concat(classes_prefix, path))) {
            where = key_kind::user;
            return n;
        }
        where = key_kind::machine;
        // The view's own root always resolves: Software\Classes is made in the machine tree when
        // missing, and it reaches the file only if this call commits the machine hive. `where` is
        // machine even when the result is null.
        if (path.empty()) return &make_path(machine, classes_prefix);
        return find(machine, concat(classes_prefix, path));
    }

    // Where a new key of the classes view goes: the hive of its deepest existing
    // ancestor, the user's when that ancestor is in the user's classes.
    key_kind classes_hive_for(const path_t& path) {
        // Checks from the full path upward, the user's classes first at each depth. Example: for
        // B\Sub with only the user holding b, depth 2 is in neither hive and depth 1 is found in
        // the user's, so the user's hive is chosen. A new top-level C held by neither ends the
        // loop, so the machine's is chosen.
        for (size_t n = path.size(); n > 0; --n) {
            path_t prefix(path.begin(), path.begin() + static_cast<long>(n));
            if (find(user, concat(classes_prefix, prefix))) return key_kind::user;
            if (find(machine, concat(classes_prefix, prefix))) return key_kind::machine;
        }
        return key_kind::machine;
    }

    LONG commit() {
        // The user hive is saved first. If that save fails, the machine hive is not saved; if only
        // the machine save fails, the user hive stays as already written.
        if (user_dirty) {
            LONG r = save(key_kind::user, user);
            if (r != k_reg_ok) return r;
        }
        if (machine_dirty) return save(key_kind::machine, machine);
        return k_reg_ok;
    }
};

std::u16string_view name_of(LPCWSTR name) {
    // Null reads as the empty name: the default value, or no subkey.
    return name ? std::u16string_view(name) : std::u16string_view();
}

}  // namespace

LONG RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD, LPWSTR, DWORD, REGSAM, void*, HKEY* result,
                     DWORD* disposition) {
    // *result is cleared once it is known to be usable, so every later failure leaves a null
    // handle.
    if (!result) return ERROR_INVALID_PARAMETER_;
    *result = nullptr;
    velmora_registry_key h;
    if (!handle_of(key, h)) return ERROR_INVALID_HANDLE_;
    std::lock_guard lock(registry_mutex);
    session s;
    if (s.status != k_reg_ok) return s.status;
    path_t sub = split(name_of(subkey));
    key_kind where;
    // The handle's own key must still exist, since it may have been deleted through another
    // handle.
    if (!s.resolve(h, {}, where)) return ERROR_KEY_DELETED_;
    path_t full = concat(h.path, sub);
    // For the classes view a key in either hive counts. An empty subkey always exists at this
    // point, so the call just opens `key` again.
    bool exists = s.resolve(h, sub, where) != nullptr;
    if (!exists) {
        LONG code;
        // The fault seam counts only calls that create a key; opening an existing key is not a
        // write.
        if (write_fails(code)) return code;
        if (h.kind == key_kind::classes) {
            where = s.classes_hive_for(full);
            make_path(s.root(where), concat(classes_prefix, full));
        } else {
            // For user and machine handles, resolve() has already set `where` to this hive.
            make_path(s.root(h.kind), full);
        }
        s.touch(where);
        LONG r = s.commit();
        if (r != k_reg_ok) return r;
    }
    if (disposition) *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *result = new velmora_registry_key{h.kind, full};
    return k_reg_ok;
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD, REGSAM, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER_;
    *result = nullptr;
    velmora_registry_key h;
    if (!handle_of(key, h)) return ERROR_INVALID_HANDLE_;
    std::lock_guard lock(registry_mutex);
    session s;
    if (s.status != k_reg_ok) return s.status;
    path_t sub = split(name_of(subkey));
    key_kind where;
    // Nothing is touched, so nothing is saved; a damaged hive still fails the call through the
    // session's status.
    if (!s.resolve(h, sub, where)) return ERROR_FILE_NOT_FOUND_;
    *result = new velmora_registry_key{h.kind, concat(h.path, sub)};
    return k_reg_ok;
}

LONG RegCloseKey(HKEY key) {
    if (!key) return ERROR_INVALID_HANDLE_;
    // Only the root values are skipped; any other pointer is taken to be one handed out by
    // RegCreateKeyExW or RegOpenKeyExW.
    if (!is_predefined(key)) delete key;
    return k_reg_ok;
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    velmora_registry_key h;
    if (!handle_of(key, h)) return ERROR_INVALID_HANDLE_;
    // size is in bytes and the data is stored exactly as given, so REG_SZ callers must include the
    // terminator themselves.
    if (!data && size) return ERROR_INVALID_PARAMETER_;
    std::lock_guard lock(registry_mutex);
    session s;
    if (s.status != k_reg_ok) return s.status;
    key_kind where;
    // The value goes to whichever hive holds the key, the user's first for the classes view.
    node* n = s.resolve(h, {}, where);
    if (!n) return ERROR_KEY_DELETED_;
    LONG code;
    if (write_fails(code)) return code;
    value v;
    v.name = std::u16string(name_of(name));
    v.type = type;
    if (size) v.data.assign(data, data + size);
    // Values are keyed by lower-cased name, so "Foo" replaces "foo", and the entry keeps the
    // spelling of the latest write.
    n->values[ascii_lower(v.name)] = std::move(v);
    s.touch(where);
    return s.commit();
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
    velmora_registry_key h;
    if (!handle_of(key, h)) return ERROR_INVALID_HANDLE_;
    if (data && !size) return ERROR_INVALID_PARAMETER_;
    std::lock_guard lock(registry_mutex);
    session s;
    if (s.status != k_reg_ok) return s.status;
    key_kind where;
    node* n = s.resolve(h, {}, where);
    if (!n) return ERROR_KEY_DELETED_;
    auto it = n->values.find(ascii_lower(name_of(name)));
    if (it == n->values.end()) return ERROR_FILE_NOT_FOUND_;
    const value& v = it->second;
    if (type) *type = v.type;
    DWORD needed = static_cast<DWORD>(v.data.size());
    // With no size pointer, only the type is reported.
    if (!size) return k_reg_ok;
    if (!data) {
        *size = needed;
        return k_reg_ok;
    }
    // Example: "machine" stored as REG_SZ is 16 bytes (7 units plus the terminator). A 15-byte
    // buffer gets ERROR_MORE_DATA and a size of 16, and the buffer is left untouched.
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA_;
    }
    if (needed) std::memcpy(data, v.data.data(), needed);
    *size = needed;
    return k_reg_ok;
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
    velmora_registry_key h;
    if (!handle_of(key, h)) return ERROR_INVALID_HANDLE_;
    std::lock_guard lock(registry_mutex);
    session s;
    if (s.status != k_reg_ok) return s.status;
    key_kind where;
    node* n = s.resolve(h, {}, where);
    if (!n) return ERROR_KEY_DELETED_;
    // A missing value returns before the fault seam, so it uses up no countdown step.
    auto it = n->values.find(ascii_lower(name_of(name)));
    if (it == n->values.end()) return ERROR_FILE_NOT_FOUND_;
    LONG code;
    if (write_fails(code)) return code;
    n->values.erase(it);
    s.touch(where);
    return s.commit();
}

namespace {

LONG delete_key(HKEY key, LPCWSTR subkey, bool tree) {
    velmora_registry_key h;
    if (!handle_of(key, h)) return ERROR_INVALID_HANDLE_;
    path_t sub = split(name_of(subkey));
    std::lock_guard lock(registry_mutex);
    session s;
    if (s.status != k_reg_ok) return s.status;
    path_t full = concat(h.path, sub);
    key_kind where;
    // For the classes view this finds the user's copy when both hives hold the key, so only that
    // copy goes and the machine's copy shows again.
    node* n = s.resolve(h, sub, where);
    if (!n) return ERROR_FILE_NOT_FOUND_;
    // A predefined key stays; only what is under it can go.
    if (full.empty() && !(tree && sub.empty())) return ERROR_ACCESS_DENIED_;
    if (!tree && !n->children.empty()) return ERROR_ACCESS_DENIED_;
    LONG code;
    if (write_fails(code)) return code;
    // RegDeleteTreeW with no subkey empties the key but keeps it; this is the only deletion
    // allowed on a root.
    if (tree && sub.empty()) {
        n->children.clear();
        n->values.clear();
    } else {
        // The path from the hive's root, which for the classes view gains the Software\Classes
        // prefix. Example: Top\Old under HKEY_CLASSES_ROOT, held by the machine, gives the parent
        // Software\Classes\Top and the child key "old".
        path_t parent_path = h.kind == key_kind::classes ? concat(classes_prefix, full) : full;
        std::u16string last = ascii_lower(parent_path.back());
        parent_path.pop_back();
        node* parent = find(s.root(where), parent_path);
        if (parent) parent->children.erase(last);
    }
    s.touch(where);
    return s.commit();
}

}  // namespace

LONG RegDeleteKeyW(HKEY key, LPCWSTR subkey) {
    // An empty name would name `key` itself, which RegDeleteKeyW does not delete.
    if (!subkey || !*subkey) return ERROR_INVALID_PARAMETER_;
    return delete_key(key, subkey, false);
}

LONG RegDeleteTreeW(HKEY key, LPCWSTR subkey) { return delete_key(key, subkey, true); }

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_length, DWORD*, LPWSTR, DWORD*,
                   void*) {
    velmora_registry_key h;
    if (!handle_of(key, h)) return ERROR_INVALID_HANDLE_;
    if (!name || !name_length) return ERROR_INVALID_PARAMETER_;
    std::lock_guard lock(registry_mutex);
    session s;
    if (s.status != k_reg_ok) return s.status;
    key_kind where;
    node* n = s.resolve(h, {}, where);
    if (!n) return ERROR_KEY_DELETED_;
    // The classes view lists the subkeys of both hives once each.
    std::map<std::u16string, std::u16string> names;
    // Keyed by lower-cased name, so the list comes out sorted by it and a name in both hives
    // appears once; emplace keeps the first spelling, which comes from n's hive.
    for (const auto& [k, c] : n->children) names.emplace(k, c.name);
    if (h.kind == key_kind::classes) {
        // When n is itself the machine's node, this adds the same names again, and emplace ignores
        // them.
        if (node* m = find(s.machine, concat(classes_prefix, h.path)))
            for (const auto& [k, c] : m->children) names.emplace(k, c.name);
    }
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS_;
    auto it = names.begin();
    // Each call rebuilds the merged list from freshly loaded hives and steps to the index through
    // it.
    std::advance(it, index);
    const std::u16string& found = it->second;
    // The buffer must also hold the terminator: a three-letter name needs *name_length of at least
    // 4.
    if (*name_length <= found.size()) {
        *name_length = static_cast<DWORD>(found.size());
        return ERROR_MORE_DATA_;
    }
    std::memcpy(name, found.data(), found.size() * sizeof(char16_t));
    name[found.size()] = 0;
    *name_length = static_cast<DWORD>(found.size());
    return k_reg_ok;
}

namespace velmora::com {

namespace {

// Emits a key line, then the key's values, then each child recursively, all in lower-cased name
// order. At the top the path is empty, so the starting key gets no line and its value lines begin
// with " | ".
void dump_node(const node& n, const std::string& path, std::vector<std::string>& out) {
    if (!path.empty()) out.push_back(path);
    for (const auto& [k, v] : n.values) {
        std::string line = path + " | " + (v.name.empty() ? std::string("@") : u8(v.name)) + " = ";
        if (v.type == REG_SZ) {
            // REG_SZ data is read as UTF-16 units: an odd trailing byte is dropped and trailing
            // zero units (the terminator) are stripped.
            std::u16string text(v.data.size() / 2, u'\0');
            std::memcpy(text.data(), v.data.data(), text.size() * 2);
            while (!text.empty() && text.back() == 0) text.pop_back();
            line += "\"" + u8(text) + "\"";
        } else {
            // Other types are written as the decimal type, a colon and the raw bytes in lower-case
            // hex; REG_DWORD 7 becomes "4:07000000".
            line += std::to_string(v.type) + ":" +
                    velmora::hex_encode_lower(std::string_view(
                        reinterpret_cast<const char*>(v.data.data()), v.data.size()));
        }
        out.push_back(line);
    }
    for (const auto& [k, c] : n.children)
        dump_node(c, path.empty() ? u8(c.name) : path + "\\" + u8(c.name), out);
}

}  // namespace

std::vector<std::string> dump_hive(hive which, std::u16string_view under) {
    std::lock_guard lock(registry_mutex);
    node root;
    load(which == hive::user ? key_kind::user : key_kind::machine, root);
    std::vector<std::string> out;
    // An absent `under` gives an empty list.
    if (node* n = find(root, split(under))) dump_node(*n, "", out);
    return out;
}

void fail_registry_write(unsigned count, LONG code) {
    std::lock_guard lock(registry_mutex);
    fault_countdown = count;
    fault_code = code;
}

}  // namespace velmora::com
