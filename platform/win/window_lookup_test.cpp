// The cross-process window lookup through window_lookup.h, both ends in this process:
// a published window answers for its own title or any title and for no other (the
// empty title being a title of its own), FOREGROUND reaches the owner, a window being
// destroyed answers no, and withdrawing removes the socket only while it is its own.
// The two-process start sequence over FindWindowW is in window_test.cpp.
#include "platform/win/window_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "testsupport/test_support.h"

namespace {

using velmora::win::ask_published_window;
using velmora::win::publish_window;
using velmora::win::published_window_owner;
using velmora::win::window_request;

constexpr const char16_t* k_class = u"velmora_t_lookup";

class WindowLookupTest : public ::testing::Test {
  protected:
    // A window titled `title`, there while `alive_`, that counts its bring-forwards.
    std::unique_ptr<velmora::win::window_publication> publish(const std::u16string& title) {
        return publish_window(k_class, published_window_owner{[this, title](std::u16string& t) {
                                                                  if (!alive_) return false;
                                                                  t = title;
                                                                  return true;
                                                              },
                                                              [this] { ++brought_forward_; }});
    }
    std::filesystem::path socket_file() const {
        return runtime_ / (std::string("velmora_t_lookup") + ".window");
    }
    bool ask(window_request request, const char16_t* title) {
        std::string path;
        EXPECT_TRUE(velmora::win::window_socket_path(k_class, path));
        EXPECT_EQ(path, socket_file().string());
        const std::u16string asked = title ? title : u"";
        return ask_published_window(path, request, title ? &asked : nullptr);
    }

    velmora::test::temp_dir runtime_;
    velmora::test::scoped_env env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
    std::atomic<bool> alive_{true};
    std::atomic<int> brought_forward_{0};
};

TEST_F(WindowLookupTest, FindAnswersForItsTitleOrAnyTitleOnly) {
    const struct {
        const char* name;
        std::u16string title;
        const char16_t* asked;  // null: any title
        bool found;
    } cases[] = {
        {"same title", u"Chooser", u"Chooser", true},
        {"any title", u"Chooser", nullptr, true},
        {"title in another case", u"Chooser", u"chooser", false},
        {"empty title asked of a titled window", u"Chooser", u"", false},
        {"empty title asked of an untitled window", u"", u"", true},
        {"any title of an untitled window", u"", nullptr, true},
        {"a title asked of an untitled window", u"", u"Chooser", false},
        {"non-ASCII title", u"证书选择", u"证书选择", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto published = publish(c.title);
        ASSERT_NE(published, nullptr);
        EXPECT_EQ(ask(window_request::find, c.asked), c.found);
        EXPECT_EQ(brought_forward_.load(), 0) << "FIND brings nothing forward";
    }
    EXPECT_FALSE(std::filesystem::exists(socket_file())) << "each withdrawal removed its socket";
    EXPECT_FALSE(ask(window_request::find, nullptr)) << "nothing is published";
}

TEST_F(WindowLookupTest, ForegroundReachesTheOwnerUntilTheWindowGoes) {
    auto published = publish(u"Chooser");
    ASSERT_NE(published, nullptr);
    EXPECT_FALSE(ask(window_request::foreground, u"Other"));
    EXPECT_EQ(brought_forward_.load(), 0);
    EXPECT_TRUE(ask(window_request::foreground, u"Chooser"));
    EXPECT_EQ(brought_forward_.load(), 1);

    alive_ = false;  // being destroyed: still published, but answering no
    EXPECT_FALSE(ask(window_request::find, nullptr));
    EXPECT_FALSE(ask(window_request::foreground, nullptr));
    EXPECT_EQ(brought_forward_.load(), 1);
}

TEST_F(WindowLookupTest, WithdrawingLeavesTheSocketOfALaterOwner) {
    auto first = publish(u"first");
    ASSERT_NE(first, nullptr);
    auto second = publish(u"second");  // replaces the socket, as a new instance does
    ASSERT_NE(second, nullptr);
    first.reset();
    EXPECT_TRUE(std::filesystem::exists(socket_file()));
    EXPECT_TRUE(ask(window_request::find, u"second")) << "the later owner still answers";
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(socket_file()));
}

TEST_F(WindowLookupTest, ClassNamesThatAreNotFileNamesAreNotPublished) {
    std::string path;
    EXPECT_FALSE(velmora::win::window_socket_path(u"a/b", path));
    EXPECT_EQ(publish_window(u"a/b", published_window_owner{}), nullptr);
}

}  // namespace
