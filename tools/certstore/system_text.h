// The system's text of a Win32, HRESULT or CryptoAPI code for certstore's messages:
// what FormatMessageW finds in the system's messages, in the user's language, next
// to the code itself, so that "failed (0x80090019)" reads as what it means.
#pragma once

#include <string>

#include "platform/win/win_types.h"

namespace velmora::certstore {

// "<text> (0x<code>)" in UTF-8, without the text's closing CR LF; "code 0x<code>"
// when the system has no text for it.
std::string system_text(DWORD code);

}  // namespace velmora::certstore
