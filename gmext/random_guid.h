// New random GUIDs, for the names of new key containers (the USB keys' and the
// service providers'): version 4 from the crypto library's generator, whose errors
// are handled here like every other call into it.
#pragma once

#include "base/codecs.h"

namespace velmora::gmext {

/// 16 random bytes with the version (4) and variant (10xx) bits of RFC 4122 set, in
/// text order (guid_text writes them). False when the generator fails; its error
/// queue is then logged and cleared, and `out` is untouched.
bool new_random_guid(guid_bytes& out);

}  // namespace velmora::gmext
