// Type libraries: resources of modules, their registry keys and dispatch through
// their type information.
#include "platform/com/type_library.h"
#include "base/ascii_case.h"
#include "base/codecs.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/com/registry.h"

namespace fs = std::filesystem;
using namespace velmora::com;

// The automation marshaller (PSOAInterface) that dual interfaces name as their
// proxy and stub.
static constexpr CLSID k_automation_marshaller = guid("00020424-0000-0000-C000-000000000046");

namespace {

// Every reader and writer of the resources map (registration, LoadTypeLib, unregister_library)
// takes this lock first.
std::mutex resources_mutex;
// Maps the path_key of a module file to its borrowed library description. Being a function-local
// static, the map exists on first use, whatever the order in which statics start up.
std::map<std::string, const type_library_description*>& resources() {
    static std::map<std::string, const type_library_description*> map;
    return map;
}

// Canonicalizes the path so that spellings such as "dir/../lib.dll" and "lib.dll" from the same
// directory share one key. If canonicalizing fails, the path as given is the key, and then only
// that exact spelling matches.
std::string path_key(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return (ec ? p : c).string();
}

// Compares unit by unit through ascii_lower, and the whole of `b` must match. A null `b` never
// matches, and "Open" against "OpenX" fails because b[4] is 'X' rather than the terminator.
bool same_name(std::u16string_view a, const OLECHAR* b) {
    if (!b) return false;
    size_t i = 0;
    for (; i < a.size(); ++i)
        if (!b[i] || velmora::ascii_lower(a[i]) != velmora::ascii_lower(b[i])) return false;
    return b[i] == 0;
}

// ITypeInfo over one interface description, which it holds by reference; the library description
// must stay alive while any of these objects does.
class type_info_impl final
    : public single_interface_object<type_info_impl, ITypeInfo, ITypeInfo, IID_ITypeInfo> {
  public:
    explicit type_info_impl(const interface_description& d) : d_(d) {}

    HRESULT GetGuid(GUID* g) override { return g ? (*g = d_.iid, S_OK) : E_POINTER; }

    // names[0] is matched against the members and the rest against that member's parameters. Every
    // id starts as DISPID_UNKNOWN, and among methods of the same name the last one wins. Parameter
    // ids are zero-based declaration positions. For example, {"open","path","bogus"} gives {id of
    // open, 0, DISPID_UNKNOWN} and DISP_E_UNKNOWNNAME, with the known names still filled in.
    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        if (!names || !ids) return E_INVALIDARG;
        for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
        if (count == 0) return S_OK;
        const method_description* m = nullptr;
        for (const auto& candidate : d_.methods)
            if (same_name(candidate.name, names[0])) m = &candidate;
        if (!m) return DISP_E_UNKNOWNNAME;
        ids[0] = m->id;
        HRESULT hr = S_OK;
        for (UINT i = 1; i < count; ++i) {
            for (size_t p = 0; p < m->params.size(); ++p)
                if (same_name(m->params[p].name, names[i])) ids[i] = static_cast<DISPID>(p);
            if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }

    // Only calls that set DISPATCH_METHOD reach a member. Arguments must be positional, and their
    // count must equal the parameter count, because no parameter is optional.
    HRESULT Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepinfo, UINT* arg_err) override {
        if (!instance) return E_INVALIDARG;
        const method_description* m = nullptr;
        for (const auto& candidate : d_.methods)
            if (candidate.id == id) m = &candidate;
        if (!m || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        // A null DISPPARAMS counts as zero arguments, so a member that takes parameters then fails
        // with DISP_E_BADPARAMCOUNT.
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        if (!params) params = &none;
        if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
        if (params->cArgs != m->params.size()) return DISP_E_BADPARAMCOUNT;
        if (params->cArgs && !params->rgvarg) return E_INVALIDARG;

        std::vector<variant_holder> args(m->params.size());
        for (size_t i = 0; i < m->params.size(); ++i) {
            // rgvarg holds the arguments in reverse order: with cArgs 3, parameter 0 is rgvarg[2]
            // and parameter 2 is rgvarg[0]. arg_err reports this rgvarg index.
            UINT position = params->cArgs - 1 - static_cast<UINT>(i);  // arguments come last first
            const VARIANT& given = params->rgvarg[position];
            HRESULT hr;
            // A by-value VT_ERROR carrying DISP_E_PARAMNOTFOUND marks an omitted argument,
            // reported as DISP_E_PARAMNOTOPTIONAL. Any other argument is coerced to VT_BSTR or
            // VT_BOOL, as its declared type asks.
            if ((given.vt & ~VT_BYREF) == VT_ERROR && !(given.vt & VT_BYREF) &&
                static_cast<uint32_t>(given.scode) == DISP_E_PARAMNOTFOUND)
                hr = DISP_E_PARAMNOTOPTIONAL;
            else
                hr = VariantChangeType(&args[i].v, &given, 0,
                                       m->params[i].type == arg_type::bstr ? VT_BSTR : VT_BOOL);
            if (FAILED(hr)) {
                if (arg_err) *arg_err = position;
                return hr;
            }
        }
        // Copies the VARIANT structs, not the strings they point to, into a contiguous array,
        // which is the shape member_caller takes.
        std::vector<VARIANT> plain(args.size());
        for (size_t i = 0; i < args.size(); ++i) plain[i] = args[i].v;

        // Both outputs start empty, so on failure SysFreeString frees a string only when the
        // member wrote one; it does nothing for null.
        BSTR text = nullptr;
        VARIANT_BOOL flag = VARIANT_FALSE;
        void* out =
            m->retval == arg_type::bstr ? static_cast<void*>(&text) : static_cast<void*>(&flag);
        HRESULT hr = d_.call(instance, id, plain.data(), out);
        // The member's failure is always returned as DISP_E_EXCEPTION, and excepinfo, when given,
        // is zeroed and carries the member's HRESULT. GetErrorInfo takes the thread's error
        // object, so it is reported only once.
        if (FAILED(hr)) {
            SysFreeString(text);
            if (excepinfo) {
                std::memset(excepinfo, 0, sizeof *excepinfo);
                excepinfo->scode = hr;
                // The object's error object, when it left one, describes the failure.
                IErrorInfo* info = nullptr;
                if (GetErrorInfo(0, &info) == S_OK && info) {
                    info->GetSource(&excepinfo->bstrSource);
                    info->GetDescription(&excepinfo->bstrDescription);
                    info->Release();
                }
            }
            return DISP_E_EXCEPTION;
        }
        // The result VARIANT takes the returned BSTR. Without one, the string is freed. On success
        // the member's own success code is returned, for example S_FALSE.
        if (result) {
            VariantInit(result);
            if (m->retval == arg_type::bstr) {
                result->vt = VT_BSTR;
                result->bstrVal = text;
            } else {
                result->vt = VT_BOOL;
                result->boolVal = flag;
            }
        } else {
            SysFreeString(text);
        }
        return hr;
    }

  private:
    // Refers to an element of the library description's interfaces vector.
    const interface_description& d_;
};

// ITypeLib over a borrowed description. Each successful GetTypeInfoOfGuid creates a new
// type_info_impl, and description() is what register_library reads through velmora_type_lib.
class type_lib_impl final
    : public single_interface_object<type_lib_impl, velmora_type_lib, ITypeLib, IID_ITypeLib> {
  public:
    explicit type_lib_impl(const type_library_description* d) : d_(d) {}

    UINT GetTypeInfoCount() override { return static_cast<UINT>(d_->interfaces.size()); }
    // Returns the first interface whose IID matches; coclasses are not searched.
    HRESULT GetTypeInfoOfGuid(REFGUID g, ITypeInfo** info) override {
        if (!info) return E_INVALIDARG;
        *info = nullptr;
        for (const auto& i : d_->interfaces)
            if (i.iid == g) {
                *info = new type_info_impl(i);
                return S_OK;
            }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    const type_library_description* description() override { return d_; }

  private:
    const type_library_description* d_;
};

// --- registry keys ---

LONG set_string(HKEY root, const std::u16string& path, const char16_t* name,
                std::u16string_view data) {
    // RegCreateKeyExW opens the key or creates it along with any missing parents. A null `name`
    // writes the key's default value. The data is copied to get a terminator, and the byte count
    // includes it, as REG_SZ expects.
    registry_key key;
    LONG r =
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.out(), nullptr);
    if (r != k_reg_ok) return r;
    std::u16string text(data);
    return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// Hexadecimal without padding: major 1 and minor 10 give "1.a".
std::u16string version_text(WORD major, WORD minor) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x.%x", major, minor);
    return std::u16string(buf, buf + std::strlen(buf));
}

// Hexadecimal without padding: 0x409 gives "409" and 0x804 gives "804".
std::u16string lcid_text(LCID lcid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", lcid);
    return std::u16string(buf, buf + std::strlen(buf));
}

// `library` must come from LoadTypeLib here, since it is cast to velmora_type_lib without a check.
// The writes stop at the first failure, and keys already written stay. The help string falls back
// to the library name when empty.
HRESULT register_library(HKEY root, ITypeLib* library, LPCOLESTR full_path, LPCOLESTR help_dir) {
    if (!library || !full_path) return E_INVALIDARG;
    const type_library_description* d = static_cast<velmora_type_lib*>(library)->description();
    std::u16string base =
        u"TypeLib\\" + guid_text(d->libid) + u"\\" + version_text(d->major, d->minor);
    std::u16string doc(d->help_string.empty() ? d->name : d->help_string);
    LONG r = set_string(root, base, nullptr, doc);
    if (r == k_reg_ok) r = set_string(root, base + u"\\FLAGS", nullptr, u"0");
    if (r == k_reg_ok)
        r = set_string(root, base + u"\\" + lcid_text(d->lcid) + u"\\win64", nullptr, full_path);
    if (r == k_reg_ok && help_dir) r = set_string(root, base + u"\\HELPDIR", nullptr, help_dir);
    // Checked at the top of each pass, so a failure inside one interface or before the loop ends
    // the writes.
    for (const auto& i : d->interfaces) {
        if (r != k_reg_ok) break;
        std::u16string key = u"Interface\\" + guid_text(i.iid);
        r = set_string(root, key, nullptr, i.name);
        if (r == k_reg_ok)
            r = set_string(root, key + u"\\ProxyStubClsid", nullptr,
                           guid_text(k_automation_marshaller));
        if (r == k_reg_ok)
            r = set_string(root, key + u"\\ProxyStubClsid32", nullptr,
                           guid_text(k_automation_marshaller));
        if (r == k_reg_ok) r = set_string(root, key + u"\\TypeLib", nullptr, guid_text(d->libid));
        if (r == k_reg_ok)
            r = set_string(root, key + u"\\TypeLib", u"Version", version_text(d->major, d->minor));
    }
    return r == k_reg_ok ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(r));
}

