// IUnknown and IClassFactory with the platform's IIDs and method order. Interfaces
// are abstract classes whose virtual functions come in the platform's slot order;
// objects are released through Release, never deleted through an interface.
#pragma once

#include <atomic>

#include "platform/com/com_types.h"

inline constexpr IID IID_IUnknown = velmora::com::guid("00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory = velmora::com::guid("00000001-0000-0000-C000-000000000046");

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    // A new object asked for `iid`. With an outer unknown the object is aggregated,
    // and only IID_IUnknown may be asked for (CLASS_E_NOAGGREGATION otherwise).
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    // Keeps the server loaded while locked (counted in the module's lock count).
    virtual HRESULT LockServer(BOOL lock) = 0;

  protected:
    ~IClassFactory() = default;
};

namespace velmora::com {

// The IUnknown part of a heap object that offers one interface `Interface` (reached
// through its base `Base`) besides IUnknown: born with one reference, deleted as
// `Derived` when the last goes.
template <typename Derived, typename Base, typename Interface, const IID& Iid>
class single_interface_object : public Base {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == Iid) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG r = --refs_;
        if (r == 0) delete static_cast<Derived*>(this);
        return r;
    }

  protected:
    // Deleted as `Derived` by Release only.
    ~single_interface_object() = default;

  private:
    std::atomic<ULONG> refs_{1};
};

// Owner of one interface reference, released when the owner goes.
template <typename T>
class com_ptr {
  public:
    com_ptr() = default;
    // Takes over a reference the caller already holds.
    explicit com_ptr(T* p) : p_(p) {}
    com_ptr(const com_ptr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    com_ptr& operator=(const com_ptr& o) {
        if (o.p_) o.p_->AddRef();
        reset(o.p_);
        return *this;
    }
    com_ptr(com_ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    com_ptr& operator=(com_ptr&& o) noexcept {
        if (this != &o) {
            reset(o.p_);
            o.p_ = nullptr;
        }
        return *this;
    }
    ~com_ptr() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For a call that hands out a new reference.
    T** out() {
        reset();
        return &p_;
    }
    void** out_void() { return reinterpret_cast<void**>(out()); }
    T* detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T* p = nullptr) {
        T* old = p_;
        p_ = p;
        if (old) old->Release();
    }

  private:
    T* p_ = nullptr;
};

}  // namespace velmora::com
