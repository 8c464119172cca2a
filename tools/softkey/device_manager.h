// Device-level operations of the software key: enumeration, connection, state,
// information, label, random numbers, device authentication, and the management of
// applications (create, enumerate, delete, open, close).
#pragma once

#include <string>
#include <vector>

#include "tools/softkey/token.h"

namespace softkey::device_manager {

// Names of the devices whose files read, sorted (only present ones when present_only).
// A device file that does not read is left out of `names` and described in `damaged`
// ("device file <path> <what is wrong>"); the answer stays SAR_OK. Other codes: the
// folder cannot be listed.
sar list_devices(const store& files, bool present_only, std::vector<std::string>& names,
                 std::vector<std::string>& damaged);
// The names of list_devices, each NUL-terminated, then one more NUL.
sar enum_devices(token& t, bool present_only, std::string& list, std::vector<std::string>& damaged);
// SAR_DEVICE_NOT_EXIST for an unknown or absent device.
sar connect(token& t, const std::string& name, void*& dev);
// Releases the connection and every handle made under it (also for a pulled device,
// which answers SAR_DEVICE_REMOVED).
sar disconnect(token& t, void* dev);
sar get_state(token& t, const std::string& name, uint32_t& state);
// Labels of at most 32 bytes; longer ones answer SAR_INVALIDPARAMERR.
sar set_label(token& t, void* dev, const std::string& label);
sar get_info(token& t, void* dev, DEVINFO& info);
// Checks SM4-ECB(auth key, last random padded with zeros to 16 bytes) against data.
// Each attempt lowers the stored count before the comparison; one whose count cannot
// be saved answers the store's code (SAR_WRITEFILEERR) without being compared. A wrong
// answer is SAR_FAIL, SAR_DEVICE_AUTH_LOCKED with no attempt left.
sar dev_auth(token& t, void* dev, const uint8_t* data, size_t len);
sar gen_random(token& t, void* dev, uint8_t* out, size_t len);

sar create_app(token& t, void* dev, const std::string& name, const char* admin_pin,
               uint32_t admin_retries, const char* user_pin, uint32_t user_retries,
               uint32_t create_file_rights, void*& app);
sar enum_apps(token& t, void* dev, std::string& list);
sar delete_app(token& t, void* dev, const std::string& name);
sar open_app(token& t, void* dev, const std::string& name, void*& app);
sar close_app(token& t, void* app);

// Joins names into the interface's list form.
std::string name_list(const std::vector<std::string>& names);

}  // namespace softkey::device_manager
