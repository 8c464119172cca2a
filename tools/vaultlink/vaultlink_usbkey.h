// vaultlink's import of an SM2 key file into a USB key.
#pragma once

#include <ostream>
#include <string>

#include "base/result_code.h"
#include "base/secure_buffer.h"

namespace velmora::vaultlink {

// Decrypts the SM2 key file with `password` and puts its key pair and certificate
// into container `container` (a new "{GUID}" name when empty) of the first USB key of
// the module that `provider` maps to, after the user's PIN of its first application.
// RESULT_OK, or the code of what failed (one of vaultlink_import.h).
result_code import_sm2_key_file(const std::string& container, const std::string& provider,
                                const secure_string& password, const secure_bytes& key_file,
                                std::ostream& err);

}  // namespace velmora::vaultlink
