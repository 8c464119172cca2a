// The /skf device and PIN routes over HTTPS with curl against a running velmora_host and
// the software USB key: exact reply bytes for successes, parameter rules, missing
// objects and failed operations; retries, locking, a pulled key, a missing module; a
// PIN unblock authorised by an SM2 signature made by the openssl command line; two
// clients on one key.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "core/codecs.h"
#include "service/skf_routes_fixture.h"

namespace velmora::skf_routes_test {
namespace {

// Fixture for the device and PIN routes; each case posts one form to the running service and
// compares the whole reply body.
class SkfDeviceRoutes : public skf_routes_fixture {
  protected:
    // One request: a trace name, the route path, its form fields as "name=value" strings, and the
    // exact body expected back.
    struct route_case {
        const char* name;
        const char* path;
        std::vector<std::string> fields;
        std::string expected;
    };
    // Cases run in list order against one key, so each sees the state that earlier cases left;
    // EXPECT_EQ lets the rest run after a mismatch, and SCOPED_TRACE names the case that failed.
    static void run_cases(const std::vector<route_case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(post(c.path, c.fields), c.expected);
        }
    }
};

// The start of every success message reply; the route's text and "\"}" follow. The getpininfo
// replies are compact JSON without this spacing, so they are spelled out whole.
const std::string k_ok_head = R"({"status": 200, "message":")";

