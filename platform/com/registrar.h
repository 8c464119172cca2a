// The registrar: runs a registration script against the registry, as the ATL
// registrar runs a module's REGISTRY resources.
//
// Script: root keys (HKCR, HKCU, HKLM or their long names), each with a block of
// keys; a key is `[NoRemove|ForceRemove|Delete] name [= s 'text' | d 'number']
// [{ body }]`, a body holds keys and named values `val name = s 'text'`. Names and
// texts are bare tokens or quoted with single quotes ('' is a quote). Replacements
// %NAME% (case-insensitive) are made before parsing; %% is a percent sign.
//
// Registration: a ForceRemove key is deleted with everything under it and written
// again; Delete deletes the key; other keys are created or opened; values are set.
// When a write fails, the keys this run created are deleted again, so no half-written
// key stays, and the write's error is returned as an HRESULT.
// Removal: ForceRemove keys are deleted with their subtree; NoRemove keys stay and
// only their children are removed; other keys lose the named values the script lists
// and are deleted when no subkey is left. Missing keys are no error.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/com/com_types.h"

namespace velmora::com {

class registrar {
  public:
    // Adds or replaces a replacement; names are compared without regard to case.
    HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item);
    HRESULT ClearReplacements();

    // Per-user registration: HKCR in a script means HKEY_CURRENT_USER\Software\Classes.
    void set_per_user(bool per_user) { per_user_ = per_user; }

    // Runs `script` for registration or removal. S_OK, DISP_E_EXCEPTION for a script
    // that cannot be parsed or names an unknown replacement, or the failing
    // registry call's code as HRESULT_FROM_WIN32.
    HRESULT StringRegister(std::u16string_view script);
    HRESULT StringUnregister(std::u16string_view script);

  private:
    HRESULT run(std::u16string_view script, bool do_register);
    std::map<std::u16string, std::u16string> replacements_;  // by lower-cased name
    bool per_user_ = false;
};

}  // namespace velmora::com
