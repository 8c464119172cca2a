// The bounded cache: least recently used entries make room, an equal key replaces,
// a stale entry is dropped, and threads may use one cache at once.

#include "base/bounded_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace velmora {
namespace {

std::string value_of(bounded_cache<std::string, std::string>& c, const std::string& key) {
    std::string out = "<none>";
    c.find(key, [&](const std::string& v) { out = v; });
    return out;
}

TEST(BoundedCache, TheLeastRecentlyUsedEntryMakesRoom) {
    bounded_cache<std::string, std::string> c(2);
    c.keep("a", "1");
    c.keep("b", "2");
    EXPECT_EQ(value_of(c, "a"), "1");  // a is now used after b
    c.keep("c", "3");
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(value_of(c, "b"), "<none>");
    EXPECT_EQ(value_of(c, "a"), "1");
    EXPECT_EQ(value_of(c, "c"), "3");
    c.keep("a", "4");  // an equal key replaces, and takes no second place
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(value_of(c, "a"), "4");
}

TEST(BoundedCache, AStaleEntryIsDroppedAndMoveOnlyValuesAreKept) {
    bounded_cache<int, std::unique_ptr<int>> c(4);
    c.keep(1, std::make_unique<int>(10));
    c.keep(2, std::make_unique<int>(20));
    int seen = 0;
    EXPECT_FALSE(c.find(1, [&](const std::unique_ptr<int>& v) {
        seen = *v;
        return false;  // stale
    }));
    EXPECT_EQ(seen, 10);
    EXPECT_EQ(c.size(), 1u);
    EXPECT_FALSE(c.find(1, [](const std::unique_ptr<int>&) { return true; }));
    EXPECT_TRUE(c.find(2, [](const std::unique_ptr<int>& v) { return *v == 20; }));
}

TEST(BoundedCache, ThreadsShareOneCache) {
    bounded_cache<int, int> c(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&c, t] {
            for (int i = 0; i < 2000; ++i) {
                c.keep((t * 7 + i) % 16, i);
                c.find(i % 16, [](int) {});
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(c.size(), 8u);
}

}  // namespace
}  // namespace velmora