TEST_F(SkfDeviceRoutes, RepliesByteForByte) {
    // The provider field alone, for cases that name no device or name a devname other than the one
    // dev() supplies.
    const std::string prov = std::string("provider=") + k_provider;
    // Order matters here: "verifypin wrong" leaves 7 retries before the right PIN, changepin turns
    // the user PIN into 11112222 for "pin changed", and the admin-PIN unblock sets it to 22223333.
    // Bad-format positions count from 1: the "/" of "a/b" is at 2 and the "X" of "XYZ" at 1, while
    // an 11-digit PIN is one over the maximum of 10.
    run_cases({
        {"enumdev one device",
         "/skf/enumdev",
         {prov},
         R"({"status": 200, "message":"success", "data": "5A3C0001F00D"})"},
        {"enumdev without provider",
         "/skf/enumdev",
         {},
         R"({"status": 400, "message":"Missing Parameter:[provider]!"})"},
        {"enumdev provider bad format",
         "/skf/enumdev",
         {"provider=a/b"},
         R"({"status": 400, "message":"Parameter:[provider] bad format at position [2]!"})"},
        {"enumdev module missing",
         "/skf/enumdev",
         {"provider=no_such_module"},
         skf_error(500, k_text_not_supported)},
        {"getdevstate", "/skf/getdevstate", dev(),
         R"({"status": 200, "message":"success", "data": "DEV_PRESENT_STATE"})"},
        {"getdevstate devname not hex",
         "/skf/getdevstate",
         {prov, "devname=XYZ"},
         R"({"status": 400, "message":"Parameter:[devname] bad format at position [1]!"})"},
        {"getdevstate unknown device",
         "/skf/getdevstate",
         {prov, "devname=ABCDEF"},
         skf_error(404, k_text_no_device)},
        {"setlabel", "/skf/setlabel", dev({"label=NEW-LABEL"}), k_ok_head + "设置设备标签成功!\"}"},
        {"setlabel without label", "/skf/setlabel", dev(),
         R"({"status": 400, "message":"Missing Parameter:[label]!"})"},
        {"devauth", "/skf/devauth", dev({std::string("authkey=") + k_auth_key_hex}),
         k_ok_head + "设备认证成功!!\"}"},
        {"devauth wrong key", "/skf/devauth", dev({"authkey=FFFFFFFFFFFFFFFF"}),
         skf_error(500, "失败")},
        {"devauth without authkey", "/skf/devauth", dev(),
         R"({"status": 400, "message":"Missing Parameter:[authkey]!"})"},
        {"devauth unknown device",
         "/skf/devauth",
         {prov, "devname=ABCDEF", "authkey=00"},
         skf_error(404, k_text_no_device)},
        {"getpininfo", "/skf/getpininfo", dev(),
         R"({"status":200,"message":"success","MaxRetryCount":8,"RemainRetryCount":8,"DefaultPin":1})"},
        {"getpininfo admin by name", "/skf/getpininfo", dev({"appname=APP", "pintype=ADMIN_TYPE"}),
         R"({"status":200,"message":"success","MaxRetryCount":8,"RemainRetryCount":8,"DefaultPin":1})"},
        {"getpininfo unknown application", "/skf/getpininfo", dev({"appname=NOAPP"}),
         skf_error(404, k_text_no_application)},
        {"verifypin", "/skf/verifypin", dev({std::string("pin=") + k_user_pin}),
         k_ok_head + "校验PIN成功!\"}"},
        {"verifypin admin", "/skf/verifypin",
         dev({std::string("pin=") + k_admin_pin, "pintype=ADMIN_TYPE"}),
         k_ok_head + "校验PIN成功!\"}"},
        {"verifypin wrong", "/skf/verifypin", dev({"pin=00000000"}),
         R"({"status": 400, "message":"PIN不正确!", "RemainRetryCount": "7"})"},
        {"verifypin right again resets", "/skf/verifypin", dev({std::string("pin=") + k_user_pin}),
         k_ok_head + "校验PIN成功!\"}"},
        {"verifypin pin too long", "/skf/verifypin", dev({"pin=12345678901"}),
         R"({"status": 400, "message":"Parameter:[pin] exceeds MAX length [10]!"})"},
        {"verifypin unknown application", "/skf/verifypin", dev({"pin=1", "appname=NOAPP"}),
         skf_error(404, k_text_no_application)},
        {"clearsecurestate", "/skf/clearsecurestate", dev(),
         k_ok_head + "清除应用当前的安全状态成功!\"}"},
        {"changepin wrong old", "/skf/changepin", dev({"oldpin=00000000", "newpin=11112222"}),
         skf_error(500, k_text_pin_incorrect)},
        {"changepin", "/skf/changepin",
         dev({std::string("oldpin=") + k_user_pin, "newpin=11112222"}),
         k_ok_head + "修改PIN成功!\"}"},
        {"changepin without newpin", "/skf/changepin", dev({"oldpin=1"}),
         R"({"status": 400, "message":"Missing Parameter:[newpin]!"})"},
        {"pin changed", "/skf/verifypin", dev({"pin=11112222"}), k_ok_head + "校验PIN成功!\"}"},
        {"unblockpin by admin pin", "/skf/unblockpin",
         dev({std::string("adminpin=") + k_admin_pin, "newuserpin=22223333"}),
         k_ok_head + "解锁PIN成功!\"}"},
        {"unblockpin extcode alone", "/skf/unblockpin", dev({"newuserpin=22223333", "extcode=42"}),
         skf_error(500, k_text_invalid_param)},
        {"unblockpin without newuserpin", "/skf/unblockpin", dev({"adminpin=1"}),
         R"({"status": 400, "message":"Missing Parameter:[newuserpin]!"})"},
        {"unblockpin bad signature", "/skf/unblockpin",
         dev({"newuserpin=22223333", "extcode=42", "signature=MEQCIA=="}),
         skf_error(500, "HASH值不相等")},
    });
}

