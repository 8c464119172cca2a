// The /skf file routes over HTTPS with curl against a running velmora_host and the
// software USB key: exact replies, GBK names on the key and UTF-8 on the wire (the
// key's side written and read by the softkey command line), seals built by
// `openssl asn1parse -genconf`, a failed write that keeps the old file, files written
// or deleted after a listing, names that GBK cannot hold.
#include "core/codecs.h"
#include "service/skf_routes_fixture.h"

namespace velmora::skf_routes_test {
namespace {

// The start of a success message reply; k_data_head is the start of a data reply, with the base64
// and "\"}" following.
const std::string k_ok_head = R"({"status": 200, "message":")";
const std::string k_data_head = R"({"status": 200, "message":"success", "data":")";

// 印章 in GBK, as a printf argument for the shell (octal escapes).
constexpr char k_seal_name_gbk_printf[] = "\\323\\241\\325\\302";

// Fixture for the file routes; the key's side is set up and read through the softkey command line,
// behind the service.
class SkfFileRoutes : public skf_routes_fixture {
  protected:
    // The fixture's own setup runs first; an ASSERT failing here stops the test before its body.
    void SetUp() override {
        skf_routes_fixture::SetUp();
        // Files are written with the user's write right: log in first.
        ASSERT_EQ(post("/skf/verifypin", dev({std::string("pin=") + k_user_pin})),
                  k_ok_head + "校验PIN成功!\"}");
    }

    // Writes `content` into the key's file `name_expr` (a shell word) behind the service.
    static void key_file(const std::string& name_expr, const std::string& content) {
        // The content passes through a scratch file so that any bytes survive the shell; name_expr
        // is inserted unquoted, so a caller may pass a quoted printf expansion.
        test::write_file(scratch("content"), content);
        cli("write-file DEV1 APP " + name_expr + " " + shell_quote(scratch("content").string()));
    }
    // The key's file as the softkey command line reads it.
    static std::string key_file_content(const std::string& name_expr) {
        return cli("read-file DEV1 APP " + name_expr);
    }

    // A DER seal whose picture is `picture_hex`, built by openssl from a description.
    static std::string make_seal(const std::string& picture_hex) {
        // Only pic's OCTETSTRING carries picture_hex, and the other values fill out the structure;
        // readfile with seal "1" is expected to return exactly those picture bytes.
        const std::string conf =
            "asn1=SEQUENCE:seal\n[seal]\ninfo=SEQUENCE:sealinfo\nsign=SEQUENCE:signinfo\n"
            "[sealinfo]\nheader=SEQUENCE:header\nesid=IA5STRING:ES1\nprop=SEQUENCE:prop\n"
            "pic=SEQUENCE:pic\n[header]\nid=IA5STRING:ES\nversion=INTEGER:4\nvid=IA5STRING:V\n"
            "[prop]\ntype=INTEGER:1\nname=UTF8String:seal\ncert=SEQUENCE:empty\n"
            "createDate=UTCTIME:260101000000Z\nvalidStart=UTCTIME:260101000000Z\n"
            "validEnd=UTCTIME:300101000000Z\n[empty]\n[pic]\ntype=IA5STRING:png\n"
            "data=FORMAT:HEX,OCTETSTRING:" +
            picture_hex +
            "\nwidth=INTEGER:10\nheight=INTEGER:10\n[signinfo]\ncert=OCTETSTRING:abc\n"
            "alg=OID:1.2.156.10197.1.501\nsig=FORMAT:HEX,BITSTRING:00\n";
        test::write_file(scratch("seal.cnf"), conf);
        std::string out;
        // EXPECT rather than ASSERT because the helper returns a value; on failure the output is
        // printed and seal.der is read anyway.
        EXPECT_EQ(test::run_command("openssl asn1parse -noout -genconf " +
                                        shell_quote(scratch("seal.cnf").string()) + " -out " +
                                        shell_quote(scratch("seal.der").string()),
                                    out, true),
                  0)
            << out;
        return test::read_file(scratch("seal.der"));
    }
};

