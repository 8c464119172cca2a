// The whole-file read of the CryptoAPI stand-in, in both its forms: a container's key
// file is read into the wiped byte type itself (no plain buffer on the way), and both
// forms give every byte for sizes around the read's chunk and refuse what is no
// regular file.
#include "platform/capi/capi_home.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/secure_buffer.h"
#include "base/winerror.h"
#include "testsupport/test_support.h"

namespace velmora::capi {
namespace {

TEST(ReadWholeFile, ReadsEveryByteIntoPlainAndWipedBuffers) {
    test::temp_dir dir;
    for (size_t size : {0u, 1u, 8191u, 8192u, 8193u, 20000u}) {
        SCOPED_TRACE(size);
        test::bytes content(size);
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
        const std::filesystem::path file = dir / ("f" + std::to_string(size));
        test::write_binary(file, content);

        secure_bytes secret;
        ASSERT_EQ(read_whole_file(file, secret), 0u);
        EXPECT_PRED_FORMAT2(test::bytes_equal, test::bytes(secret.begin(), secret.end()), content);
        std::vector<uint8_t> plain;
        ASSERT_EQ(read_whole_file(file, plain), 0u);
        EXPECT_PRED_FORMAT2(test::bytes_equal, plain, content);
    }
    secure_bytes secret;
    EXPECT_EQ(read_whole_file(dir / "missing", secret), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(read_whole_file(dir.path(), secret), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace velmora::capi
