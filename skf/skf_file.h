// skf_file: access to the files of one application on a USB key. A record carries
// the module and the application handle it was made with; the operations take the
// file name as an argument and use it (the record's own name only identifies the
// record in its application's list). The application must be open: a file record
// does not open it.
#pragma once

#include <string>
#include <string_view>

#include "base/result_code.h"
#include "skf/skf_module.h"

namespace velmora {

/// Name of the vendor's cache file: never listed, deleted by every write.
inline constexpr char k_cache_file_name[] = "CacheFile";

// Largest file size a module may report that is read: far above what a USB key
// stores, far below what would exhaust memory (answered SAR_INDATALENERR).
inline constexpr ULONG k_max_device_file_size = 16 * 1024 * 1024;

class skf_file {
  public:
    /// A record for `name`, calling `module` with the application handle `application`.
    skf_file(const skf_module& module, skf::HAPPLICATION application, std::string name);

    const std::string& name() const { return name_; }
    skf::HAPPLICATION application_handle() const { return application_; }

    /// Reads the whole file `file_name`. Seal flag 0: `out` receives the bytes read.
    /// Non-zero: the bytes must be a DER seal (SESeal) and `out` receives its picture
    /// data; SAR_OBJERR when they are not. Module results pass unchanged; `out` is
    /// assigned only on success.
    result_code read(const std::string& file_name, ULONG seal_flag, std::string& out) const;

    /// Replaces (or creates) `file_name` with `data`: deletes the old file and the
    /// file "CacheFile", creates the file with the data's size, read rights anyone and
    /// write rights user, and writes the data. When creating or writing fails, the new
    /// file is removed again and an old file of that name is put back with its former
    /// content and rights, so a failed write loses nothing but "CacheFile". An old file
    /// that exists but cannot be read is left alone and its read error answered.
    result_code write(const std::string& file_name, std::string_view data) const;

    /// SKF_DeleteFile of `file_name`; the module's result.
    result_code remove(const std::string& file_name) const;

  private:
    result_code read_raw(const std::string& file_name, std::string& out,
                         skf::FILEATTRIBUTE* info) const;
    result_code create_and_write(const std::string& file_name, std::string_view data,
                                 ULONG read_rights, ULONG write_rights, bool& created) const;

    skf_module module_;
    std::string name_;
    skf::HAPPLICATION application_ = nullptr;
};

}  // namespace velmora
