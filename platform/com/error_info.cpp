// The thread's error object: one reference per thread, handed out once.
#include <atomic>

#include "platform/com/dispatch.h"

namespace {

// This holds one reference for the thread, or null. SetErrorInfo replaces it and GetErrorInfo
// moves it out, so no other thread sees it.
thread_local IErrorInfo* current_error = nullptr;

class error_info final : public velmora::com::single_interface_object<error_info, IErrorInfo,
                                                                      IErrorInfo, IID_IErrorInfo> {
  public:
    error_info(REFGUID iid, std::u16string_view source, std::u16string_view description)
        : iid_(iid), source_(source), description_(description) {}

    // A null out pointer gives E_POINTER. Otherwise the comma expression stores the value and
    // yields S_OK.
    HRESULT GetGUID(GUID* guid) override { return guid ? (*guid = iid_, S_OK) : E_POINTER; }
    HRESULT GetSource(BSTR* out) override { return text(source_, out); }
    HRESULT GetDescription(BSTR* out) override { return text(description_, out); }
    // An empty text still allocates a BSTR, so the caller gets a zero-length string and not null.
    HRESULT GetHelpFile(BSTR* out) override { return text(u"", out); }
    HRESULT GetHelpContext(DWORD* out) override { return out ? (*out = 0, S_OK) : E_POINTER; }

  private:
    static HRESULT text(std::u16string_view t, BSTR* out) {
        if (!out) return E_POINTER;
        *out = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    GUID iid_;
    std::u16string source_, description_;
};

}  // namespace

HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info) {
    if (reserved != 0) return E_INVALIDARG;
    // AddRef comes before the old object is released, so setting the object that is already
    // current never drops its last reference in between.
    if (info) info->AddRef();
    IErrorInfo* old = current_error;
    current_error = info;
    if (old) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (reserved != 0) return E_INVALIDARG;
    *info = current_error;
    current_error = nullptr;
    return *info ? S_OK : S_FALSE;
}

namespace velmora::com {

com_ptr<IErrorInfo> make_error_info(REFGUID iid, std::u16string_view source,
                                    std::u16string_view description) {
    return com_ptr<IErrorInfo>(new error_info(iid, source, description));
}

}  // namespace velmora::com
