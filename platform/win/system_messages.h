// The system's own messages, as FormatMessageW with FORMAT_MESSAGE_FROM_SYSTEM
// finds them: code 0 and the Win32, HRESULT and CryptoAPI codes the system returns or
// passes through, with the texts Windows shows in English (1033) and in Chinese
// (2052). Each text ends in CR LF, as in a compiled message table.
#pragma once

#include "resources/message_table.h"

namespace velmora::win {

extern const velmora::message_table system_message_table;

}  // namespace velmora::win
