// Stand-in until the message lookup of the service lands: reads the generated message
// table directly (language 2052, the table's only language).
#include "service/error_text_utf8.h"

#include <boost/locale/encoding_utf.hpp>

#include <string_view>

#include "resources/message_table.h"

namespace velmora {

std::string error_text_utf8(uint32_t message_id) {
    const message_table& table = service_message_table;
    for (size_t i = 0; i < table.count; ++i) {
        const message_entry& e = table.entries[i];
        if (e.id != message_id) continue;
        std::u16string_view text(e.text);
        if (text.size() >= 2 && text.substr(text.size() - 2) == u"\r\n") text.remove_suffix(2);
        return boost::locale::conv::utf_to_utf<char>(text.data(), text.data() + text.size(),
                                                     boost::locale::conv::skip);
    }
    return "服务器内部错误";
}

}  // namespace velmora
