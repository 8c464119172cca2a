// The installation settings the device layer reads: device_admin_pin,
// device_user_pin and unblock_public_key, through the core's settings module (read
// from the environment once, checked for their form, never logged). A missing or
// malformed setting fails only the operation that needs it.
#pragma once

#include "base/result_code.h"
#include "core/settings.h"
#include "base/secure_buffer.h"

namespace velmora {

/// The text of `device_admin_pin` or `device_user_pin` (8 decimal digits).
/// SETTING_E_MISSING when unset or empty, SETTING_E_MALFORMED when not of its form.
result_code device_pin_setting(setting which, secure_string& pin);

/// The 65-byte uncompressed SM2 point of `unblock_public_key`. Codes as
/// device_pin_setting (a point off the curve is malformed).
result_code unblock_key_setting(secure_bytes& point);

}  // namespace velmora
