// Files of an application: fixed-size byte files with read and write rights, created
// under the application's create-file rights. Reads and writes stay inside the size
// given at creation.
#pragma once

#include <string>

#include "tools/softkey/token.h"

namespace softkey::file_manager {

inline constexpr size_t k_max_file_name = 32;

sar create_file(token& t, void* app, const std::string& name, uint32_t size, uint32_t read_rights,
                uint32_t write_rights);
sar delete_file(token& t, void* app, const std::string& name);
sar enum_files(token& t, void* app, std::string& list);
sar get_file_info(token& t, void* app, const std::string& name, FILEATTRIBUTE& info);
// Up to `size` bytes from `offset`; SAR_OFFSET_BEYOND_FILE past the end.
sar read_file(token& t, void* app, const std::string& name, uint32_t offset, uint32_t size,
              bytes& data);
// SAR_OFFSET_BEYOND_FILE / SAR_INDATALENERR when the data does not fit the file.
sar write_file(token& t, void* app, const std::string& name, uint32_t offset, const uint8_t* data,
               uint32_t size);

}  // namespace softkey::file_manager
