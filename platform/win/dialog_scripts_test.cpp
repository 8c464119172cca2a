// The embedded resource scripts are the files of resources/dialogs, and they give
// each deliverable its PIN dialog and icons through the dialog manager.
#include "resources/dialog_scripts.h"

#include <gtest/gtest.h>

#include "platform/win/dialog_manager.h"
#include "platform/win/dialog_resources.h"
#include "base/winerror.h"

namespace {

TEST(DialogScriptsTest, EachDeliverableHasItsPinDialog) {
    struct {
        const char* module;
        uint16_t dialog;
        uint16_t icon;
    } cases[] = {{"velmora_host", 129, 130}, {"Velmora", 201, 202}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        std::string_view script = velmora::resources::dialog_script(c.module);
        ASSERT_FALSE(script.empty());
        velmora::win::module_resources res;
        std::string error;
        ASSERT_TRUE(velmora::win::parse_resource_script(script, res, error)) << error;
        ASSERT_EQ(res.dialogs.count(c.dialog), 1u);
        EXPECT_EQ(res.dialogs.at(c.dialog).caption, u"登录");
        EXPECT_EQ(res.dialogs.at(c.dialog).controls.size(), 9u);
        // Each case gets a distinct module handle: the address of its own static int, indexed by
        // the case's position in the array.
        static int tags[2];
        auto module = reinterpret_cast<HINSTANCE>(&tags[&c - cases]);
        ASSERT_EQ(velmora::win::register_module_resources(module, script), 0u);
        // The icon is found through the handle just registered, so registration reaches LoadIconW.
        EXPECT_NE(LoadIconW(module, MAKEINTRESOURCEW(c.icon)), nullptr);
    }
    // An unknown module name yields an empty script.
    EXPECT_TRUE(velmora::resources::dialog_script("other").empty());
}

}  // namespace