TEST_F(SkfFileRoutes, RepliesByteForByte) {
    // A shell word: printf turns the octal escapes into the name's GBK bytes, and the double
    // quotes keep them as one argument.
    const std::string gbk_arg = "\"$(printf '" + std::string(k_seal_name_gbk_printf) + "')\"";
    // Eight bytes in hex for the picture the seal will hold; the cases expect them back as
    // "\x89PNG\r\n\x1a\n".
    const std::string png = "89504E470D0A1A0A";
    // Listings leave CacheFile out, so with only this file on the key the listing is empty (404)
    // and readfile without fname has nothing to read.
    key_file("CacheFile", "cache");
    struct route_case {
        const char* name;
        const char* path;
        std::vector<std::string> fields;
        std::string expected;
    };
    const std::vector<route_case> before_files = {
        {"enumfiles with only CacheFile", "/skf/enumfiles", dev(), skf_error(404, k_text_no_file)},
        {"readfile without files", "/skf/readfile", dev(), skf_error(404, k_text_no_file)},
        {"readfile missing name", "/skf/readfile", dev({"fname=none"}),
         skf_error(404, k_text_no_file)},
        {"deletefile missing name", "/skf/deletefile", dev({"fname=none"}),
         skf_error(404, k_text_no_file)},
        {"enumfiles unknown application", "/skf/enumfiles", dev({"appname=NOAPP"}),
         skf_error(404, k_text_no_application)},
        {"enumfiles unknown device",
         "/skf/enumfiles",
         {std::string("provider=") + k_provider, "devname=AA"},
         skf_error(404, k_text_no_device)},
        {"writefile without data", "/skf/writefile", dev({"fname=a"}),
         R"({"status": 400, "message":"Missing Parameter:[data]!"})"},
        {"writefile without fname", "/skf/writefile", dev({"data=AAAA"}),
         R"({"status": 400, "message":"Missing Parameter:[fname]!"})"},
        {"deletefile without fname", "/skf/deletefile", dev(),
         R"({"status": 400, "message":"Missing Parameter:[fname]!"})"},
        {"enumfiles without devname",
         "/skf/enumfiles",
         {std::string("provider=") + k_provider},
         R"({"status": 400, "message":"Missing Parameter:[devname]!"})"},
    };
    for (const auto& c : before_files) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(c.path, c.fields), c.expected);
    }

    // One plain file under the GBK name and one seal; the listing below gives 印章 first.
    key_file(gbk_arg, "plain bytes");
    key_file("seal.dat", make_seal(png));
    // These cases run in order. Readfile without fname tries the listed files in turn, so with the
    // default seal "1" the plain file 印章 fails and seal.dat answers, while with seal "0" 印章 reads
    // first. The write and delete cases then show the route finding a name the last listing lacked
    // and forgetting a deleted one.
    const std::vector<route_case> with_files = {
        {"enumfiles in UTF-8, CacheFile left out", "/skf/enumfiles", dev(),
         R"({"status": 200, "message":"success", "data": "印章@##@seal.dat"})"},
        {"readfile by UTF-8 name, raw", "/skf/readfile", dev({"fname=印章", "seal=0"}),
         k_data_head + base64_encode("plain bytes") + "\"}"},
        {"readfile of no seal", "/skf/readfile", dev({"fname=印章"}), skf_error(500, "对象错误")},
        {"readfile seal picture", "/skf/readfile", dev({"fname=seal.dat"}),
         k_data_head + base64_encode(std::string("\x89PNG\r\n\x1a\n", 8)) + "\"}"},
        {"readfile first seal without fname", "/skf/readfile", dev(),
         k_data_head + base64_encode(std::string("\x89PNG\r\n\x1a\n", 8)) + "\"}"},
        {"readfile first file raw without fname", "/skf/readfile", dev({"seal=0"}),
         k_data_head + base64_encode("plain bytes") + "\"}"},
        {"readfile name outside GBK", "/skf/readfile", dev({"fname=seal\xf0\x9f\x94\x91"}),
         skf_error(500, k_text_invalid_param)},
        {"writefile name outside GBK", "/skf/writefile",
         dev({"fname=\xf0\x9f\x94\x91", "data=AAAA"}), skf_error(500, k_text_invalid_param)},
        {"writefile", "/skf/writefile",
         dev({"fname=新文件", "data=" + base64_encode("new content")}),
         k_ok_head + "写入文件成功!\"}"},
        {"written file read after the listing", "/skf/readfile", dev({"fname=新文件", "seal=0"}),
         k_data_head + base64_encode("new content") + "\"}"},
        {"deletefile", "/skf/deletefile", dev({"fname=印章"}), k_ok_head + "删除文件成功!\"}"},
        {"deleted file read after the listing", "/skf/readfile", dev({"fname=印章", "seal=0"}),
         skf_error(404, k_text_no_file)},
        {"deleted file deleted again", "/skf/deletefile", dev({"fname=印章"}),
         skf_error(404, k_text_no_file)},
        {"enumfiles after the changes", "/skf/enumfiles", dev(),
         R"({"status": 200, "message":"success", "data": "seal.dat@##@新文件"})"},
    };
    for (const auto& c : with_files) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(c.path, c.fields), c.expected);
    }
    // The new file's name is GBK on the key: 新文件.
    EXPECT_EQ(key_file_content("\"$(printf '\\320\\302\\316\\304\\274\\376')\""), "new content");
}

