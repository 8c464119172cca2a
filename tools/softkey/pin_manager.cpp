// PINs of the software key's applications.
#include "tools/softkey/pin_manager.h"

#include <openssl/crypto.h>

#include <cstring>

#include "tools/softkey/crypto_backend.h"

namespace softkey::pin_manager {
namespace {

bool valid_type(uint32_t type) { return type == ADMIN_TYPE || type == USER_TYPE; }

login_state login_of(uint32_t type) {
    return type == ADMIN_TYPE ? login_state::admin : login_state::user;
}

// Checks a PIN against its record. The attempt is counted before the PIN is compared:
// the lowered counter is saved first, so that neither a full disk nor a process killed
// between the comparison and the save lets an attempt go uncounted. An attempt whose
// count cannot be saved is refused with the store's code, the PIN not compared. A right
// PIN then restores the counter; a wrong one answers SAR_PIN_INCORRECT, or
// SAR_PIN_LOCKED when no retry is left. `retries` is the count as stored.
sar check_pin(token& t, device_record& rec, pin_record& pin, const char* text, uint32_t& retries) {
    retries = pin.remaining;
    if (pin.locked()) return SAR_PIN_LOCKED;
    --pin.remaining;
    if (sar rc = t.save(rec)) return rc;
    retries = pin.remaining;
    if (!pin_matches(pin, text)) return pin.locked() ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
    pin.remaining = pin.max_retries;
    // A restore that cannot be saved: the lowered count stands, and the PIN is not
    // taken as verified.
    if (sar rc = t.save(rec)) return rc;
    retries = pin.remaining;
    return SAR_OK;
}

}  // namespace

sar set_pin(pin_record& pin, const char* text, uint32_t retries) {
    if (!text) return SAR_INVALIDPARAMERR;
    size_t len = std::strlen(text);
    if (len < k_min_pin || len > k_max_pin) return SAR_PIN_LEN_RANGE;
    pin_record fresh;
    fresh.salt.resize(16);
    if (sar rc = crypto::random_bytes(fresh.salt.size(), fresh.salt.data())) return rc;
    if (sar rc = crypto::pin_hash(text, len, fresh.salt, fresh.hash)) return rc;
    fresh.max_retries = retries;
    fresh.remaining = retries;
    fresh.is_default = pin.hash.empty();
    pin = std::move(fresh);
    return SAR_OK;
}

bool pin_matches(const pin_record& pin, const char* text) {
    if (!text) return false;
    bytes hash;
    if (crypto::pin_hash(text, std::strlen(text), pin.salt, hash) != SAR_OK) return false;
    return hash.size() == pin.hash.size() &&
           CRYPTO_memcmp(hash.data(), pin.hash.data(), hash.size()) == 0;
}

sar verify_pin(token& t, void* app, uint32_t type, const char* pin, uint32_t& retries) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    if (!valid_type(type)) return SAR_USER_TYPE_INVALID;
    sar rc = check_pin(t, rec, ar->pin(type), pin, retries);
    if (rc == SAR_OK) {
        a->login = login_of(type);
    } else if (a->login == login_of(type)) {
        a->login = login_state::none;
    }
    return rc;
}

sar change_pin(token& t, void* app, uint32_t type, const char* old_pin, const char* new_pin,
               uint32_t& retries) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    if (!valid_type(type)) return SAR_USER_TYPE_INVALID;
    if (!new_pin) return SAR_INVALIDPARAMERR;
    size_t len = std::strlen(new_pin);
    if (len < k_min_pin || len > k_max_pin) return SAR_PIN_LEN_RANGE;
    pin_record& pin = ar->pin(type);
    if (sar rc = check_pin(t, rec, pin, old_pin, retries)) return rc;
    uint32_t max = pin.max_retries;
    if (sar rc = set_pin(pin, new_pin, max)) return rc;
    pin.is_default = false;
    retries = pin.remaining;
    return t.save(rec);
}

sar get_pin_info(token& t, void* app, uint32_t type, uint32_t& max_retries, uint32_t& remaining,
                 bool& is_default) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    if (!valid_type(type)) return SAR_USER_TYPE_INVALID;
    const pin_record& pin = ar->pin(type);
    max_retries = pin.max_retries;
    remaining = pin.remaining;
    is_default = pin.is_default;
    return SAR_OK;
}

sar unblock_pin(token& t, void* app, const char* admin_pin, const char* new_user_pin,
                uint32_t& retries) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    if (!new_user_pin) return SAR_INVALIDPARAMERR;
    size_t len = std::strlen(new_user_pin);
    if (len < k_min_pin || len > k_max_pin) return SAR_PIN_LEN_RANGE;
    if (sar rc = check_pin(t, rec, ar->admin, admin_pin, retries)) return rc;
    uint32_t max = ar->user.max_retries;
    if (sar rc = set_pin(ar->user, new_user_pin, max)) return rc;
    ar->user.is_default = false;
    return t.save(rec);
}

sar clear_secure_state(token& t, void* app) {
    handle_entry *a = nullptr, *d = nullptr;
    device_record rec;
    app_record* ar = nullptr;
    if (sar rc = t.resolve_app(app, a, d, rec, ar)) return rc;
    a->login = login_state::none;
    return SAR_OK;
}

}  // namespace softkey::pin_manager
