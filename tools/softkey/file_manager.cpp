// Files of the software key's applications.
#include "tools/softkey/file_manager.h"

#include <algorithm>
#include <cstring>

#include "tools/softkey/access_rules.h"
#include "tools/softkey/device_manager.h"

namespace softkey::file_manager {

sar create_file(token& t, void* app, const std::string& name, uint32_t size, uint32_t read_rights,
                uint32_t write_rights) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    // resolve_app fills the app and device entries, a device_record and the app record; every
    // function here starts this way and returns its code on failure.
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    // The name length is checked before rights: an empty name, or one longer than k_max_file_name,
    // is SAR_NAMELENERR.
    if (name.empty() || name.size() > k_max_file_name) return SAR_NAMELENERR;
    // Creating is authorized against the app's create_file_rights; read_rights and write_rights
    // only govern the new file afterwards.
    if (sar rc = authorize(entry_point::CreateFile, a, d, rec, ar->create_file_rights)) return rc;
    if (ar->find_file(name)) return SAR_FILE_ALREADY_EXIST;
    uint32_t used = rec.used_space();
    // Checking size against total_space first keeps total_space - size from wrapping. With total
    // 1000 and used 900, size 200 gives 900 > 800, so SAR_NO_ROOM; size 100 gives 900 > 900,
    // false, so the file fits.
    if (size > rec.total_space || used > rec.total_space - size) return SAR_NO_ROOM;
    file_record f;
    f.name = name;
    f.read_rights = read_rights;
    f.write_rights = write_rights;
    // A new file starts at its full size, zero-filled; write_file never grows it.
    f.data.assign(size, 0);
    ar->files.push_back(std::move(f));
    // The change is persisted by save(rec), whose code is the result.
    return t.save(rec);
}

sar delete_file(token& t, void* app, const std::string& name) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    file_record* f = ar->find_file(name);
    if (!f) return SAR_FILE_NOT_EXIST;
    // Deleting needs the file's write_rights; there is no separate delete right.
    if (sar rc = authorize(entry_point::DeleteFile, a, d, rec, f->write_rights)) return rc;
    ar->files.erase(ar->files.begin() + (f - ar->files.data()));
    return t.save(rec);
}

// Listing checks no rights: any app handle that resolves sees every file name.
sar enum_files(token& t, void* app, std::string& list) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    std::vector<std::string> names;
    for (const auto& f : ar->files) names.push_back(f.name);
    list = device_manager::name_list(names);
    return SAR_OK;
}

sar get_file_info(token& t, void* app, const std::string& name, FILEATTRIBUTE& info) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    const file_record* f = ar->find_file(name);
    if (!f) return SAR_FILE_NOT_EXIST;
    FILEATTRIBUTE out{};
    std::memcpy(out.FileName, f->name.data(), std::min(sizeof out.FileName, f->name.size()));
    out.FileSize = static_cast<ULONG>(f->data.size());
    out.ReadRights = f->read_rights;
    out.WriteRights = f->write_rights;
    info = out;
    return SAR_OK;
}

sar read_file(token& t, void* app, const std::string& name, uint32_t offset, uint32_t size,
              bytes& data) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    const file_record* f = ar->find_file(name);
    if (!f) return SAR_FILE_NOT_EXIST;
    if (sar rc = authorize(entry_point::ReadFile, a, d, rec, f->read_rights)) return rc;
    // An offset equal to the file size reads nothing. n is clipped to what lies past offset, so a
    // 10-byte file read at offset 4 with size 100 gives 6 bytes.
    if (offset > f->data.size()) return SAR_OFFSET_BEYOND_FILE;
    size_t n = std::min<size_t>(size, f->data.size() - offset);
    data.assign(f->data.begin() + offset, f->data.begin() + offset + n);
    return SAR_OK;
}

sar write_file(token& t, void* app, const std::string& name, uint32_t offset, const uint8_t* data,
               uint32_t size) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    file_record* f = ar->find_file(name);
    if (!f) return SAR_FILE_NOT_EXIST;
    if (sar rc = authorize(entry_point::WriteFile, a, d, rec, f->write_rights)) return rc;
    if (offset > f->data.size()) return SAR_OFFSET_BEYOND_FILE;
    // Writes stay inside the file. For a 10-byte file at offset 4, size 7 fails with
    // SAR_INDATALENERR since 7 > 6. The offset check before it keeps the subtraction from
    // wrapping.
    if (size > f->data.size() - offset) return SAR_INDATALENERR;
    if (size) std::memcpy(f->data.data() + offset, data, size);
    return t.save(rec);
}

}  // namespace softkey::file_manager
