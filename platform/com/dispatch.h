// IDispatch, the type-information interfaces it is driven by, and the thread's
// error object (IErrorInfo, ISupportErrorInfo, SetErrorInfo/GetErrorInfo).
#pragma once

#include "platform/com/variant.h"

inline constexpr IID IID_IDispatch = velmora::com::guid("00020400-0000-0000-C000-000000000046");
inline constexpr IID IID_ITypeInfo = velmora::com::guid("00020401-0000-0000-C000-000000000046");
inline constexpr IID IID_ITypeLib = velmora::com::guid("00020402-0000-0000-C000-000000000046");
inline constexpr IID IID_IErrorInfo = velmora::com::guid("1CF2B120-547D-101B-8E65-08002B2BD119");
inline constexpr IID IID_ISupportErrorInfo =
    velmora::com::guid("DF0B3D60-548F-101B-8E65-08002B2BD119");

// Invoke flags.
inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

struct ITypeInfo;

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excepinfo, UINT* arg_err) = 0;

  protected:
    ~IDispatch() = default;
};

// The part of ITypeInfo that dispatch uses: names to identifiers and the call of a
// member on an object of the described interface.
struct ITypeInfo : IUnknown {
    virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
    virtual HRESULT Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excepinfo, UINT* arg_err) = 0;
    // The GUID the information describes (an interface or a coclass).
    virtual HRESULT GetGuid(GUID* guid) = 0;

  protected:
    ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
    virtual UINT GetTypeInfoCount() = 0;
    virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;

  protected:
    ~ITypeLib() = default;
};

struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* help_file) = 0;
    virtual HRESULT GetHelpContext(DWORD* help_context) = 0;

  protected:
    ~IErrorInfo() = default;
};

struct ISupportErrorInfo : IUnknown {
    // S_OK when the object sets error objects for calls on `iid`, S_FALSE otherwise.
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;

  protected:
    ~ISupportErrorInfo() = default;
};

// Sets (or, with null, clears) the calling thread's error object; the thread keeps
// a reference. `reserved` must be 0.
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);

// Hands the thread's error object to the caller (who releases it) and clears it:
// S_OK, or S_FALSE with null when there is none.
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info);

namespace velmora::com {

// A new error object with the given texts, for callers that report one.
com_ptr<IErrorInfo> make_error_info(REFGUID iid, std::u16string_view source,
                                    std::u16string_view description);

}  // namespace velmora::com
