// The UTF-8 text of a message id of the service's message table, as the error replies
// carry it: the message without its closing CR LF, or "服务器内部错误" when there is no
// text for the id.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

std::string error_text_utf8(uint32_t message_id);

}  // namespace velmora
