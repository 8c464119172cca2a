// SM4 in ECB mode with PKCS#7 padding, in software: the cipher of the PIN-unblock
// response code.
#pragma once

#include <string>
#include <string_view>

#include "base/result_code.h"
#include "gmext/bytes.h"

namespace velmora {

// Encrypts `input` under the 16-byte `key`; `output` receives the whole ciphertext:
// the input length rounded up to the next multiple of 16, plus 16 when it already is
// one (16 bytes give 32). SAR_INVALIDPARAMERR for a key of another length; SAR_FAIL
// when any step of the cipher fails (no partial output is returned).
result_code sm4_ecb_encrypt(gmext::byte_view key, std::string_view input, std::string& output);

}  // namespace velmora
