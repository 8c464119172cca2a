// Type libraries as descriptions of our own, with the OLE Automation calls over
// them: loading one from a module file (LoadTypeLib), registering it under
// TypeLib\{LIBID} and Interface\{IID} per machine or per user (RegisterTypeLib,
// RegisterTypeLibForUser and their removal), finding it again through the registry
// (LoadRegTypeLib), and dispatch through its type information: names to dispatch
// identifiers without regard to case, argument count and coercion checks, and a
// failing HRESULT of the member turned into DISP_E_EXCEPTION.
//
// A module's TYPELIB resource is what it registers with
// register_type_library_resource at load, under the module's own path.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/com/dispatch.h"

using SYSKIND = int;
inline constexpr SYSKIND SYS_WIN64 = 3;

namespace velmora::com {

enum class arg_type { bstr, variant_bool };

struct param_description {
    std::u16string_view name;
    arg_type type;
};

struct method_description {
    DISPID id;
    std::u16string_view name;
    std::vector<param_description> params;  // the [in] parameters in order
    arg_type retval;                        // the [out, retval] parameter
};

// Calls member `id` on `instance` (a pointer to the described interface): `args`
// hold the inputs in declaration order, already coerced to their types; `retval`
// points to a BSTR or a VARIANT_BOOL, as the member declares.
using member_caller = HRESULT (*)(void* instance, DISPID id, VARIANT* args, void* retval);

struct interface_description {
    IID iid;
    std::u16string_view name;
    std::vector<method_description> methods;
    member_caller call;
};

struct coclass_description {
    CLSID clsid;
    std::u16string_view name;
    IID default_interface;
};

struct type_library_description {
    GUID libid;
    WORD major;
    WORD minor;
    LCID lcid;
    std::u16string_view name;
    std::u16string_view help_string;
    std::vector<interface_description> interfaces;  // dual interfaces
    std::vector<coclass_description> coclasses;
};

// Makes `library` the TYPELIB resource of the module file `module` (borrowed; it
// must outlive the registration). Null takes it away.
void register_type_library_resource(const std::filesystem::path& module,
                                    const type_library_description* library);

}  // namespace velmora::com

// Our ITypeLib also gives its description to the registration calls.
struct velmora_type_lib : ITypeLib {
    virtual const velmora::com::type_library_description* description() = 0;

  protected:
    ~velmora_type_lib() = default;
};

// The type library resource of the module file `file`: S_OK with a reference, or
// TYPE_E_CANTLOADLIBRARY.
HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** library);

// Writes the library's keys under HKEY_CLASSES_ROOT (ForUser: under
// HKEY_CURRENT_USER\Software\Classes): TypeLib\{LIBID}\<major>.<minor> with the help
// string, FLAGS "0", <lcid hex>\win64 = `full_path` and HELPDIR when `help_dir` is
// given; Interface\{IID} of each dual interface with its name, ProxyStubClsid and
// ProxyStubClsid32 (the automation marshaller) and TypeLib with its Version. The
// failing registry write as an HRESULT (HRESULT_FROM_WIN32) on error.
HRESULT RegisterTypeLib(ITypeLib* library, LPCOLESTR full_path, LPCOLESTR help_dir);
HRESULT RegisterTypeLibForUser(ITypeLib* library, LPOLESTR full_path, LPOLESTR help_dir);

// Removes what RegisterTypeLib wrote for that version (the TypeLib\{LIBID} key too
// when no other version is left) and the Interface keys of the library's interfaces.
// TYPE_E_REGISTRYACCESS when the version is not registered there.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);
HRESULT UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);

// Finds a registered library through HKEY_CLASSES_ROOT\TypeLib (the locale's key,
// its primary language, then 0) and loads it from the registered path; S_OK or
// TYPE_E_LIBNOTREGISTERED.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** library);
