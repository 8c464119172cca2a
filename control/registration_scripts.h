// The module's two REGISTRY resources: module_script (101) and control_script
// (107), run by the registrar with the replacements MODULE, MODULE_RAW, APPID and,
// for the control, OLEMISC.
#pragma once

#include <string_view>

namespace velmora::control {

std::u16string_view module_script();
std::u16string_view control_script();

}  // namespace velmora::control
