// CVelmoraModule: the one module object of Velmora. It counts the live objects
// and server locks (DllCanUnloadNow), hands out the class factory of its one object
// map entry (the control), and registers and removes the control and the type
// library, per machine or, after DllInstall with "user", per user.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/com/registrar.h"
#include "platform/com/unknown.h"
#include "platform/win/dialog_types.h"

namespace velmora::control {

// The module's instance handle, stored by DllMain; the control's message table and
// its PIN dialog resources are found through it.
extern HINSTANCE module_instance;

// The instance handle this module has, known before DllMain runs.
HINSTANCE own_instance();

class CVelmoraModule {
  public:
    // Initialises the module's critical section (a failure sets init_failed), sets the
    // LIBID, runs the object map's start-up hooks, and gives the module file its
    // resources: the message table, the dialog script and the type library.
    CVelmoraModule();
    CVelmoraModule(const CVelmoraModule&) = delete;
    CVelmoraModule& operator=(const CVelmoraModule&) = delete;

    LONG Lock() { return ++lock_count_; }
    LONG Unlock() { return --lock_count_; }
    LONG GetLockCount() const { return lock_count_; }

    // S_OK when no object or server lock is alive, else S_FALSE.
    HRESULT DllCanUnloadNow() const { return lock_count_ == 0 ? S_OK : S_FALSE; }

    // The class factory for CLSID_Quillbox asked for `iid`; CLASS_E_CLASSNOTAVAILABLE
    // for another class, E_POINTER for a null output.
    HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);

    // The module script, then each entry's UpdateRegistry(TRUE) and the type
    // library, under LOCALE_SYSTEM_DEFAULT; the thread locale is restored on every
    // path. The first failing HRESULT is returned.
    HRESULT DllRegisterServer(bool with_type_library = true);
    // Each entry's UpdateRegistry(FALSE) and the type library's removal, then (when
    // those succeeded) the module script for removal, under the same locale rule.
    HRESULT DllUnregisterServer(bool with_type_library = true);

    // "user" (any case, exactly) turns on per-user registration for the rest of the
    // process; install runs DllRegisterServer (undone by DllUnregisterServer when it
    // fails), !install DllUnregisterServer.
    HRESULT DllInstall(BOOL install, LPCWSTR command_line);

    // Adds APPID to a registrar that runs one of the module's scripts.
    HRESULT AddCommonRGSReplacements(velmora::com::registrar& registrar) const;

    // Runs one of the module's scripts with MODULE, MODULE_RAW, the common
    // replacements and `extra` (name, value pairs).
    HRESULT UpdateRegistryFromScript(
        std::u16string_view script, bool do_register,
        std::initializer_list<std::pair<const char16_t*, std::u16string>> extra = {});

    bool per_user() const { return per_user_; }
    bool init_failed() const { return init_failed_; }
    const GUID& libid() const { return libid_; }
    const std::filesystem::path& module_path() const { return module_path_; }

  private:
    std::atomic<LONG> lock_count_{0};
    bool init_failed_ = false;
    bool per_user_ = false;
    GUID libid_{};
    std::filesystem::path module_path_;
    std::recursive_mutex critical_section_;
};

// The module object, built on first use (at load).
CVelmoraModule& module();

// The control's registration function in the object map: formats OLEMISC and runs
// control_script for registration or removal.
HRESULT UpdateRegistry(BOOL do_register);

}  // namespace velmora::control