// Opened or created once per process and never closed. If creation failed, the cached null stays,
// and the ForUser calls answer TYPE_E_REGISTRYACCESS every time.
HKEY user_classes() {
    static HKEY key = [] {
        HKEY k = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &k, nullptr);
        return k;
    }();
    return key;
}

// The size is in bytes, so size / 2 gives UTF-16 units, and trailing terminators are stripped. A
// missing key or any failed read gives an empty string, which callers treat as "not registered".
std::u16string read_default(HKEY root, const std::u16string& path) {
    registry_key key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.out()) != k_reg_ok) return {};
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), nullptr, nullptr, nullptr, nullptr, &size) != k_reg_ok)
        return {};
    std::u16string text(size / 2, u'\0');
    if (RegQueryValueExW(key.get(), nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()),
                         &size) != k_reg_ok)
        return {};
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

bool key_exists(HKEY root, const std::u16string& path) {
    registry_key key;
    return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.out()) == k_reg_ok;
}

// Anything but 259 from enumerating subkey 0 counts as "has subkeys", including other errors. An
// error therefore keeps the parent key rather than deleting it.
bool has_subkeys(HKEY root, const std::u16string& path) {
    registry_key key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.out()) != k_reg_ok) return false;
    char16_t name[256];
    DWORD len = 256;
    return RegEnumKeyExW(key.get(), 0, name, &len, nullptr, nullptr, nullptr, nullptr) != 259;
}

