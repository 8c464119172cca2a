// Which entry points need which security state, as one table checked in one place:
// private-key use, key and certificate writes and container changes need the user
// PIN; file access follows the file's read or write rights and file creation the
// application's create-file rights; application management needs device
// authentication on keys set up to require it.
#pragma once

#include <cstdint>

#include "tools/softkey/handles.h"
#include "tools/softkey/sar_codes.h"
#include "tools/softkey/token_state.h"

namespace softkey {

// SAR_OK when the entry point may run. `app` is the session of the open application
// (null for device-level calls), `dev` the device connection, `rights` the rights
// value of the object for the entry points whose rule is a right.
// SAR_USER_NOT_LOGGED_IN when nobody is logged in where a login is needed,
// SAR_SECURITY_STATE_UNSATISFIED when the state present is not the one required.
sar authorize(const char* entry, const handle_entry* app, const handle_entry* dev,
              const device_record& record, uint32_t rights = 0);

// True when the login satisfies a rights value (0xFF anyone, 0x10 user, 0x01 admin).
bool rights_allow(uint32_t rights, login_state login);

}  // namespace softkey
