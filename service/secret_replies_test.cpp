// Replies that carry a secret: built in wiped memory, and the same bytes as any other
// document reply.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <string>

#include "service/replies.h"

namespace velmora {
namespace {

TEST(SecretReplies, SameBytesAsAPlainDocumentOfAnySize) {
    // Escapes, UTF-8, a nested array, and values longer than one serializer piece.
    const std::string long_text(5000, 'p');
    for (const std::string& text : {std::string("a\"b\\c\n\x01\xE4\xB8\xAD"), long_text}) {
        boost::json::object plain;
        boost::json::object secret(secret_json_storage());
        for (boost::json::object* doc : {&plain, &secret}) {
            (*doc)["status"] = 200;
            (*doc)["message"] = "success";
            (*doc)["data"] = text;
            (*doc)["list"] = boost::json::array{1, "two", nullptr};
        }
        const secure_string got = secret_object_reply(secret);
        EXPECT_EQ(std::string(got.begin(), got.end()), json_object_reply(plain));
        EXPECT_EQ(std::string(got.begin(), got.end()), json_object_reply(secret));
    }
}

}  // namespace
}  // namespace velmora