// The version key names the module file, and through the resources map that file gives the
// description, which lists the Interface keys to remove. If the file is not registered as a
// resource, the Interface keys stay, but the version key is still deleted.
HRESULT unregister_library(HKEY root, REFGUID libid, WORD major, WORD minor) {
    std::u16string lib_key = u"TypeLib\\" + guid_text(libid);
    std::u16string base = lib_key + u"\\" + version_text(major, minor);
    if (!key_exists(root, base)) return TYPE_E_REGISTRYACCESS;
    // The interfaces to remove are those of the library file the key names.
    const type_library_description* d = nullptr;
    // Tries locales 409, 0 and 804 in turn. A later hit replaces an earlier one, and the lock is
    // held only for each lookup.
    for (const char16_t* lcid : {u"409", u"0", u"804"}) {
        std::u16string path = read_default(root, base + u"\\" + lcid + u"\\win64");
        if (path.empty()) continue;
        std::lock_guard lock(resources_mutex);
        auto it = resources().find(path_key(fs::path(velmora::utf16_to_utf8(path))));
        if (it != resources().end()) d = it->second;
    }
    LONG r = k_reg_ok;
    if (d)
        for (const auto& i : d->interfaces) {
            std::u16string key = u"Interface\\" + guid_text(i.iid);
            // Skips an interface whose TypeLib now names another library, so that library's
            // registration survives. A delete result of 2 is let through, and the loop goes on.
            if (read_default(root, key + u"\\TypeLib") != guid_text(libid)) continue;
            r = RegDeleteTreeW(root, key.c_str());
            if (r != k_reg_ok && r != 2) break;
            r = k_reg_ok;
        }
    if (r == k_reg_ok) r = RegDeleteTreeW(root, base.c_str());
    // The TypeLib\{LIBID} key goes only once no version subkey is left under it.
    if (r == k_reg_ok && !has_subkeys(root, lib_key)) r = RegDeleteKeyW(root, lib_key.c_str());
    return r == k_reg_ok ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(r));
}

}  // namespace

