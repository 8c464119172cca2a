// BSTR: length-prefixed UTF-16 text, as OLE Automation lays it out. The pointer
// designates the first character; the 32-bit byte length sits just before it and a
// NUL character follows the text. Embedded NULs are part of the text.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/com_types.h"

using BSTR = OLECHAR*;

// A new BSTR holding `text` up to its first NUL; null for a null `text` or when
// memory runs out. Freed with SysFreeString.
BSTR SysAllocString(const OLECHAR* text);

// A new BSTR of `length` characters copied from `text` (embedded NULs kept), or
// left uninitialised (zeroed here) when `text` is null. Null when memory runs out.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);

// Frees a BSTR; null is allowed.
void SysFreeString(BSTR text);

// The number of characters of a BSTR (from its prefix, embedded NULs included); 0
// for null.
UINT SysStringLen(BSTR text);

// The number of bytes of a BSTR; 0 for null.
UINT SysStringByteLen(BSTR text);

namespace velmora::com {

// Owner of one BSTR, freed when the owner goes.
class bstr_ptr {
  public:
    bstr_ptr() = default;
    explicit bstr_ptr(BSTR b) : b_(b) {}
    // A new BSTR of a text (embedded NULs kept).
    explicit bstr_ptr(const char16_t* text) : bstr_ptr(std::u16string_view(text)) {}
    explicit bstr_ptr(std::u16string_view text)
        : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    bstr_ptr(const bstr_ptr&) = delete;
    bstr_ptr& operator=(const bstr_ptr&) = delete;
    bstr_ptr(bstr_ptr&& o) noexcept : b_(o.release()) {}
    bstr_ptr& operator=(bstr_ptr&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~bstr_ptr() { SysFreeString(b_); }

    BSTR get() const { return b_; }
    BSTR* out() {
        reset();
        return &b_;
    }
    BSTR release() {
        BSTR b = b_;
        b_ = nullptr;
        return b;
    }
    void reset(BSTR b = nullptr) {
        if (b != b_) SysFreeString(b_);
        b_ = b;
    }
    // The whole text (embedded NULs included).
    std::u16string_view view() const { return {b_ ? b_ : u"", SysStringLen(b_)}; }

  private:
    BSTR b_ = nullptr;
};

}  // namespace velmora::com
