// PIN operations of an application: verification with retry counting and locking,
// change, unblock by the administrator PIN, PIN information and clearing the login.
// PINs are kept as salted PBKDF2 hashes; a wrong PIN lowers the remaining retries and
// at zero the PIN is locked (SAR_PIN_LOCKED) until an unblock or a new application.
#pragma once

#include <cstddef>

#include "tools/softkey/token.h"

namespace softkey::pin_manager {

inline constexpr size_t k_min_pin = 6;
inline constexpr size_t k_max_pin = 16;

// Sets a fresh PIN (new salt); SAR_PIN_LEN_RANGE for a PIN outside 6 to 16 bytes.
sar set_pin(pin_record& pin, const char* text, uint32_t retries);
// True when the text is the PIN.
bool pin_matches(const pin_record& pin, const char* text);

// verify_pin, change_pin and unblock_pin count each attempt on the key before they
// compare the PIN; an attempt whose count cannot be saved answers the store's code
// (SAR_WRITEFILEERR) with `retries` unchanged, and the PIN is not compared.
sar verify_pin(token& t, void* app, uint32_t type, const char* pin, uint32_t& retries);
sar change_pin(token& t, void* app, uint32_t type, const char* old_pin, const char* new_pin,
               uint32_t& retries);
sar get_pin_info(token& t, void* app, uint32_t type, uint32_t& max_retries, uint32_t& remaining,
                 bool& is_default);
sar unblock_pin(token& t, void* app, const char* admin_pin, const char* new_user_pin,
                uint32_t& retries);
sar clear_secure_state(token& t, void* app);

}  // namespace softkey::pin_manager
