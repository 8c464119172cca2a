// Dialog templates and icons of a module, kept as data: a small resource script
// (text in UTF-8, the shape of a Windows .rc file) that the program registers for
// its module handle at start, so that DialogBoxParamW and LoadIconW find them as
// they would find a module's compiled resources.
//
// Script lines ("#" starts a comment line; numbers are decimal or 0x hex; texts are
// in double quotes with \" and \\ escapes):
//   ICON <id> "<description>"
//   DIALOGEX <id> <x> <y> <cx> <cy>
//   STYLE <style>
//   EXSTYLE <extended style>
//   CAPTION "<text>"
//   FONT <points> <weight> <italic> <charset> "<face>"
//   CONTROL "<text>" <id> <STATIC|EDIT|BUTTON> <style> <x> <y> <cx> <cy>
//   END
// A STATIC control with the SS_ICON style names its icon as "#<icon id>".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/dialog_types.h"

namespace velmora::win {

struct dialog_control_template {
    std::u16string text;
    int id = 0;
    std::string kind;  // "STATIC", "EDIT" or "BUTTON"
    DWORD style = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
};

struct dialog_template {
    uint16_t id = 0;
    DWORD style = 0;
    DWORD ex_style = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::u16string caption;
    std::u16string font_face;
    int font_points = 0, font_weight = 0, font_italic = 0, font_charset = 0;
    std::vector<dialog_control_template> controls;  // in template order
};

struct icon_resource {
    uint16_t id = 0;
    std::string description;
};

struct module_resources {
    std::map<uint16_t, dialog_template> dialogs;
    std::map<uint16_t, icon_resource> icons;
};

// Parses a resource script. False with a message naming the line on bad input.
bool parse_resource_script(std::string_view script, module_resources& out, std::string& error);

// Registers the resources of `module` (replacing earlier ones). 0, or
// ERROR_INVALID_DATA when the script does not parse (nothing is registered).
DWORD register_module_resources(HINSTANCE module, std::string_view script);

// The resources registered for `module`, or null.
std::shared_ptr<const module_resources> find_module_resources(HINSTANCE module);

}  // namespace velmora::win
