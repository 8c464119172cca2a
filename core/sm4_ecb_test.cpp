// SM4-ECB against openssl enc: lengths with padding and the ciphertext bytes.
#include "core/sm4_ecb.h"

#include "core/codecs.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

// Each row pairs an input length with the ciphertext length that PKCS#7 padding gives: 0 to 15
// bytes make one block, 16 makes 32 because a whole block of padding is added, and 32 makes 48.
// The same input is then encrypted by openssl enc, which also pads with PKCS#7 by default.
TEST(Sm4Ecb, AgreesWithOpensslEnc) {
    test::temp_dir dir;
    const std::string key = hex_decode("0123456789ABCDEFFEDCBA9876543210");
    struct row {
        size_t input;
        size_t output;
    } rows[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {20, 32}, {32, 48}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.input);
        std::string input;
        // The input cycles through the lower-case letters, so every length gets repeatable
        // content.
        for (size_t i = 0; i < r.input; ++i) input.push_back(static_cast<char>('a' + i % 26));
        std::string output;
        ASSERT_EQ(sm4_ecb_encrypt(gmext::byte_view(key), input, output), RESULT_OK);
        EXPECT_EQ(output.size(), r.output);

        test::write_file(dir / "in", input);
        std::string peer;
        ASSERT_EQ(
            test::run_command("openssl enc -sm4-ecb -K 0123456789ABCDEFFEDCBA9876543210 -in " +
                                  test::shell_quote((dir / "in").string()) +
                                  " | od -An -v -tx1 | tr -d ' \\n'",
                              peer),
            0);
        EXPECT_EQ(hex_encode(output), [&] {
            std::string up = peer;
            for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return up;
        }());
    }
}

TEST(Sm4Ecb, StandardVectorFirstBlock) {
    // GM/T 0002 example 1: the plaintext equal to the key gives 681EDF34D206965E86B3E94F536E4246.
    const std::string key = hex_decode("0123456789ABCDEFFEDCBA9876543210");
    std::string output;
    ASSERT_EQ(sm4_ecb_encrypt(gmext::byte_view(key), key, output), RESULT_OK);
    EXPECT_EQ(hex_encode(output.substr(0, 16)), "681EDF34D206965E86B3E94F536E4246");
}

TEST(Sm4Ecb, KeyMustBe16Bytes) {
    std::string output;
    EXPECT_EQ(sm4_ecb_encrypt(gmext::byte_view(std::string(15, 'k')), "x", output),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(sm4_ecb_encrypt(gmext::byte_view(std::string(17, 'k')), "x", output),
              SAR_INVALIDPARAMERR);
    // Both wrong key lengths are refused before the cipher runs, so output is never assigned.
    EXPECT_TRUE(output.empty());
}

}  // namespace
}  // namespace velmora