TEST_F(SkfDeviceRoutes, GetDevInfoInOrderWithTextsAsUtf8) {
    // A GBK label (飞天证书) that fills its whole field without a terminator: 16 GBK
    // characters, 32 bytes.
    std::string gbk_hex;
    // Four copies of an 8-byte pattern make 64 hex digits, which is 32 bytes for the label.
    for (int i = 0; i < 4; ++i) gbk_hex += "b7c9ccecd6a4cae9";
    // The label is written behind the service by the command line as raw bytes, so no conversion
    // happens on the way to the key.
    cli("set-label DEV1 --hex " + gbk_hex);
    const std::string body = post("/skf/getdevinfo", dev());
    boost::system::error_code ec;
    // Parsing with an error_code keeps a non-JSON body from throwing, and the assertion then
    // prints that body.
    boost::json::value v = boost::json::parse(body, ec);
    ASSERT_FALSE(ec) << body;
    const auto& o = v.as_object();
    std::vector<std::string> keys;
    // Iteration follows the parsed document's order, so keys lists the reply's fields as they were
    // sent.
    for (const auto& m : o) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "status", "message", "Version", "Manufacturer", "Issuer", "Label",
                        "SerialNumber", "HWVersion", "FirmwareVersion", "AlgSymCap", "AlgAsymCap",
                        "AlgHashCap", "DevAuthAlgId", "TotalSpace", "FreeSpace"}));
    EXPECT_EQ(o.at("status"), 200);
    EXPECT_EQ(o.at("Version"), "1.0");
    EXPECT_EQ(o.at("Manufacturer"), "Velmora");
    EXPECT_EQ(o.at("Issuer"), "Velmora-CA");
    // All 32 bytes come back as 16 characters; a read cut short of the field's width would lose
    // characters here.
    EXPECT_EQ(o.at("Label"), "飞天证书飞天证书飞天证书飞天证书");
    EXPECT_EQ(o.at("SerialNumber"), k_serial);
    EXPECT_EQ(o.at("AlgSymCap"), 0x41F);
    EXPECT_EQ(o.at("AlgHashCap"), 7);
    EXPECT_EQ(o.at("DevAuthAlgId"), 0x401);
    EXPECT_TRUE(o.at("FreeSpace").is_number());
    // "00" is valid hex but names no device, so the lookup answers 404.
    EXPECT_EQ(post("/skf/getdevinfo", {std::string("provider=") + k_provider, "devname=00"}),
              skf_error(404, k_text_no_device));
}

