// The on-disk format of a system certificate store: its manifest (the ordered list of
// certificates by SHA-1 with their key-provider property), read and written whole,
// and the one change a writer applies to the manifest and the certificate files under
// the store's lock. cert_store.cpp keeps the stores in memory and calls this for every
// change of a system store; the describe_store_* checks read the manifest through it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/capi/capi_types.h"

namespace velmora::capi {

// The key-provider property of a certificate (CERT_KEY_PROV_INFO_PROP_ID), as kept in
// memory and in the manifest.
struct key_prov {
    std::u16string container;
    std::u16string provider;
    DWORD prov_type = 0;
    DWORD flags = 0;
    DWORD key_spec = 0;
};

// One certificate of the manifest: the upper-case hex SHA-1 of its encoding (the name
// of its file, <sha1>.cer) and its key-provider property, if it has one.
struct manifest_line {
    std::string sha1;
    std::optional<key_prov> prov;
};

// Reads the manifest of the store folder `dir` into `lines`, in store order. 0 with no
// lines when the store has no manifest yet. ERROR_INVALID_DATA for a manifest of
// another format or with a damaged line, or the Win32 code of a manifest that cannot
// be read; then `problem` says which line or file, and `lines` is not to be used.
DWORD read_manifest(const std::filesystem::path& dir, std::vector<manifest_line>& lines,
                    std::string& problem);

// Replaces the manifest of `dir` with `lines` atomically (a reader sees the old or the
// new list). 0, or the Win32 code of the write.
DWORD write_manifest(const std::filesystem::path& dir, const std::vector<manifest_line>& lines);

// The changes persist applies: add or replace a certificate (replace_keep_prov keeps
// the property already in the manifest), set its property, remove it.
enum class disk_op { add, replace, replace_keep_prov, set_prov, remove };

// Applies one change to the store folder `dir` (made when missing) under the store's
// lock: writes `der` as <sha1>.cer when given, re-reads the manifest, changes the line
// of `sha1` and writes the manifest back; remove deletes the certificate file after.
// 0, CRYPT_E_NOT_FOUND (set_prov or remove of a certificate the manifest does not
// list), or the code of read_manifest or of the files.
DWORD persist(const std::filesystem::path& dir, disk_op op, const std::string& sha1,
              const std::vector<BYTE>* der, const std::optional<key_prov>& prov);

}  // namespace velmora::capi
