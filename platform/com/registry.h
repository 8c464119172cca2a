// The registry calls the registrar and type-library registration make, over two
// hives kept as files:
// - the user's hive (HKEY_CURRENT_USER): VELMORA_HOME/registry/user.reg;
// - the machine's hive (HKEY_LOCAL_MACHINE): VELMORA_REGISTRY/machine.reg when
//   VELMORA_REGISTRY names a folder, else registry/machine.reg beside the program.
// HKEY_CLASSES_ROOT is a view of HKEY_CURRENT_USER\Software\Classes over
// HKEY_LOCAL_MACHINE\Software\Classes, as on Windows: a key is read from the user's
// classes when it exists there, else from the machine's; a new key goes where its
// parent lives (the machine's classes at the top), so writes to a key the user's
// classes hold stay per user.
//
// Every call reads the hive files it needs and writes back the one it changes
// atomically, so separate copies of this layer in one process (the host and the
// server) see the same registry. Key names are case-insensitive and case-preserving.
// Values keep their type and bytes (REG_SZ data is UTF-16 with its terminator).
#pragma once

#include <string>
#include <vector>

#include "platform/com/com_types.h"

struct velmora_registry_key;
using HKEY = velmora_registry_key*;
using REGSAM = DWORD;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// The success answer of the registry calls, as a LONG.
inline constexpr LONG k_reg_ok = 0;

// Opens or creates `subkey` (backslash-separated; empty opens `key` again) and
// every missing key on the way. k_reg_ok with a handle to close with
// RegCloseKey; 2 when a handle is bad, 87 for a bad name, or the hive's write error.
LONG RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD reserved, LPWSTR key_class, DWORD options,
                     REGSAM sam, void* security, HKEY* result, DWORD* disposition);

// Opens an existing key: k_reg_ok, or 2 (ERROR_FILE_NOT_FOUND).
LONG RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM sam, HKEY* result);

LONG RegCloseKey(HKEY key);

// Sets value `name` (null or empty: the key's default value) of an existing key.
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);

// Reads a value: `type` and `data` may be null; with data null or too small, `size`
// receives the size needed (ERROR_MORE_DATA, 234, when data was too small).
// ERROR_FILE_NOT_FOUND when the value or key is missing.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size);

LONG RegDeleteValueW(HKEY key, LPCWSTR name);

// Deletes `subkey` of `key`, which must have no subkeys (ERROR_ACCESS_DENIED, 5,
// otherwise). Predefined keys themselves are never deleted.
LONG RegDeleteKeyW(HKEY key, LPCWSTR subkey);

// Deletes `subkey` with everything under it; with a null or empty subkey, deletes
// what is under `key` (its subkeys and values) and keeps the key.
LONG RegDeleteTreeW(HKEY key, LPCWSTR subkey);

// The name of subkey number `index` in name order; ERROR_NO_MORE_ITEMS (259) past
// the last. `name_length` holds the buffer size in characters and receives the
// length without the terminator (ERROR_MORE_DATA when too small).
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_length, DWORD* reserved,
                   LPWSTR key_class, DWORD* class_length, void* last_write_time);

namespace velmora::com {

// Scoped owner of a registry handle: closes it with RegCloseKey when it goes. A
// predefined root key (HKEY_CLASSES_ROOT and the like) can be held too; it is
// borrowed and never closed.
class registry_key {
  public:
    registry_key() = default;
    registry_key(const registry_key&) = delete;
    registry_key& operator=(const registry_key&) = delete;
    ~registry_key() {
        if (k_ && !predefined_) RegCloseKey(k_);
    }
    // Holds predefined root key `k` without taking ownership.
    void set_predefined(HKEY k) {
        k_ = k;
        predefined_ = true;
    }
    // Where RegCreateKeyExW or RegOpenKeyExW writes the handle this owner closes.
    HKEY* out() { return &k_; }
    HKEY get() const { return k_; }

  private:
    HKEY k_ = nullptr;
    bool predefined_ = false;
};

enum class hive { user, machine };

// Every key and value of a hive under `under` (for example u"Software\\Classes"),
// one line each, in name order: a key as its path relative to `under`, a value as
// "<path> | <name or @> = <data>", REG_SZ data in double quotes (UTF-8), other
// types as "<type>:<hex>". For tests and diagnostics.
std::vector<std::string> dump_hive(hive which, std::u16string_view under);

// Test seam: the `count`-th write from now (a key created, a value set, a key or
// value deleted) fails with `code` and changes nothing; 0 turns the seam off. Writes
// after the failing one succeed again.
void fail_registry_write(unsigned count, LONG code);

}  // namespace velmora::com