// One 5-byte write over a 100-byte file, with the result checked on the key afterwards.
TEST_F(SkfFileRoutes, WriteReplacesAndRemovesCacheFile) {
    key_file("CacheFile", "cache");
    key_file("f.bin", std::string(100, 'x'));
    EXPECT_EQ(post("/skf/enumfiles", dev()),
              R"({"status": 200, "message":"success", "data": "f.bin"})");
    EXPECT_EQ(post("/skf/writefile", dev({"fname=f.bin", "data=" + base64_encode("short")})),
              k_ok_head + "写入文件成功!\"}");
    EXPECT_EQ(key_file_content("f.bin"), "short") << "exactly the new data's size";
    // show lists the key's contents, and CacheFile was on the key before the write.
    EXPECT_EQ(cli("show DEV1").find("CacheFile"), std::string::npos)
        << "every write removes CacheFile";
}

TEST_F(SkfFileRoutes, FailedWriteKeepsTheOldFile) {
    key_file("keep.bin", "old content");
    // A fault in either entry point the write may use fails the request with the key's failure
    // text and leaves the old content.
    for (const char* entry : {"SKF_WriteFile", "SKF_CreateFile"}) {
        SCOPED_TRACE(entry);
        fault(entry, 0x0A000001);
        EXPECT_EQ(
            post("/skf/writefile", dev({"fname=keep.bin", "data=" + base64_encode("new content")})),
            skf_error(500, "失败"));
        EXPECT_EQ(key_file_content("keep.bin"), "old content");
    }
    // Without the login the key refuses the write, and the old file stays too.
    EXPECT_EQ(post("/skf/clearsecurestate", dev()), k_ok_head + "清除应用当前的安全状态成功!\"}");
    // Clearing the security state drops the login made in SetUp, so this write runs without the
    // user's write right.
    const std::string refused =
        post("/skf/writefile", dev({"fname=keep.bin", "data=" + base64_encode("x")}));
    EXPECT_EQ(refused, skf_error(500, "文件已经存在")) << "the key kept the file it may not delete";
    EXPECT_EQ(key_file_content("keep.bin"), "old content");
}

TEST_F(SkfFileRoutes, ListingFailures) {
    key_file("a.bin", "a");
    // With this code the listing is answered 500 with the not-supported text; with the next code
    // it is 404, the status of any other listing failure.
    fault("SKF_EnumFiles", 0x0A000003);
    EXPECT_EQ(post("/skf/enumfiles", dev()), skf_error(500, k_text_not_supported));
    fault("SKF_EnumFiles", 0x0A000001);
    EXPECT_EQ(post("/skf/enumfiles", dev()), skf_error(404, "失败"));
    // With reads failing and a.bin the only file, readfile without fname has tried every listed
    // file and answers with the last read's code.
    fault("SKF_ReadFile", 0x0A000001);
    EXPECT_EQ(post("/skf/readfile", dev({"seal=0"})), skf_error(500, "失败"))
        << "the last read's code";
    // The next identical request reads a.bin, so the injected read fault did not outlast the
    // request before it.
    EXPECT_EQ(post("/skf/readfile", dev({"seal=0"})), k_data_head + base64_encode("a") + "\"}");
}

}  // namespace
}  // namespace velmora::skf_routes_test
