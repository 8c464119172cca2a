// result_code: the 32-bit outcome of every operation; 0 is success. The system's
// own codes and the SKF codes are generated from resources/result_codes.tsv; the
// platform codes the core returns as fixed answers come from winerror.h.
#pragma once

#include <cstdint>

#include "base/winerror.h"
#include "velmora/result_codes.h"

namespace velmora {

using result_code = uint32_t;

inline constexpr result_code RESULT_OK = 0;

}  // namespace velmora
