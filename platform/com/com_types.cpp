// Text forms of GUIDs as the registry writes them.
#include "platform/com/com_types.h"

#include <cstdio>

namespace velmora::com {

std::optional<GUID> guid_from_text(std::u16string_view text) {
    // {8-4-4-4-12}
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return std::nullopt;
    char narrow[37] = {};
    for (size_t i = 0; i < 36; ++i) {
        char16_t c = text[i + 1];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (c != u'-') return std::nullopt;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') ||
                     (c >= u'A' && c <= u'F'))) {
            return std::nullopt;
        }
        narrow[i] = static_cast<char>(c);
    }
    return guid(narrow);
}

std::string guid_text_utf8(REFGUID g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::u16string guid_text(REFGUID g) {
    std::string t = guid_text_utf8(g);
    return std::u16string(t.begin(), t.end());
}

}  // namespace velmora::com
