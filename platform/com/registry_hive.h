// One registry hive: the tree of keys and values it holds, and its file. The Reg*
// calls (registry.h) load the hives a call needs, change the tree and save it back;
// this file owns the tree and the file's format:
//   velmora-registry 1
//   K <tab> <path>
//   V <tab> <path> <tab> <value name> <tab> <type, decimal> <tab> <data, hex>
// Paths are backslash-joined key names in UTF-8; "%" and control bytes in paths and
// names are written as %XX. A line that does not decode makes the whole hive damaged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/registry.h"

namespace velmora::com {

struct reg_value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

struct reg_node {
    std::u16string name;
    std::map<std::u16string, reg_node> children;  // by lower-cased name
    std::map<std::u16string, reg_value> values;   // by lower-cased name ("" = default)
};

using reg_path = std::vector<std::u16string>;

/// The node at `path` below `root` (names compared without case), or null.
reg_node* find_node(reg_node& root, const reg_path& path);

/// The node at `path`, made with every missing key on the way; `created` (when
/// given) is set when a key was made.
reg_node& make_path(reg_node& root, const reg_path& path, bool* created = nullptr);

/// The key names of a backslash-separated path; empty names are dropped.
reg_path split_path(std::u16string_view text);

/// Reads hive `which` into `root` (an absent file is an empty hive). k_reg_ok;
/// ERROR_REGISTRY_IO_FAILED when its folder cannot be had; ERROR_REGISTRY_CORRUPT
/// for a line that does not decode, with `root` then not to be used or saved.
LONG load_hive(hive which, reg_node& root);

/// Writes `root` as hive `which`, atomically. k_reg_ok or ERROR_REGISTRY_IO_FAILED.
LONG save_hive(hive which, const reg_node& root);

}  // namespace velmora::com
