// Where the user's data lives and how it is written.
//
// - VELMORA_HOME (default $XDG_DATA_HOME/velmora, that is ~/.local/share/velmora):
//   stores, CSP containers, the software USB key, settings; created with mode 0700.
// - The runtime folder ($XDG_RUNTIME_DIR; when unset, VELMORA_HOME/run, mode 0700):
//   the single-instance lock and the window socket, which live only as long as the
//   logon session.
// - Files holding keys or PINs are written atomically with mode 0600: a temporary file
//   in the same folder, fsync, rename over the target, fsync of the folder. A failure
//   at any step leaves the previous file as it was and removes the temporary one.
// - Every path component made from a name (store, container, device, file name) is
//   hex-encoded, so no name can climb out of its folder or collide with another.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::win {

// The user's data folder: VELMORA_HOME when set (and not empty), else
// $XDG_DATA_HOME/velmora when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/velmora (HOME from the environment, else the password
// database). Missing folders on the way are created with mode 0700; an existing
// folder is used as it is. Fills `home` (absolute) or returns the error (a
// non-folder in the way: not_a_directory; no home folder: no_such_file_or_directory).
std::error_code velmora_home(std::filesystem::path& home);

// The folder for per-session runtime files: $XDG_RUNTIME_DIR when set and a folder,
// else VELMORA_HOME/run (created with mode 0700). Fills `dir` or returns the error.
std::error_code runtime_dir(std::filesystem::path& dir);

// Creates `dir` and any missing parents with mode 0700 (an existing folder is left
// as it is). Returns the error, or not_a_directory when something else is in the way.
std::error_code make_private_dir(const std::filesystem::path& dir);

// Writes `data` to `path` atomically with the given mode (default 0600): a temporary
// file beside it ("<name>.tmp.XXXXXX"), write, fchmod, fsync, rename over `path`,
// fsync of the folder. The folder must exist. On any failure the old file (if any)
// is unchanged, the temporary file is removed and the error is returned.
std::error_code write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                                  mode_t mode = 0600);
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                  mode_t mode = 0600);

// A name as a safe path component: the lower-case hex of its bytes ("MY" -> "4d59").
// An empty name gives an empty text, which callers must refuse as a component.
std::string hex_path_component(std::string_view name);

// The name a hex_path_component came from; false when `component` is not an even
// number of hex digits.
bool unhex_path_component(std::string_view component, std::string& name);

}  // namespace velmora::win
