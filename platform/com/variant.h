// VARIANT and DISPPARAMS for the types the control's callers pass: empty, null,
// integers, doubles, BSTR, VARIANT_BOOL, error (a missing argument), interfaces and
// references to BSTR, VARIANT_BOOL and VARIANT.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IDispatch;

using VARTYPE = uint16_t;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_INT = 22;
inline constexpr VARTYPE VT_UINT = 23;
inline constexpr VARTYPE VT_HRESULT = 25;
inline constexpr VARTYPE VT_BYREF = 0x4000;
inline constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

// VariantChangeType flags.
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1, wReserved2, wReserved3;
    union {
        int16_t iVal;
        LONG lVal;
        ULONG ulVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        BSTR* pbstrVal;
        VARIANT_BOOL* pboolVal;
        VARIANT* pvarVal;
        LONG* plVal;
    };
};
using VARIANTARG = VARIANT;

// Clears to VT_EMPTY without freeing anything.
void VariantInit(VARIANT* v);

// Frees what the variant owns (a BSTR, an interface reference) and sets VT_EMPTY.
// DISP_E_BADVARTYPE for a type this layer does not know.
HRESULT VariantClear(VARIANT* v);

// Deep copy: BSTRs are duplicated, interfaces AddRef'd. `dest` is cleared first.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* source);

// Converts `source` (a reference is followed) to type `vt` into `dest` (which may be
// `source` itself). To VT_BSTR: empty gives "", integers and doubles their decimal
// text, VT_BOOL "-1" or "0" ("True"/"False" with VARIANT_ALPHABOOL). To VT_BOOL:
// empty gives false, numbers are true when not 0, texts "True"/"False" (any case) or a
// number. To VT_I4: integers, booleans, doubles in range and decimal texts.
// DISP_E_TYPEMISMATCH for any other pair (VT_NULL, VT_ERROR, interfaces), and
// DISP_E_OVERFLOW for a number out of range.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* source, USHORT flags, VARTYPE vt);

struct DISPPARAMS {
    VARIANTARG* rgvarg;  // arguments in reverse order: the last one first
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

namespace velmora::com {

// A VARIANT that clears itself.
struct variant_holder {
    VARIANT v;
    variant_holder() { VariantInit(&v); }
    variant_holder(const variant_holder&) = delete;
    variant_holder& operator=(const variant_holder&) = delete;
    ~variant_holder() { VariantClear(&v); }
};

}  // namespace velmora::com
