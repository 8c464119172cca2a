// The dialog templates and icons of each deliverable, embedded at build time from
// resources/dialogs/*.dlg. The program registers its script for its module handle
// at start (velmora::win::register_module_resources), after which DialogBoxParamW
// and LoadIconW find the PIN dialog and its icons there.
#pragma once

#include <string_view>

namespace velmora::resources {

// The resource script of "velmora_host" or "Velmora" (the control); empty for any
// other name.
std::string_view dialog_script(std::string_view module);

}  // namespace velmora::resources
