// The device settings through the installation settings module (read from the
// environment once per process, validated, never logged).
#include "skf/device_settings.h"

#include <string>

namespace velmora {

result_code device_pin_setting(setting which, secure_string& pin) {
    if (which != setting::device_admin_pin && which != setting::device_user_pin)
        return SETTING_E_MALFORMED;
    std::string error;
    return installation_settings::current().get(which, pin, error);
}

result_code unblock_key_setting(secure_bytes& point) {
    std::string error;
    return installation_settings::current().get_bytes(setting::unblock_public_key, point, error);
}

}  // namespace velmora
