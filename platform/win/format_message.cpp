// FormatMessageW: the module registry, language resolution and the search through
// the module's table and the system's, with the error codes Windows reports.

#include "platform/win/format_message.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/win/last_error.h"
#include "platform/win/local_memory.h"
#include "platform/win/system_messages.h"
#include "base/winerror.h"

namespace {

// Module handle -> its message table. Registered at start, read by every worker;
// never destroyed, since workers may still look up texts while the process ends.
struct module_registry {
    std::shared_mutex lock;
    std::map<HMODULE, const velmora::message_table*> tables;
};

module_registry& registry() {
    static module_registry* r = new module_registry;
    return *r;
}

constexpr LANGID k_default_language = 2052;

LANGID language_from_environment() {
    const char* v = std::getenv("VELMORA_LANG");
    if (!v || !*v) return k_default_language;
    char* end = nullptr;
    unsigned long id = std::strtoul(v, &end, 0);  // decimal, or 0x-hexadecimal
    if (*end != '\0' || id == 0 || id > 0xFFFF) return k_default_language;
    return static_cast<LANGID>(id);
}

enum class search_result { found, no_id, no_language };

// Text of `id` in exactly `language`, telling an absent id from an absent language.
search_result find_in_table(const velmora::message_table& table, DWORD id, LANGID language,
                            const char16_t*& text) {
    bool id_seen = false;
    for (std::size_t i = 0; i < table.count; ++i) {
        const auto& e = table.entries[i];
        if (e.id != id) continue;
        id_seen = true;
        if (e.language == language) {
            text = e.text;
            return search_result::found;
        }
    }
    return id_seen ? search_result::no_language : search_result::no_id;
}

// A specific language finds only itself; LANG_NEUTRAL walks Windows' fallback list
// (neutral, the user's language, the system's, US English).
search_result find_text(const velmora::message_table& table, DWORD id, DWORD language_id,
                        const char16_t*& text) {
    if (language_id != 0) return find_in_table(table, id, static_cast<LANGID>(language_id), text);
    const LANGID order[] = {0, GetUserDefaultLangID(), GetSystemDefaultLangID(),
                            MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)};
    search_result worst = search_result::no_id;
    for (LANGID lang : order) {
        search_result r = find_in_table(table, id, lang, text);
        if (r == search_result::found) return r;
        if (r == search_result::no_language) worst = r;
    }
    return worst;
}

LANGID resolve_language(DWORD language_id) {
    if (language_id == LANG_USER_DEFAULT) return GetUserDefaultLangID();
    if (language_id == LANG_SYSTEM_DEFAULT) return GetSystemDefaultLangID();
    return static_cast<LANGID>(language_id);
}

// The escapes of a message text when inserts are not ignored. Inserts need an
// argument list, which this layer does not take.
bool apply_escapes(const std::u16string& in, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char16_t c = in[i];
        if (c != u'%' || i + 1 == in.size()) {
            out += c;
            continue;
        }
        char16_t e = in[++i];
        switch (e) {
            case u'0':
                return true;  // end of the text, no line break after it
            case u'n':
                out += u"\r\n";
                break;
            case u'r':
                out += u'\r';
                break;
            case u't':
                out += u'\t';
                break;
            case u'%':
            case u' ':
            case u'.':
            case u'!':
                out += e;
                break;
            default:
                if (e >= u'1' && e <= u'9') return false;
                out += e;
        }
    }
    return true;
}

DWORD fail(DWORD code) {
    SetLastError(code);
    return 0;
}

}  // namespace

LANGID GetUserDefaultLangID() { return language_from_environment(); }

LANGID GetSystemDefaultLangID() { return language_from_environment(); }

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                     LPWSTR buffer, DWORD size, va_list* /*arguments*/) {
    const bool allocate = (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
    if (allocate && buffer) *reinterpret_cast<LPWSTR*>(buffer) = nullptr;
    if (!buffer) return fail(ERROR_INVALID_PARAMETER);
    if (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_MAX_WIDTH_MASK))
        return fail(ERROR_INVALID_PARAMETER);
    const bool from_module = (flags & FORMAT_MESSAGE_FROM_HMODULE) != 0;
    const bool from_system = (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0;
    if (!from_module && !from_system) return fail(ERROR_INVALID_PARAMETER);

    const DWORD language = language_id == 0 ? 0 : resolve_language(language_id);
    const char16_t* text = nullptr;
    search_result result = search_result::no_id;

    // The module's table first.
    if (from_module) {
        const velmora::message_table* table = velmora::win::peek_module_message_table(
            static_cast<HMODULE>(const_cast<void*>(source)));
        if (table) result = find_text(*table, message_id, language, text);
    }
    // Then the system's; a Win32 code in HRESULT form has the Win32 code's text.
    if (result != search_result::found && from_system) {
        DWORD system_id =
            (message_id & 0xFFFF0000u) == 0x80070000u ? (message_id & 0xFFFFu) : message_id;
        search_result r = find_text(velmora::win::system_message_table, system_id, language, text);
        if (r == search_result::found || result == search_result::no_id) result = r;
    }
    if (result == search_result::no_id) return fail(ERROR_MR_MID_NOT_FOUND);
    if (result == search_result::no_language) return fail(ERROR_RESOURCE_LANG_NOT_FOUND);

    std::u16string message(text);
    if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS)) {
        std::u16string expanded;
        if (!apply_escapes(message, expanded)) return fail(ERROR_INVALID_PARAMETER);
        message.swap(expanded);
    }
    const std::size_t length = message.size();
    if (length >= 0xFFFFFFFFu) return fail(ERROR_NOT_ENOUGH_MEMORY);

    if (allocate) {
        std::size_t chars = std::max<std::size_t>(size, length + 1);
        auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, chars * sizeof(WCHAR)));
        if (!out) return fail(ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(out, message.data(), length * sizeof(WCHAR));
        out[length] = u'\0';
        *reinterpret_cast<LPWSTR*>(buffer) = out;
        return static_cast<DWORD>(length);
    }
    if (length + 1 > size) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, message.data(), length * sizeof(WCHAR));
    buffer[length] = u'\0';
    return static_cast<DWORD>(length);
}

namespace velmora::win {

void set_module_message_table(HMODULE module, const velmora::message_table* table) {
    module_registry& r = registry();
    std::unique_lock guard(r.lock);
    if (table)
        r.tables[module] = table;
    else
        r.tables.erase(module);
}

const velmora::message_table* peek_module_message_table(HMODULE module) {
    module_registry& r = registry();
    std::shared_lock guard(r.lock);
    auto it = r.tables.find(module);
    return it == r.tables.end() ? nullptr : it->second;
}

}  // namespace velmora::win
