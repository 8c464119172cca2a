// VARIANT lifetime and the coercions dispatch applies to arguments.
#include "platform/com/variant.h"

#include "base/ascii_case.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Without VT_BYREF the type must equal one of the listed values exactly, so any extra flag bit
// fails, and VT_VARIANT is accepted only as a reference base. With VT_BYREF only the bits under
// VT_TYPEMASK are checked. A false here makes VariantClear, VariantCopy and VariantChangeType
// return DISP_E_BADVARTYPE before touching anything.
bool known_type(VARTYPE vt) {
    if (vt & VT_BYREF) {
        VARTYPE base = vt & VT_TYPEMASK;
        return base == VT_BSTR || base == VT_BOOL || base == VT_VARIANT || base == VT_I4;
    }
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R8:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_UNKNOWN:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_HRESULT:
            return true;
        default:
            return false;
    }
}

// The variant a reference designates (one level, as the platform follows it).
const VARIANT* follow(const VARIANT* v, VARIANT& scratch) {
    // A reference to a VARIANT yields the pointee itself, one level only: a reference to a
    // reference reaches the conversions with VT_BYREF still set, matches none of them and gives
    // DISP_E_TYPEMISMATCH. For BSTR, bool and I4 the value is copied into `scratch`, which only
    // borrows the BSTR and must not be cleared.
    if (!(v->vt & VT_BYREF)) return v;
    VARTYPE base = v->vt & VT_TYPEMASK;
    if (base == VT_VARIANT) return v->pvarVal;
    VariantInit(&scratch);
    scratch.vt = base;
    if (base == VT_BSTR)
        scratch.bstrVal = *v->pbstrVal;
    else if (base == VT_BOOL)
        scratch.boolVal = *v->pboolVal;
    else if (base == VT_I4)
        scratch.lVal = *v->plVal;
    return &scratch;
}

// VT_BOOL counts as an integer, so converted to VT_I4 it gives its stored value. Unsigned values
// fit in long long without wrapping: a VT_UI4 of 3000000000 stays positive and is then rejected as
// DISP_E_OVERFLOW.
bool as_integer(const VARIANT& v, long long& out) {
    switch (v.vt) {
        case VT_I2:
            out = v.iVal;
            return true;
        case VT_I4:
        case VT_INT:
        case VT_HRESULT:
            out = v.lVal;
            return true;
        case VT_UI4:
        case VT_UINT:
            out = v.ulVal;
            return true;
        case VT_BOOL:
            out = v.boolVal;
            return true;
        default:
            return false;
    }
}

// Each char becomes one char16_t, which holds because the inputs here are number texts from
// to_string and snprintf.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Decimal text of a BSTR (ASCII digits, optional sign, surrounding spaces).
bool parse_number(std::u16string_view text, double& out) {
    // Any unit above 0x7F rejects the text. Only spaces are trimmed, not tabs; a leading '+' is
    // stepped over, and from_chars must consume all the rest: " +42 " gives 42, "42abc" fails.
    std::string narrow;
    for (char16_t c : text) {
        if (c > 0x7F) return false;
        narrow += static_cast<char>(c);
    }
    size_t b = narrow.find_first_not_of(' '), e = narrow.find_last_not_of(' ');
    if (b == std::string::npos) return false;
    narrow = narrow.substr(b, e - b + 1);
    const char* first = narrow.c_str();
    if (*first == '+') ++first;
    const char* last = narrow.c_str() + narrow.size();
    auto [p, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && p == last;
}

}  // namespace