TEST_F(SkfDeviceRoutes, EnumDevJoinsNamesAndReplacesOtherProviders) {
    // A second device under the same provider; the listing joins both serials with "@##@".
    cli(std::string("create-device DEV2 --serial 5A3C0002F00D --auth-key ") + k_auth_key_hex);
    EXPECT_EQ(post("/skf/enumdev", {std::string("provider=") + k_provider}),
              R"({"status": 200, "message":"success", "data": "5A3C0001F00D@##@5A3C0002F00D"})");
    // The second argument to cli puts this device under another provider, which the service lists
    // by that provider's own name.
    cli(std::string("create-device AB01 --auth-key ") + k_auth_key_hex, "mtoken_gm3000");
    EXPECT_EQ(post("/skf/enumdev", {"provider=mtoken_gm3000"}),
              R"({"status": 200, "message":"success", "data": "AB01"})");
    // After the other provider is listed, DEV1 of the first provider is unknown to the service.
    EXPECT_EQ(post("/skf/getdevstate", dev()), skf_error(404, k_text_no_device))
        << "an enumeration of one provider drops the devices of the others";
    // With its only device gone, that provider's listing is empty and is answered 404 with the
    // no-device text.
    cli("delete-device AB01", "mtoken_gm3000");
    EXPECT_EQ(post("/skf/enumdev", {"provider=mtoken_gm3000"}), skf_error(404, k_text_no_device));
}

// A wrong PIN is a 400 reply that keeps the connection, with RemainRetryCount falling from 7 to 6
// over two requests on it; a 404 for an unknown application or a 400 for a missing pin closes it.
TEST_F(SkfDeviceRoutes, WrongPinKeepsTheConnectionOtherFailuresCloseIt) {
    std::string bodies;
    EXPECT_TRUE(connection_kept("/skf/verifypin", dev({"pin=00000000"}), &bodies));
    EXPECT_EQ(bodies, R"({"status": 400, "message":"PIN不正确!", "RemainRetryCount": "7"}[1])"
                      R"({"status": 400, "message":"PIN不正确!", "RemainRetryCount": "6"}[0])");
    // A success keeps the connection too.
    EXPECT_TRUE(connection_kept("/skf/getdevstate", dev()));
    EXPECT_FALSE(connection_kept("/skf/getpininfo", dev({"appname=NOAPP"})));
    EXPECT_FALSE(connection_kept("/skf/verifypin", dev()));
}

TEST_F(SkfDeviceRoutes, LockedPinPulledKeyAndPinsInQuery) {
    // An application with only 2 retries and its own PINs, so two wrong PINs lock it.
    cli("create-app DEV1 LOW --retries 2 --admin-pin 11110000 --user-pin 22220000");
    // Once the application is locked, even the right user PIN is refused until the admin PIN
    // unblocks it and sets 33330000.
    run_cases({
        {"first wrong", "/skf/verifypin", dev({"appname=LOW", "pin=99999999"}),
         R"({"status": 400, "message":"PIN不正确!", "RemainRetryCount": "1"})"},
        {"second wrong locks", "/skf/verifypin", dev({"appname=LOW", "pin=99999999"}),
         skf_error(500, k_text_pin_locked)},
        {"right pin while locked", "/skf/verifypin", dev({"appname=LOW", "pin=22220000"}),
         skf_error(500, k_text_pin_locked)},
        {"unblock", "/skf/unblockpin",
         dev({"appname=LOW", "adminpin=11110000", "newuserpin=33330000"}),
         k_ok_head + "解锁PIN成功!\"}"},
    });
    // PINs are taken from the query string too.
    EXPECT_EQ(get("/skf/verifypin", dev({"appname=LOW", "pin=33330000"})),
              k_ok_head + "校验PIN成功!\"}");

    // A pulled key: the open application and the connected device answer its code.
    cli("remove-device DEV1");
    // Both answer 500 with the removed-device code, rather than the 404 of a failed lookup.
    EXPECT_EQ(post("/skf/getpininfo", dev({"appname=LOW"})), skf_error(500, k_text_device_removed));
    EXPECT_EQ(post("/skf/setlabel", dev({"label=X"})), skf_error(500, k_text_device_removed));
}

TEST_F(SkfDeviceRoutes, UnblockBySignatureOverTheJoinedTexts) {
    // Lock the user PIN first.
    cli(std::string("create-app DEV1 ONE --retries 1 --admin-pin ") + k_admin_pin +
        " --user-pin 22220000");
    // With a single retry, one wrong PIN locks the application at once.
    EXPECT_EQ(post("/skf/verifypin", dev({"appname=ONE", "pin=99999999"})),
              skf_error(500, k_text_pin_locked));

    // The authorisation: SM2 over provider + devname + extcode + newuserpin.
    const std::string message = std::string(k_provider) + k_serial + "EXT42" + "44445555";
    test::write_file(scratch("unblock.msg"), message);
    std::string out;
    // Signs with SM3 as the digest and the fixture's SM2 distinguishing ID, then base64-encodes on
    // one line (-A) so the signature fits one form field; a non-zero exit stops the test and
    // prints the output.
    ASSERT_EQ(test::run_command(
                  "openssl pkeyutl -sign -inkey " + shell_quote(scratch("unblock.pem").string()) +
                      " -rawin -digest sm3 -pkeyopt distid:" + k_sm2_distid + " -in " +
                      shell_quote(scratch("unblock.msg").string()) + " | openssl base64 -A",
                  out, true),
              0)
        << out;
    const std::string signature = out;
    // Same signature with extcode EXT43: the rebuilt text differs from the signed one, so the key
    // reports unequal hashes.
    EXPECT_EQ(post("/skf/unblockpin", dev({"appname=ONE", "extcode=EXT43", "newuserpin=44445555",
                                           "signature=" + signature})),
              skf_error(500, "HASH值不相等"))
        << "another extcode";
    EXPECT_EQ(post("/skf/unblockpin", dev({"appname=ONE", "extcode=EXT42", "newuserpin=44445555",
                                           "signature=" + signature})),
              k_ok_head + "解锁PIN成功!\"}");
    // The unblock set the user PIN to the newuserpin, 44445555.
    EXPECT_EQ(post("/skf/verifypin", dev({"appname=ONE", "pin=44445555"})),
              k_ok_head + "校验PIN成功!\"}");
}

TEST_F(SkfDeviceRoutes, DeviceAuthenticationOpensManagement) {
    // A key that asks for device authentication before its label or applications change.
    cli(std::string("create-device DEV2 --serial 5A3C0002F00D --auth-key ") + k_auth_key_hex);
    // Listing the provider first brings DEV2 to the service; its reply is not checked.
    post("/skf/enumdev", {std::string("provider=") + k_provider});
    const std::vector<std::string> dev2 = {std::string("provider=") + k_provider,
                                           "devname=5A3C0002F00D"};
    // Puts DEV2's provider and devname in front of the extra fields.
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), dev2.begin(), dev2.end());
        return more;
    };
    // Before devauth, the key's security state refuses both a label change and a new application.
    EXPECT_EQ(post("/skf/setlabel", with({"label=L"})), skf_error(500, "安全状态不满足"));
    EXPECT_EQ(post("/skf/createapplication", with({"appname=A2"})),
              skf_error(500, "安全状态不满足"));
    EXPECT_EQ(post("/skf/devauth", with({std::string("authkey=") + k_auth_key_hex})),
              k_ok_head + "设备认证成功!!\"}");
    // After one devauth the same requests succeed, and createapplication also returns the new name
    // in data.
    EXPECT_EQ(post("/skf/setlabel", with({"label=L"})), k_ok_head + "设置设备标签成功!\"}");
    EXPECT_EQ(post("/skf/createapplication", with({"appname=A2"})),
              k_ok_head + "创建应用成功!\", \"data\": \"A2\"}");
}

