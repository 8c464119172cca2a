// The shared pieces of the /skf handlers that stand without a key: the success texts
// against iconv, the reply shapes byte for byte, the text conversions toward and from
// the key's code page. The lookups are exercised by the route tests over HTTPS.
#include "service/skf_route_support.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "testsupport/test_support.h"

namespace velmora {
namespace {

// GBK bytes of a UTF-8 text by iconv, an independent converter.
std::string iconv_gbk(const std::string& utf8) {
    // Writes the UTF-8 text to a file in a fresh temporary folder and converts it with the iconv
    // command. A nonzero exit is recorded as a failure, but the output is still returned, so the
    // comparison that uses it fails as well.
    test::temp_dir dir;
    test::write_file(dir / "in", utf8);
    std::string out;
    EXPECT_EQ(
        test::run_command("iconv -f UTF-8 -t GBK " + test::shell_quote((dir / "in").string()), out),
        0);
    return out;
}

// Each text is checked in both directions. Its stored GBK bytes must equal iconv's conversion of
// the expected UTF-8, which catches a wrong byte in the kept table. skf_success_text must give the
// same UTF-8 back, which catches a faulty GBK-to-UTF-8 conversion.
TEST(SkfRouteSupport, SuccessTextsAreGbkOfTheirUtf8) {
    const struct {
        skf_success which;
        const char* utf8;
    } rows[] = {
        {skf_success::devinitialize, "设备初始化成功!"},
        {skf_success::devauth, "设备认证成功!"},
        {skf_success::setlabel, "设置设备标签成功!"},
        {skf_success::changepin, "修改PIN成功!"},
        {skf_success::unblockpin, "解锁PIN成功!"},
        {skf_success::verifypin, "校验PIN成功!"},
        {skf_success::pin_incorrect, "PIN不正确!"},
        {skf_success::clearsecurestate, "清除应用当前的安全状态成功!"},
        {skf_success::createapplication, "创建应用成功!"},
        {skf_success::deleteapplication, "删除应用成功!"},
        {skf_success::createcontainer, "创建容器成功!"},
        {skf_success::deletecontainer, "删除容器成功!"},
        {skf_success::importextkeypair, "密钥对导入成功!"},
        {skf_success::importcertificate, "证书导入成功!"},
        {skf_success::writefile, "写入文件成功!"},
        {skf_success::deletefile, "删除文件成功!"},
        {skf_success::importenckeypair, "导入加密密钥对成功!"},
        {skf_success::ukeyverify, "验证签名通过！"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.utf8);
        EXPECT_EQ(std::string(skf_success_gbk(r.which)), iconv_gbk(r.utf8));
        EXPECT_EQ(skf_success_text(r.which), r.utf8);
    }
}

// The reply shapes: a text that already ends in "!" gets a second one ("!!"), the quote inside
// data comes out escaped as \", and the retry count is written as a JSON string ("7"), not a
// number. A listing is 500 only for SAR_NOTSUPPORTYETERR, and 404 both for a not-found code and
// for a plain SAR_FAIL.
TEST(SkfRouteSupport, ReplyShapes) {
    EXPECT_EQ(marked_message_reply("设备认证成功!"),
              R"({"status": 200, "message":"设备认证成功!!"})");
    EXPECT_EQ(message_data_reply("创建应用成功!", "A\"B"),
              R"({"status": 200, "message":"创建应用成功!", "data": "A\"B"})");
    EXPECT_EQ(pin_refused_reply("PIN不正确!", 7),
              R"({"status": 400, "message":"PIN不正确!", "RemainRetryCount": "7"})");
    EXPECT_EQ(listing_error_status(SAR_NOTSUPPORTYETERR), 500);
    EXPECT_EQ(listing_error_status(SAR_DEVICE_NOT_EXIST), 404);
    EXPECT_EQ(listing_error_status(SAR_FAIL), 404);
}

// The rows cover ASCII and UTF-8 kept as they are, GBK converted, an overlong form and a surrogate
// read as GBK rather than kept, a GBK lead byte with no trail byte dropped, and empty input.
TEST(SkfRouteSupport, DeviceTextsBecomeValidUtf8) {
    const struct {
        const char* name;
        std::string raw;
        std::string utf8;
    } rows[] = {
        {"ASCII", "Velmora Soft Key", "Velmora Soft Key"},
        {"UTF-8 kept", "飞天诚信", "飞天诚信"},
        {"GBK converted", "\xb7\xc9\xcc\xec", "飞天"},
        {"overlong slash is no UTF-8 but GBK", "a\xc0\xaf", "a蜡"},
        {"surrogate is no UTF-8 but GBK", "\xed\xa0\x80", "頎€"},
        {"GBK lead without trail dropped", "ab\xb7", "ab"},
        {"empty", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string out = device_text_to_utf8(r.raw);
        EXPECT_EQ(out, r.utf8);
        // Each output is also wrapped in quotes and parsed as JSON, proving the result is UTF-8 a
        // JSON parser accepts. The error_code form reports a failure instead of throwing.
        boost::system::error_code ec;
        boost::json::parse("\"" + out + "\"", ec);
        EXPECT_FALSE(ec) << "a JSON parser takes it";
    }
}

// A name must make the round trip: to GBK equal to iconv's bytes, then back to the original UTF-8.
TEST(SkfRouteSupport, FileNamesConvertCompletelyOrNotAtAll) {
    std::string gbk = "unchanged";
    EXPECT_EQ(file_name_to_gbk("印章.dat", gbk), RESULT_OK);
    EXPECT_EQ(gbk, iconv_gbk("印章.dat"));
    EXPECT_EQ(file_name_to_utf8(gbk), "印章.dat");

    const struct {
        const char* name;
        std::string utf8;
    } refused[] = {
        {"empty", ""},
        {"zero byte inside", std::string("a\0b", 3)},
        {"invalid UTF-8", "seal\xff"},
        {"character outside GBK", "seal\xf0\x9f\x94\x91"},  // U+1F511
        {"overlong", "a\xc0\xaf"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        // The output is reset before each refused row because a refused name must leave it
        // untouched: file_name_to_gbk assigns only on success.
        gbk = "unchanged";
        EXPECT_EQ(file_name_to_gbk(r.utf8, gbk), SAR_INVALIDPARAMERR);
        EXPECT_EQ(gbk, "unchanged");
    }
}

}  // namespace
}  // namespace velmora