// memset clears the union as well, so the pointer members of a fresh variant read as null; a null
// `v` is ignored.
void VariantInit(VARIANT* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (!known_type(v->vt)) return DISP_E_BADVARTYPE;
    if (v->vt == VT_BSTR)
        SysFreeString(v->bstrVal);
    else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal)
        v->punkVal->Release();
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source) {
    if (!dest || !source) return E_INVALIDARG;
    if (!known_type(source->vt)) return DISP_E_BADVARTYPE;
    if (dest == source) return S_OK;
    // The copy is finished before `dest` is cleared, so a failed allocation leaves `dest` as it
    // was; by-reference variants are copied as the same pointers.
    VARIANT copy = *source;
    if (source->vt == VT_BSTR && source->bstrVal) {
        copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal) {
        source->punkVal->AddRef();
    }
    // `dest` must already hold a valid variant, at least VariantInit'd. If its type is unknown,
    // the duplicated BSTR or added reference is released again and `dest` keeps its value.
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *dest = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* source, USHORT flags, VARTYPE vt) {
    if (!dest || !source) return E_INVALIDARG;
    if (!known_type(source->vt)) return DISP_E_BADVARTYPE;
    VARIANT scratch;
    const VARIANT& s = *follow(source, scratch);
    // The conversion is built here and `dest` is written only on success, so every error returns
    // with `dest` unchanged; since the source is fully read or duplicated first, `dest` may be
    // `source`.
    VARIANT result;
    VariantInit(&result);
    result.vt = vt;
    long long n = 0;
    if (vt == VT_BSTR) {
        std::u16string text;
        // Empty leaves `text` empty, so an allocated zero-length BSTR results rather than a null
        // one.
        if (s.vt == VT_EMPTY) {
        } else if (s.vt == VT_BSTR) {
            result.bstrVal = SysAllocStringLen(s.bstrVal, SysStringLen(s.bstrVal));
            if (!result.bstrVal) return E_OUTOFMEMORY;
            VariantClear(dest);
            *dest = result;
            return S_OK;
        } else if (s.vt == VT_BOOL) {
            text = (flags & VARIANT_ALPHABOOL) ? (s.boolVal ? u"True" : u"False")
                                               : (s.boolVal ? u"-1" : u"0");
        } else if (as_integer(s, n)) {
            text = widen(std::to_string(n));
        } else if (s.vt == VT_R8) {
            char buf[64];
            // Fifteen significant digits: 0.1 gives "0.1", 1e20 gives "1e+20", and 0.1 + 0.2 gives
            // "0.3", so values needing more digits do not round-trip.
            std::snprintf(buf, sizeof buf, "%.15g", s.dblVal);
            text = widen(buf);
        } else {
            return DISP_E_TYPEMISMATCH;
        }
        result.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!result.bstrVal) return E_OUTOFMEMORY;
    } else if (vt == VT_BOOL) {
        double d = 0;
        if (s.vt == VT_EMPTY)
            result.boolVal = VARIANT_FALSE;
        else if (as_integer(s, n))
            result.boolVal = n ? VARIANT_TRUE : VARIANT_FALSE;
        else if (s.vt == VT_R8)
            result.boolVal = s.dblVal != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        else if (s.vt == VT_BSTR) {
            // A null BSTR is read through an empty literal so the view never starts at null. The
            // words must match the whole text untrimmed, while numbers allow spaces: " true"
            // fails, " 0 " is false, "2.5" is true.
            std::u16string_view text(s.bstrVal ? s.bstrVal : u"", SysStringLen(s.bstrVal));
            if (velmora::ascii_iequals(text, u"true"))
                result.boolVal = VARIANT_TRUE;
            else if (velmora::ascii_iequals(text, u"false"))
                result.boolVal = VARIANT_FALSE;
            else if (parse_number(text, d))
                result.boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            else
                return DISP_E_TYPEMISMATCH;
        } else {
            return DISP_E_TYPEMISMATCH;
        }
    } else if (vt == VT_I4) {
        double d = 0;
        if (s.vt == VT_EMPTY)
            result.lVal = 0;
        else if (as_integer(s, n)) {
            if (n < std::numeric_limits<LONG>::min() || n > std::numeric_limits<LONG>::max())
                return DISP_E_OVERFLOW;
            result.lVal = static_cast<LONG>(n);
        } else if (s.vt == VT_R8 ||
                   (s.vt == VT_BSTR &&
                    parse_number({s.bstrVal ? s.bstrVal : u"", SysStringLen(s.bstrVal)}, d))) {
            if (s.vt == VT_R8) d = s.dblVal;
            // Rounded in the current rounding mode, to nearest even by default: 2.5 gives 2, 3.5
            // gives 4. The range is tested after rounding, so 2147483647.5 overflows; NaN fails
            // both comparisons and also reports DISP_E_OVERFLOW.
            d = std::nearbyint(d);
            if (!(d >= std::numeric_limits<LONG>::min() && d <= std::numeric_limits<LONG>::max()))
                return DISP_E_OVERFLOW;
            result.lVal = static_cast<LONG>(d);
        } else {
            return DISP_E_TYPEMISMATCH;
        }
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    // The old contents of `dest` are freed only now, once `result` owns everything it needs.
    VariantClear(dest);
    *dest = result;
    return S_OK;
}
