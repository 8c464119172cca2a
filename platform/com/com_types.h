// Base COM types under the SDK's names and values: HRESULT codes (as unsigned
// values, like the codes of winerror.h they join), GUIDs (with
// their registry text form in UTF-16), LCIDs, VARIANT_BOOL and the dispatch
// identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/codecs.h"
#include "platform/win/win_types.h"
#include "base/winerror.h"

using SCODE = int32_t;
using LCID = uint32_t;
using DISPID = int32_t;
using MEMBERID = DISPID;
using VARIANT_BOOL = int16_t;
using USHORT = uint16_t;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr uint32_t S_FALSE = 1;
inline constexpr uint32_t E_NOINTERFACE = 0x80004002u;
inline constexpr uint32_t E_ABORT = 0x80004004u;
inline constexpr uint32_t E_UNEXPECTED = 0x8000FFFFu;
inline constexpr uint32_t CLASS_E_NOAGGREGATION = 0x80040110u;
inline constexpr uint32_t CLASS_E_CLASSNOTAVAILABLE = 0x80040111u;
inline constexpr uint32_t OLE_E_NOCONNECTION = 0x80040004u;
inline constexpr uint32_t OLE_E_ADVISENOTSUPPORTED = 0x80040003u;
inline constexpr uint32_t OLE_S_USEREG = 0x00040000u;
inline constexpr uint32_t DV_E_FORMATETC = 0x80040064u;
inline constexpr uint32_t DISP_E_UNKNOWNINTERFACE = 0x80020001u;
inline constexpr uint32_t DISP_E_MEMBERNOTFOUND = 0x80020003u;
inline constexpr uint32_t DISP_E_PARAMNOTFOUND = 0x80020004u;
inline constexpr uint32_t DISP_E_TYPEMISMATCH = 0x80020005u;
inline constexpr uint32_t DISP_E_UNKNOWNNAME = 0x80020006u;
inline constexpr uint32_t DISP_E_NONAMEDARGS = 0x80020007u;
inline constexpr uint32_t DISP_E_BADVARTYPE = 0x80020008u;
inline constexpr uint32_t DISP_E_EXCEPTION = 0x80020009u;
inline constexpr uint32_t DISP_E_OVERFLOW = 0x8002000Au;
inline constexpr uint32_t DISP_E_BADINDEX = 0x8002000Bu;
inline constexpr uint32_t DISP_E_PARAMNOTOPTIONAL = 0x8002000Fu;
inline constexpr uint32_t DISP_E_BADPARAMCOUNT = 0x8002000Eu;
inline constexpr uint32_t TYPE_E_ELEMENTNOTFOUND = 0x8002802Bu;
inline constexpr uint32_t TYPE_E_LIBNOTREGISTERED = 0x8002801Du;
inline constexpr uint32_t TYPE_E_CANTLOADLIBRARY = 0x80029C4Au;
inline constexpr uint32_t TYPE_E_REGISTRYACCESS = 0x8002801Cu;
inline constexpr uint32_t CO_E_NOTINITIALIZED = 0x800401F0u;

inline constexpr DISPID DISPID_UNKNOWN = -1;

// Locales: LOCALE_SYSTEM_DEFAULT and LOCALE_USER_DEFAULT resolve to the language
// of the user (VELMORA_LANG), which is also the system's on this platform.
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool InlineIsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;

namespace velmora::com {

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits of either case, braces
// required); nothing on any other text.
std::optional<GUID> guid_from_text(std::u16string_view text);
constexpr GUID guid(const char* t);

// The registry form "{6B2E0C41-93A7-4F5D-B218-7C0D4E9A5F13}", upper-case hex.
std::u16string guid_text(REFGUID g);
std::string guid_text_utf8(REFGUID g);

namespace detail {
constexpr uint32_t hexval(char c) {
    return velmora::hex_digit_value(c) >= 0 ? uint32_t(velmora::hex_digit_value(c))
                                            : throw "bad hex digit";
}
constexpr uint32_t hexn(const char* t, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 4) | hexval(t[i]);
    return v;
}
}  // namespace detail

// A GUID from its text form without braces, at compile time:
// guid("6B2E0C41-93A7-4F5D-B218-7C0D4E9A5F13").
constexpr GUID guid(const char* t) {
    GUID g{};
    g.Data1 = detail::hexn(t, 8);
    g.Data2 = static_cast<uint16_t>(detail::hexn(t + 9, 4));
    g.Data3 = static_cast<uint16_t>(detail::hexn(t + 14, 4));
    g.Data4[0] = static_cast<uint8_t>(detail::hexn(t + 19, 2));
    g.Data4[1] = static_cast<uint8_t>(detail::hexn(t + 21, 2));
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<uint8_t>(detail::hexn(t + 24 + 2 * i, 2));
    return g;
}

}  // namespace velmora::com
