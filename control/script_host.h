// A test host that plays the browser: it loads Velmora by path, registers it,
// creates controls through the library's class factory and calls their methods by
// name through GetIDsOfNames and Invoke, with BSTR and VARIANT_BOOL arguments, as a
// page's script does. A failing HRESULT of a method comes back as a script
// exception carrying its code. Header-only: only the tests use it.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "control/dll_exports.h"
#include "control/quillbox_interface.h"
#include "platform/com/dispatch.h"

namespace velmora::control::testing {

// One argument of a script call.
struct script_arg {
    std::variant<std::u16string, bool, std::nullptr_t> value;
    script_arg(const char16_t* text) : value(std::u16string(text)) {}
    script_arg(std::u16string text) : value(std::move(text)) {}
    script_arg(bool flag) : value(flag) {}
    script_arg(std::nullptr_t) : value(nullptr) {}  // a null BSTR
};

// What a script sees after a call: a value, or an exception with its code.
struct script_result {
    HRESULT invoke_hr = 0;   // what Invoke answered
    bool exception = false;  // DISP_E_EXCEPTION: the script's catch sees `code`
    uint32_t code = 0;       // the method's HRESULT when it threw
    std::u16string description;
    std::optional<std::u16string> text;  // a BSTR result
    std::optional<bool> flag;            // a VARIANT_BOOL result
};

class script_host {
  public:
    explicit script_host(const std::filesystem::path& library) {
        handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        can_unload_ = sym<DllCanUnloadNow_t>("DllCanUnloadNow");
        get_class_object_ = sym<DllGetClassObject_t>("DllGetClassObject");
        register_ = sym<DllRegisterServer_t>("DllRegisterServer");
        unregister_ = sym<DllUnregisterServer_t>("DllUnregisterServer");
        install_ = sym<DllInstall_t>("DllInstall");
    }
    // The library stays loaded: its module state lives as long as the process, as a
    // browser keeps an in-process server until DllCanUnloadNow allows otherwise.
    ~script_host() = default;

    HRESULT DllCanUnloadNow() const { return can_unload_(); }
    HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) const {
        return get_class_object_(clsid, iid, object);
    }
    HRESULT DllRegisterServer() const { return register_(); }
    HRESULT DllUnregisterServer() const { return unregister_(); }
    HRESULT DllInstall(BOOL install, LPCWSTR command_line) const {
        return install_(install, command_line);
    }

    // A new control through the class factory, asked for IDispatch.
    com::com_ptr<IDispatch> create() const {
        com::com_ptr<IClassFactory> factory;
        HRESULT hr = get_class_object_(CLSID_Quillbox, IID_IClassFactory, factory.out_void());
        if (FAILED(hr)) throw std::runtime_error("DllGetClassObject failed");
        com::com_ptr<IDispatch> control;
        hr = factory->CreateInstance(nullptr, IID_IDispatch, control.out_void());
        if (FAILED(hr)) throw std::runtime_error("CreateInstance failed");
        return control;
    }

    // The script call `control.<name>(args...)`.
    static script_result call(IDispatch* control, std::u16string name,
                              std::vector<script_arg> args) {
        script_result r;
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR names[] = {name.data()};
        r.invoke_hr = control->GetIDsOfNames(IID_NULL, names, 1, 0x0409, &id);
        if (FAILED(r.invoke_hr)) return r;
        // Arguments go last first.
        std::vector<VARIANT> v(args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            VARIANT& slot = v[args.size() - 1 - i];
            VariantInit(&slot);
            if (auto* t = std::get_if<std::u16string>(&args[i].value)) {
                slot.vt = VT_BSTR;
                slot.bstrVal = SysAllocStringLen(t->data(), static_cast<UINT>(t->size()));
            } else if (auto* f = std::get_if<bool>(&args[i].value)) {
                slot.vt = VT_BOOL;
                slot.boolVal = *f ? VARIANT_TRUE : VARIANT_FALSE;
            } else {
                slot.vt = VT_BSTR;
                slot.bstrVal = nullptr;
            }
        }
        DISPPARAMS params{v.data(), nullptr, static_cast<UINT>(v.size()), 0};
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO info;
        std::memset(&info, 0, sizeof info);
        UINT arg_err = 0;
        r.invoke_hr = control->Invoke(id, IID_NULL, 0x0409, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                      &params, &result, &info, &arg_err);
        for (auto& slot : v) VariantClear(&slot);
        if (static_cast<uint32_t>(r.invoke_hr) == DISP_E_EXCEPTION) {
            r.exception = true;
            r.code = static_cast<uint32_t>(info.scode);
            if (info.bstrDescription)
                r.description.assign(info.bstrDescription, SysStringLen(info.bstrDescription));
            SysFreeString(info.bstrSource);
            SysFreeString(info.bstrDescription);
            SysFreeString(info.bstrHelpFile);
            return r;
        }
        if (result.vt == VT_BSTR)
            r.text =
                std::u16string(result.bstrVal ? result.bstrVal : u"", SysStringLen(result.bstrVal));
        if (result.vt == VT_BOOL) r.flag = result.boolVal != VARIANT_FALSE;
        VariantClear(&result);
        return r;
    }

  private:
    template <typename F>
    F sym(const char* name) {
        void* p = dlsym(handle_, name);
        if (!p) throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<F>(p);
    }

    void* handle_ = nullptr;
    DllCanUnloadNow_t can_unload_ = nullptr;
    DllGetClassObject_t get_class_object_ = nullptr;
    DllRegisterServer_t register_ = nullptr;
    DllUnregisterServer_t unregister_ = nullptr;
    DllInstall_t install_ = nullptr;
};

}  // namespace velmora::control::testing