namespace velmora::com {

// Keyed by path_key, so registering the same file again replaces its description, and null removes
// the entry.
void register_type_library_resource(const fs::path& module,
                                    const type_library_description* library) {
    std::lock_guard lock(resources_mutex);
    if (library)
        resources()[path_key(module)] = library;
    else
        resources().erase(path_key(module));
}

}  // namespace velmora::com

// Reads no file: only descriptions registered for the same canonical path load. The new object is
// built while the lock is held.
HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** library) {
    if (!file || !library) return E_INVALIDARG;
    *library = nullptr;
    std::u16string_view name(file);
    fs::path p(velmora::utf16_to_utf8(name));
    std::lock_guard lock(resources_mutex);
    auto it = resources().find(path_key(p));
    if (it == resources().end()) return TYPE_E_CANTLOADLIBRARY;
    *library = new type_lib_impl(it->second);
    return S_OK;
}

HRESULT RegisterTypeLib(ITypeLib* library, LPCOLESTR full_path, LPCOLESTR help_dir) {
    return register_library(HKEY_CLASSES_ROOT, library, full_path, help_dir);
}

HRESULT RegisterTypeLibForUser(ITypeLib* library, LPOLESTR full_path, LPOLESTR help_dir) {
    HKEY root = user_classes();
    if (!root) return TYPE_E_REGISTRYACCESS;
    return register_library(root, library, full_path, help_dir);
}

// The locale and SYSKIND are ignored; every locale subkey goes with the version key.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID, SYSKIND) {
    return unregister_library(HKEY_CLASSES_ROOT, libid, major, minor);
}

HRESULT UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID, SYSKIND) {
    HKEY root = user_classes();
    if (!root) return TYPE_E_REGISTRYACCESS;
    return unregister_library(root, libid, major, minor);
}

// Reads HKEY_CLASSES_ROOT only. For lcid 0x804 the candidates are "804", then "4" (0x804 & 0x3FF),
// then "0". The path found must also be registered as a resource, or LoadTypeLib fails.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** library) {
    if (!library) return E_INVALIDARG;
    *library = nullptr;
    std::u16string base =
        u"TypeLib\\" + guid_text(libid) + u"\\" + version_text(major, minor) + u"\\";
    std::u16string path;
    for (LCID l : {lcid, static_cast<LCID>(lcid & 0x3FF), static_cast<LCID>(0)}) {
        path = read_default(HKEY_CLASSES_ROOT, base + lcid_text(l) + u"\\win64");
        if (!path.empty()) break;
    }
    if (path.empty()) return TYPE_E_LIBNOTREGISTERED;
    return LoadTypeLib(path.c_str(), library);
}