TEST_F(SkfDeviceRoutes, DevInitializeUsesTheInstallationSettings) {
    // With no authkey and no appname, the key comes from device_auth_key and the application is
    // named JITAPPLICATION_SM2.
    EXPECT_EQ(post("/skf/devinitialize", dev()), k_ok_head + "设备初始化成功!!\"}");
    EXPECT_EQ(post("/skf/getpininfo", dev({"appname=APP"})), skf_error(404, k_text_no_application))
        << "the old applications are gone";
    // The one new application carries the settings' PINs.
    EXPECT_EQ(post("/skf/verifypin",
                   dev({"appname=JITAPPLICATION_SM2", std::string("pin=") + k_user_pin})),
              k_ok_head + "校验PIN成功!\"}");
    EXPECT_EQ(
        post("/skf/verifypin", dev({"appname=JITAPPLICATION_SM2", std::string("pin=") + k_admin_pin,
                                    "pintype=ADMIN_TYPE"})),
        k_ok_head + "校验PIN成功!\"}");
    // An authkey in the request is used instead of the setting, and a wrong one fails with the
    // key's failure text.
    EXPECT_EQ(post("/skf/devinitialize", dev({"authkey=0102", "appname=OTHER"})),
              skf_error(500, "失败"));
    EXPECT_EQ(post("/skf/devinitialize",
                   dev({std::string("authkey=") + k_auth_key_hex, "appname=OTHER"})),
              k_ok_head + "设备初始化成功!!\"}");
    // Without appname, getpininfo uses the first application, which after the second
    // initialisation is OTHER with 8 of 8 retries.
    EXPECT_EQ(
        post("/skf/getpininfo", dev()),
        R"({"status":200,"message":"success","MaxRetryCount":8,"RemainRetryCount":8,"DefaultPin":1})")
        << "the first application is now OTHER";
}

TEST_F(SkfDeviceRoutes, TwoClientsOnOneKeySerialise) {
    // One client rebuilds the registry again and again (every device disconnected and
    // dropped, its applications closed) while the other logs in and reads the PIN
    // state. Under the locks each request sees the registry whole, before or after a
    // rebuild, so every reply of both is a success.
    const std::string prov = std::string("provider=") + k_provider;
    // a collects the listing replies and b the login and PIN-info replies in pairs; each vector is
    // written by one thread only and read after both joins.
    std::vector<std::string> a, b;
    std::thread ta([&] {
        for (int i = 0; i < 12; ++i) a.push_back(post("/skf/enumdev", {prov}));
    });
    std::thread tb([&] {
        for (int i = 0; i < 6; ++i) {
            b.push_back(post("/skf/verifypin", dev({std::string("pin=") + k_user_pin})));
            b.push_back(post("/skf/getpininfo", dev()));
        }
    });
    ta.join();
    tb.join();
    // Every listing, whether it overlapped a login or not, shows only DEV1's serial.
    for (const auto& r : a)
        EXPECT_EQ(r, R"({"status": 200, "message":"success", "data": "5A3C0001F00D"})");
    // Even indices hold the verifypin replies and odd ones the getpininfo replies;
    // RemainRetryCount stays at 8 because every login succeeds.
    for (size_t i = 0; i < b.size(); i += 2) {
        EXPECT_EQ(b[i], k_ok_head + "校验PIN成功!\"}");
        EXPECT_EQ(
            b[i + 1],
            R"({"status":200,"message":"success","MaxRetryCount":8,"RemainRetryCount":8,"DefaultPin":1})");
    }
}

}  // namespace
}  // namespace velmora::skf_routes_test
