// The module object: lock count, class factory, registration with the locale
// switch the platform's module class makes, and the module file's resources.
#include "control/velmora_module.h"
#include "base/codecs.h"
#include "base/errno_map.h"
#include "base/result_code.h"

#include <dlfcn.h>

#include <cstdio>

#include "control/quillbox.h"
#include "control/registration_scripts.h"
#include "control/velmora_type_library.h"
#include "gmext/gm_init.h"
#include "base/ascii_case.h"
#include "platform/com/text_convert.h"
#include "platform/com/type_library.h"
#include "platform/win/dialog_resources.h"
#include "platform/win/format_message.h"
#include "platform/win/module_path.h"
#include "resources/dialog_scripts.h"
#include "resources/message_table.h"
#include "skf/pin_dialog.h"

namespace velmora::control {

namespace {

// The byte whose address is this module's instance handle.
const char instance_anchor = 0;

std::u16string u16(const std::string& s) { return velmora::utf8_to_utf16(s); }

// The file this code was loaded from: the shared library, or the program that
// links the module in (then the program's path, as GetModuleFileName of the
// instance answers it). The code of the program path's failure otherwise.
result_code own_file(std::filesystem::path& file) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&instance_anchor), &info) && info.dli_fname &&
        *info.dli_fname) {
        std::error_code ec;
        file = std::filesystem::absolute(info.dli_fname, ec);
        if (!ec) return RESULT_OK;
    }
    return win32_from_error(win::program_path(file));
}

// The class factory of the object map's one entry. It lives as long as the module;
// its references do not keep the module loaded, server locks do.
class quillbox_factory final : public IClassFactory {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        return CQuillbox::CreateInstance(outer, iid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            module().Lock();
        else
            module().Unlock();
        return S_OK;
    }
};

quillbox_factory factory;

// Registration runs under the system's default locale, as the platform's module
// class does, and gives the caller's locale back on every path.
class locale_switch {
  public:
    locale_switch() : saved_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    locale_switch(const locale_switch&) = delete;
    locale_switch& operator=(const locale_switch&) = delete;
    ~locale_switch() { SetThreadLocale(saved_); }

  private:
    LCID saved_;
};

std::u16string escape_quotes(const std::u16string& s) {
    std::u16string out;
    for (char16_t c : s) {
        out += c;
        if (c == u'\'') out += u'\'';
    }
    return out;
}

}  // namespace

HINSTANCE module_instance = nullptr;

HINSTANCE own_instance() {
    return reinterpret_cast<HINSTANCE>(const_cast<char*>(&instance_anchor));
}

CVelmoraModule::CVelmoraModule() {
    // std::recursive_mutex cannot fail to initialise. The crypto library's GM/T
    // objects are the other thing the module needs before it can serve; without
    // them the library refuses to load, as with a failed critical section.
    init_failed_ = !gmext::gm_init();
    libid_ = LIBID_VelmoraLib;
    // Without its own path the module cannot say where its type library is: it then
    // refuses to load, as without its objects.
    if (own_file(module_path_) != RESULT_OK) init_failed_ = true;
    // The module file's resources: MESSAGETABLE 1, the PIN dialog and its icon, TYPELIB 1.
    win::set_module_message_table(own_instance(), &control_message_table);
    win::register_module_resources(own_instance(), resources::dialog_script("Velmora"));
    com::register_type_library_resource(module_path_, &velmora_type_library());
    set_pin_dialog_resources({own_instance(), k_control_pin_dialog_id, k_control_pin_icon_id});
}

CVelmoraModule& module() {
    static CVelmoraModule m;
    return m;
}

HRESULT CVelmoraModule::DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_Quillbox) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(iid, object);
}

HRESULT CVelmoraModule::AddCommonRGSReplacements(com::registrar& registrar) const {
    return registrar.AddReplacement(u"APPID", com::guid_text(APPID_Velmora).c_str());
}

HRESULT CVelmoraModule::UpdateRegistryFromScript(
    std::u16string_view script, bool do_register,
    std::initializer_list<std::pair<const char16_t*, std::u16string>> extra) {
    com::registrar registrar;
    registrar.set_per_user(per_user_);
    std::u16string path = u16(module_path_.string());
    // MODULE goes inside quoted texts, so its quotes are doubled; MODULE_RAW is the path.
    HRESULT hr = registrar.AddReplacement(u"Module", escape_quotes(path).c_str());
    if (SUCCEEDED(hr)) hr = registrar.AddReplacement(u"Module_Raw", path.c_str());
    if (SUCCEEDED(hr)) hr = AddCommonRGSReplacements(registrar);
    for (const auto& [name, value] : extra)
        if (SUCCEEDED(hr)) hr = registrar.AddReplacement(name, value.c_str());
    if (FAILED(hr)) return hr;
    return do_register ? registrar.StringRegister(script) : registrar.StringUnregister(script);
}

HRESULT UpdateRegistry(BOOL do_register) {
    char16_t misc[32] = {};
    char narrow[32] = {};
    int n = std::snprintf(narrow, sizeof narrow, "%u", 0x20591u);
    if (n <= 0 || n >= static_cast<int>(sizeof narrow)) return E_FAIL;
    for (int i = 0; i < n; ++i) misc[i] = static_cast<char16_t>(narrow[i]);
    return module().UpdateRegistryFromScript(control_script(), do_register != FALSE,
                                             {{u"OLEMISC", misc}});
}

HRESULT CVelmoraModule::DllRegisterServer(bool with_type_library) {
    locale_switch locale;
    HRESULT hr = UpdateRegistryFromScript(module_script(), true);
    if (FAILED(hr)) return hr;
    hr = UpdateRegistry(TRUE);
    if (FAILED(hr)) return hr;
    if (with_type_library) {
        std::u16string path = u16(module_path_.string());
        com::com_ptr<ITypeLib> library;
        hr = LoadTypeLib(path.c_str(), library.out());
        if (FAILED(hr)) return hr;
        hr = per_user_ ? RegisterTypeLibForUser(library.get(), path.data(), nullptr)
                       : RegisterTypeLib(library.get(), path.c_str(), nullptr);
    }
    return hr;
}

HRESULT CVelmoraModule::DllUnregisterServer(bool with_type_library) {
    locale_switch locale;
    HRESULT hr = UpdateRegistry(FALSE);
    if (SUCCEEDED(hr) && with_type_library)
        hr = per_user_ ? UnRegisterTypeLibForUser(libid_, 1, 0, 0x409, SYS_WIN64)
                       : UnRegisterTypeLib(libid_, 1, 0, 0x409, SYS_WIN64);
    if (SUCCEEDED(hr)) hr = UpdateRegistryFromScript(module_script(), false);
    return hr;
}

HRESULT CVelmoraModule::DllInstall(BOOL install, LPCWSTR command_line) {
    if (command_line) {
        // The first five characters, terminator included, against "user": "user1" and
        // "users" do not match.
        static constexpr char16_t user[5] = u"user";
        bool same = true;
        for (int i = 0; i < 5 && same; ++i) {
            same = ascii_lower(command_line[i]) == user[i];
            if (command_line[i] == 0) break;
        }
        if (same) per_user_ = true;
    }
    if (!install) return DllUnregisterServer(true);
    HRESULT hr = DllRegisterServer(true);
    if (FAILED(hr)) DllUnregisterServer(true);
    return hr;
}

}  // namespace velmora::control
