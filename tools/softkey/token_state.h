// The persistent state of one software USB key: the device record with its
// applications, PINs, files and containers. This is what the store writes to disk
// (one file per device) and what every operation loads, changes and saves again,
// so several processes using the same key see one state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/codecs.h"
#include "gmext/ossl_ptr.h"
#include "base/secure_buffer.h"

namespace softkey {

using bytes = std::vector<uint8_t>;
// PINs, key bytes and session keys: wiped when released.
using velmora::secure_bytes;
using velmora::gmext::ossl_ptr;

// A PIN as the key keeps it: never the PIN itself, only a salted PBKDF2 hash.
struct pin_record {
    bytes salt;
    bytes hash;
    uint32_t max_retries = 0;
    uint32_t remaining = 0;
    bool is_default = true;

    bool locked() const { return remaining == 0; }
};

struct file_record {
    std::string name;
    uint32_t read_rights = 0xFF;
    uint32_t write_rights = 0xFF;
    bytes data;
};

// One key pair slot of a container: the key as DER PKCS#8 and its certificate.
struct key_slot {
    secure_bytes key;
    bytes cert;
};

struct container_record {
    std::string name;
    uint32_t type = 0;  // 0 empty, 1 RSA, 2 ECC
    key_slot sign;
    key_slot enc;

    key_slot& slot(bool sign_slot) { return sign_slot ? sign : enc; }
};

struct app_record {
    std::string name;
    pin_record admin;
    pin_record user;
    uint32_t create_file_rights = 0xFF;
    std::vector<file_record> files;
    std::vector<container_record> containers;

    pin_record& pin(uint32_t type) { return type == 0 ? admin : user; }
    file_record* find_file(const std::string& n);
    container_record* find_container(const std::string& n);
};

struct device_record {
    std::string name;
    std::string serial;
    std::string label;  // bytes as set, at most 32
    std::string manufacturer;
    std::string issuer;
    bytes auth_key;  // 16 bytes
    uint32_t auth_max = 10;
    uint32_t auth_remaining = 10;
    bool require_dev_auth = true;
    bool present = true;
    uint32_t generation = 1;  // raised at every insertion: old handles are stale
    uint32_t total_space = 64 * 1024;
    std::vector<app_record> apps;

    app_record* find_app(const std::string& n);
    // Bytes taken by files, keys and certificates.
    uint32_t used_space() const;
};

// The record as the text stored on disk (JSON, binary fields in hex).
std::string encode_device(const device_record& dev);
// Parses a stored record; false when the text is not a complete record.
bool decode_device(std::string_view text, device_record& dev);

// The key's on-disk and journal form of bytes: lower-case hex (base/codecs).
inline std::string to_hex(const uint8_t* p, size_t n) {
    return velmora::hex_encode_lower(std::string_view(reinterpret_cast<const char*>(p), n));
}
inline std::string to_hex(const std::string& s) { return velmora::hex_encode_lower(s); }
// False when the text is not even-length hexadecimal.
inline bool from_hex(const std::string& hex, bytes& out) {
    std::string decoded;
    if (!velmora::hex_decode_strict(hex, decoded)) return false;
    out.assign(decoded.begin(), decoded.end());
    return true;
}

}  // namespace softkey
