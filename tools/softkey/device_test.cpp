// Devices through the C entry points: module files, enumeration and size queries,
// DEVINFO bytes, labels, device authentication, handle validation, a pulled device,
// the fault table, the journal, and the variant without SKF_ImportExtECCKeyPair.
#include <cstdio>

#include <atomic>
#include <thread>

#include "tools/softkey/sar_codes.h"
#include "tools/softkey/softkey_fixture.h"

namespace softkey::test {
namespace {

using velmora::test::bin_dir;
using velmora::test::bytes_equal;
using velmora::test::from_hex;

class SoftkeyDevice : public softkey_fixture {};

// Each module name must be its own regular file in the binary folder, not a symlink, because
// symlink_status does not follow links and a link would fail is_regular_file. Each must also load,
// and only the softkey_test_no_ext_ecc variant may report exactly one missing entry point.
TEST(SoftkeyModules, OneRegularFilePerModuleName) {
    for (const char* name : {"mtoken_gm3000", "ShuttleCsp11_3000GM", "CFCA_UKEY_GMAPI",
                             "softkey_test_module", "softkey_test_no_ext_ecc"}) {
        SCOPED_TRACE(name);
        auto p = bin_dir() / (std::string(name) + ".so");
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(p)));
        skf_module m(name);
        ASSERT_NE(m.so, nullptr);
        EXPECT_EQ(m.missing, std::string(name) == "softkey_test_no_ext_ecc" ? 1 : 0);
    }
    // The variant's one missing entry point is the ECC import; its RSA counterpart is still
    // resolved, so only that one symbol is absent.
    skf_module variant("softkey_test_no_ext_ecc");
    EXPECT_EQ(variant.ImportExtECCKeyPair, nullptr);
    EXPECT_NE(variant.ImportExtRSAKeyPair, nullptr);
}

// DEV1 comes from the fixture and DEV2 is made here, so both are present. GONE is created and then
// removed, so its file remains but the device is absent.
TEST_F(SoftkeyDevice, EnumerationListsPresentDevicesWithSizeQuery) {
    cli("create-device DEV2 --auth-key 01");
    cli("create-device GONE --auth-key 01");
    cli("remove-device GONE");
    ULONG size = 0;
    // A null buffer is a size query: "DEV1\0DEV2\0\0" is 4 + 1 + 4 + 1 + 1 = 11 bytes, the final
    // NUL closing the list.
    ASSERT_EQ(skf().EnumDev(1, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 11u);  // "DEV1\0DEV2\0\0"
    // The buffer is one byte short of 11. The call answers SAR_BUFFER_TOO_SMALL and still writes
    // the full required size back through the pointer.
    std::vector<char> buf(size - 1);
    ULONG short_size = static_cast<ULONG>(buf.size());
    EXPECT_EQ(skf().EnumDev(1, buf.data(), &short_size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_size, 11u);
    char list[1024] = {};
    size = sizeof list;
    ASSERT_EQ(skf().EnumDev(1, list, &size), SAR_OK);
    EXPECT_EQ(split_names(list, size), (std::vector<std::string>{"DEV1", "DEV2"}));
    size = sizeof list;
    // With bPresent 0 every readable device file is listed, so the absent GONE appears after the
    // present devices in sorted order.
    ASSERT_EQ(skf().EnumDev(0, list, &size), SAR_OK);
    EXPECT_EQ(split_names(list, size), (std::vector<std::string>{"DEV1", "DEV2", "GONE"}));
    // The state starts at a value the call has to overwrite, so the checks see only what
    // GetDevState wrote.
    ULONG state = 9;
    EXPECT_EQ(skf().GetDevState(s("GONE"), &state), SAR_OK);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
    EXPECT_EQ(skf().GetDevState(s("DEV2"), &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);
    DEVHANDLE h = nullptr;
    // An absent device and a name with no file at all give the same answer, so callers cannot tell
    // them apart by the code.
    EXPECT_EQ(skf().ConnectDev(s("GONE"), &h), SAR_DEVICE_NOT_EXIST);
    EXPECT_EQ(skf().ConnectDev(s("NOPE"), &h), SAR_DEVICE_NOT_EXIST);
}

// The DEVINFO record is compared byte by byte. Multi-byte numbers are little-endian, so "00000100"
// is 0x00010000, or 65536, and "00040000" is 0x400, or 1024.
TEST_F(SoftkeyDevice, DevinfoBytesMatchTheRecordLayout) {
    // Serial and label fill their 32 bytes: no terminator in either field.
    cli("create-device FULL --serial 0123456789ABCDEF0123456789ABCDEF --label "
        "LABEL-OF-THIRTY-TWO-BYTES-EXACT --manufacturer Maker --issuer Issuer --auth-key 01");
    // The label given at creation is 31 bytes. This replaces it with a 32-byte one, passed as hex,
    // so the field ends up full with no NUL.
    cli("set-label FULL --hex " +
        velmora::test::to_hex(velmora::test::to_bytes("LABEL-OF-THIRTY-TWO-BYTES-EXACTX")));
    DEVHANDLE h = connect("FULL");
    // The buffer is 8 bytes longer than DEVINFO and filled with 0xEE, so any write past the record
    // shows in the tail.
    std::vector<uint8_t> raw(sizeof(DEVINFO) + 8, 0xEE);
    ASSERT_EQ(skf().GetDevInfo(h, reinterpret_cast<DEVINFO*>(raw.data())), SAR_OK);
    // Pads a text field with zeros to its fixed width, the way unused bytes of each character
    // array must read.
    auto text = [](const std::string& t, size_t width) {
        bytes b(t.begin(), t.end());
        b.resize(width, 0);
        return b;
    };
    // The record opens with a two-byte version, major 1 and minor 0.
    bytes expected = {1, 0};
    auto append = [&](const bytes& b) { expected.insert(expected.end(), b.begin(), b.end()); };
    append(text("Maker", 64));
    append(text("Issuer", 64));
    append(text("LABEL-OF-THIRTY-TWO-BYTES-EXACTX", 32));
    append(text("0123456789ABCDEF0123456789ABCDEF", 32));
    append(from_hex("0100 0100"));          // hardware, firmware versions
    append(from_hex("1F040000"));           // SM4 ECB, CBC, CFB, OFB, MAC
    append(from_hex("00050300"));           // RSA, SM2-1, SM2-3
    append(from_hex("07000000"));           // SM3, SHA-1, SHA-256
    append(from_hex("01040000"));           // device authentication with SM4-ECB
    append(from_hex("00000100 00000100"));  // total and free space: 65536, nothing used
    append(from_hex("00040000 00100000"));  // MaxECCBufferSize 1024, MaxBufferSize 4096
    append(bytes(64, 0));
    // The total is 2 + 64 + 64 + 32 + 32 + 4 version bytes + 16 for the four capability words + 16
    // for the four size words + 64 reserved = 294.
    ASSERT_EQ(expected.size(), 294u);
    EXPECT_PRED_FORMAT2(bytes_equal, bytes(raw.begin(), raw.begin() + 294), expected);
    // The entry point copies exactly sizeof(DEVINFO), so the 8 extra bytes keep their 0xEE fill.
    EXPECT_PRED_FORMAT2(bytes_equal, bytes(raw.begin() + 294, raw.end()), bytes(8, 0xEE));
}

TEST_F(SoftkeyDevice, LabelsUpTo32BytesAndChineseText) {
    DEVHANDLE h = connect();
    // Four CJK characters of 3 UTF-8 bytes each make 12 bytes, well under the 32-byte limit; the
    // limit counts bytes, not characters.
    const std::string chinese = "测试钥匙";  // UTF-8, 12 bytes
    EXPECT_EQ(skf().SetLabel(h, const_cast<char*>(chinese.c_str())), SAR_OK);
    DEVINFO info{};
    ASSERT_EQ(skf().GetDevInfo(h, &info), SAR_OK);
    // strnlen is bounded at 32 because a full label has no terminator.
    EXPECT_EQ(std::string(info.Label, strnlen(info.Label, 32)), chinese);
    EXPECT_EQ(std::string(info.SerialNumber), "5A3C0001F00D");
    std::string too_long(33, 'x');
    // 33 bytes is one past the limit, so the label is refused.
    EXPECT_EQ(skf().SetLabel(h, too_long.data()), SAR_INVALIDPARAMERR);
    // The new label is stored in the device file, so the tool's show output reads it back.
    EXPECT_NE(cli("show DEV1").find(chinese), std::string::npos);
    // A device made without a serial gets one of hex digits, not its name.
    cli("create-device PLAIN --auth-key 01");
    DEVINFO plain{};
    ASSERT_EQ(skf().GetDevInfo(connect("PLAIN"), &plain), SAR_OK);
    std::string serial(plain.SerialNumber, strnlen(plain.SerialNumber, 32));
    // A generated serial is 16 uppercase hex digits and is NUL-terminated within the 32-byte
    // field.
    EXPECT_EQ(serial.size(), 16u);
    EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST_F(SoftkeyDevice, DeviceAuthenticationOverTheLastRandom) {
    cli("create-device AUTH --auth-key 0102030405060708");
    bytes key = from_hex("0102030405060708");
    key.resize(16, 0);  // an 8-byte key is the 16-byte SM4 key zero-padded
    DEVHANDLE h = connect("AUTH");
    bytes response(16, 0);
    EXPECT_EQ(skf().DevAuth(h, response.data(), 16), SAR_FAIL);  // no challenge yet

    HAPPLICATION app = nullptr;
    // Without device authentication, creating an application is refused with a security-state
    // error rather than a parameter error.
    EXPECT_EQ(skf().CreateApplication(h, s("A"), s(k_admin_pin), 8, s(k_user_pin), 8, 0xFF, &app),
              SAR_SECURITY_STATE_UNSATISFIED);

    bytes random(8);
    // Authentication answers the most recent random. The helper derives the expected response from
    // this 8-byte random and the zero-padded key.
    ASSERT_EQ(skf().GenRandom(h, random.data(), 8), SAR_OK);
    response = dev_auth_response(random, key);
    ASSERT_EQ(skf().DevAuth(h, response.data(), 16), SAR_OK);
    EXPECT_EQ(skf().CreateApplication(h, s("A"), s(k_admin_pin), 8, s(k_user_pin), 8, 0xFF, &app),
              SAR_OK);
    // A response serves once: the random is used up.
    EXPECT_EQ(skf().DevAuth(h, response.data(), 16), SAR_FAIL);

    // Wrong responses count down to the lock; the right one no longer helps then.
    for (int i = 9; i >= 1; --i) {
        ASSERT_EQ(skf().GenRandom(h, random.data(), 8), SAR_OK);
        bytes wrong = dev_auth_response(random, bytes(16, 0x55));
        EXPECT_EQ(skf().DevAuth(h, wrong.data(), 16), SAR_FAIL) << i;
    }
    ASSERT_EQ(skf().GenRandom(h, random.data(), 8), SAR_OK);
    bytes wrong = dev_auth_response(random, bytes(16, 0x55));
    // The tenth wrong answer leaves no attempt, so it answers SAR_DEVICE_AUTH_LOCKED instead of
    // SAR_FAIL.
    EXPECT_EQ(skf().DevAuth(h, wrong.data(), 16), SAR_DEVICE_AUTH_LOCKED);
    ASSERT_EQ(skf().GenRandom(h, random.data(), 8), SAR_OK);
    response = dev_auth_response(random, key);
    // Once locked, even a correct response over a fresh random is refused with the same lock code.
    EXPECT_EQ(skf().DevAuth(h, response.data(), 16), SAR_DEVICE_AUTH_LOCKED);
    // The tool reports the remaining and maximum attempts, here 0 of 10.
    EXPECT_NE(cli("show AUTH").find("auth=0/10"), std::string::npos);
}

TEST_F(SoftkeyDevice, HandlesAreUniqueAndStaleOnesAreRefused) {
    DEVHANDLE a = connect();
    DEVHANDLE b = connect();
    EXPECT_NE(a, b);
    HAPPLICATION app = open_app(a);
    HCONTAINER cont = open_container(app);
    ULONG type = 7;
    // The type starts at 7 so the check sees the value written; a freshly opened container reports
    // type 0.
    EXPECT_EQ(skf().GetContainerType(cont, &type), SAR_OK);
    EXPECT_EQ(type, 0u);
    // A handle of another kind is no handle at all.
    DEVINFO info;
    EXPECT_EQ(skf().GetDevInfo(app, &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf().GetContainerType(app, &type), SAR_INVALIDHANDLEERR);
    // An arbitrary pointer value and null are both refused without a crash, so every handle is
    // looked up among issued ones before use.
    EXPECT_EQ(skf().GetDevInfo(reinterpret_cast<DEVHANDLE>(0x1234), &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf().GetDevInfo(nullptr, &info), SAR_INVALIDHANDLEERR);
    // Disconnecting releases everything made under the connection.
    ASSERT_EQ(skf().DisConnectDev(a), SAR_OK);
    // Disconnecting releases the device handle and the application and container opened under it,
    // and a second disconnect finds no handle.
    EXPECT_EQ(skf().GetDevInfo(a, &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf().ClearSecureState(app), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf().GetContainerType(cont, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf().DisConnectDev(a), SAR_INVALIDHANDLEERR);
    // A separate connection to the same device survives the release of the other one.
    EXPECT_EQ(skf().GetDevInfo(b, &info), SAR_OK);
    // A new handle never takes the value of an old one.
    DEVHANDLE c = connect();
    EXPECT_NE(c, a);
    // The new connection works end to end, from opening an application to closing a container.
    EXPECT_EQ(skf().CloseContainer(open_container(open_app(c))), SAR_OK);
}

TEST_F(SoftkeyDevice, APulledDeviceAnswersRemovedOnItsHandles) {
    DEVHANDLE dev = connect();
    HAPPLICATION app = open_app(dev);
    HCONTAINER cont = open_container(app);
    // The device is pulled through the tool while its device, application and container handles
    // are still open.
    cli("remove-device DEV1");
    DEVINFO info;
    ULONG type = 0, retry = 0, size = 0;
    BYTE random[8];
    // Every kind of handle under the pulled device answers SAR_DEVICE_REMOVED, not
    // SAR_INVALIDHANDLEERR, so callers can tell removal from misuse.
    EXPECT_EQ(skf().GetDevInfo(dev, &info), SAR_DEVICE_REMOVED);
    EXPECT_EQ(skf().GenRandom(dev, random, 8), SAR_DEVICE_REMOVED);
    EXPECT_EQ(skf().VerifyPIN(app, 1, s(k_user_pin), &retry), SAR_DEVICE_REMOVED);
    EXPECT_EQ(skf().EnumContainer(app, nullptr, &size), SAR_DEVICE_REMOVED);
    EXPECT_EQ(skf().GetContainerType(cont, &type), SAR_DEVICE_REMOVED);
    DEVHANDLE again = nullptr;
    // While pulled, the device counts as absent, so a new connection gets the same code as an
    // unknown name.
    EXPECT_EQ(skf().ConnectDev(s("DEV1"), &again), SAR_DEVICE_NOT_EXIST);
    // Put back, it is a new insertion: the old handles stay dead, new ones work.
    cli("insert-device DEV1");
    EXPECT_EQ(skf().GetDevInfo(dev, &info), SAR_DEVICE_REMOVED);
    // Disconnecting a pulled device still answers SAR_DEVICE_REMOVED, yet it releases the handle,
    // as the next call shows.
    EXPECT_EQ(skf().DisConnectDev(dev), SAR_DEVICE_REMOVED);
    EXPECT_EQ(skf().GetDevInfo(dev, &info), SAR_INVALIDHANDLEERR);
    DEVHANDLE fresh = connect();
    EXPECT_EQ(skf().GetDevInfo(fresh, &info), SAR_OK);
}

TEST_F(SoftkeyDevice, FaultTableMakesTheNextCallFail) {
    std::string faults = path("faults").string();
    // Each line names an entry point, the code to return, and an optional count. The first line
    // fails GetDevInfo once; the second fails GenRandom twice.
    velmora::test::write_file(faults, "SKF_GetDevInfo 0x0A000002\nSKF_GenRandom 0x0A000012 2\n");
    setenv("VELMORA_SOFTKEY_FAULTS", faults.c_str(), 1);
    DEVHANDLE h = connect();
    DEVINFO info;
    BYTE r[8];
    EXPECT_EQ(skf().GetDevInfo(h, &info), SAR_UNKNOWNERR);
    EXPECT_EQ(skf().GetDevInfo(h, &info), SAR_OK);
    EXPECT_EQ(skf().GenRandom(h, r, 8), SAR_GENRANDERR);
    EXPECT_EQ(skf().GenRandom(h, r, 8), SAR_GENRANDERR);
    EXPECT_EQ(skf().GenRandom(h, r, 8), SAR_OK);
    // Entries are removed from the fault file as they are used up, so the file ends up empty.
    EXPECT_EQ(velmora::test::read_file(faults), "");
    // A count of '*' keeps the fault in place, so repeated calls keep failing.
    cli("fault SKF_EnumDev 0x0A000039 '*'");
    ULONG size = 0;
    EXPECT_EQ(skf().EnumDev(1, nullptr, &size), SAR_DEVICE_NOT_EXIST);
    EXPECT_EQ(skf().EnumDev(1, nullptr, &size), SAR_DEVICE_NOT_EXIST);
}

TEST_F(SoftkeyDevice, JournalRecordsEachCallWithItsRecordBytes) {
    std::string journal = path("journal").string();
    setenv("VELMORA_SOFTKEY_JOURNAL", journal.c_str(), 1);
    DEVHANDLE dev = connect();
    HAPPLICATION app = open_app(dev);
    ULONG retry = 0;
    // The wrong PIN's result is ignored here; only its journal line, with code 0x0A000024, is
    // checked below.
    skf().VerifyPIN(app, 1, s("99999999"), &retry);
    BYTE key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    HANDLE hkey = nullptr;
    ASSERT_EQ(skf().SetSymmKey(dev, key, SGD_SM4_CBC, &hkey), SAR_OK);
    BLOCKCIPHERPARAM param{};
    // Only the first 8 IV bytes are set; the rest of the array stays zero from
    // value-initialisation.
    for (int i = 0; i < 8; ++i) param.IV[i] = static_cast<BYTE>(0xA0 + i);
    param.IVLen = 16;
    param.PaddingType = 1;
    param.FeedBitLen = 128;
    ASSERT_EQ(skf().EncryptInit(hkey, param), SAR_OK);
    std::string text = velmora::test::read_file(journal);
    // The 44 bytes passed by value, written out by hand.
    std::string param_hex =
        "a0a1a2a3a4a5a6a7" + std::string(48, '0') + "10000000" + "01000000" + "80000000";
    EXPECT_NE(text.find("SKF_EncryptInit 0x00000000 hKey=h:"), std::string::npos) << text;
    // The structure is journaled as raw bytes. The 32-byte IV array comes first (8 set bytes, then
    // 48 zero hex digits), followed by IVLen 16, PaddingType 1 and FeedBitLen 128 as little-endian
    // 4-byte words.
    EXPECT_NE(text.find("BLOCKCIPHERPARAM=" + param_hex), std::string::npos) << text;
    // Text arguments are journaled as hex, so "DEV1" appears as 44455631, and output handles
    // appear with an h: prefix.
    EXPECT_NE(text.find("SKF_ConnectDev 0x00000000 szName=44455631 out.hDev=h:"), std::string::npos)
        << text;
    // PINs and key bytes stay out of the journal.
    EXPECT_NE(text.find("SKF_VerifyPIN 0x0A000024"), std::string::npos) << text;
    // Secret arguments are journaled only as "secret:" and their length: 8 for the PIN, 16 for the
    // key.
    EXPECT_NE(text.find("szPIN=secret:8"), std::string::npos) << text;
    EXPECT_NE(text.find("pbKey=secret:16"), std::string::npos) << text;
    // The hex of the PIN "99999999" must not appear anywhere in the journal.
    EXPECT_EQ(text.find("3939393939393939"), std::string::npos);
}

TEST_F(SoftkeyDevice, OnlyTheTestModuleJournalsSecretsWhenAsked) {
    std::string journal = path("journal").string();
    setenv("VELMORA_SOFTKEY_JOURNAL", journal.c_str(), 1);
    setenv("VELMORA_SOFTKEY_JOURNAL_SECRETS", "1", 1);
    for (const char* module : {"mtoken_gm3000", "softkey_test_module"}) {
        SCOPED_TRACE(module);
        // The journal is deleted before each module runs, so the text read back comes from that
        // module alone.
        std::remove(journal.c_str());
        skf_module m(module);
        ASSERT_NE(m.so, nullptr);
        DEVHANDLE dev = nullptr;
        ASSERT_EQ(m.ConnectDev(s("DEV1"), &dev), SAR_OK);
        HAPPLICATION app = nullptr;
        ASSERT_EQ(m.OpenApplication(dev, s("APP"), &app), SAR_OK);
        ULONG retry = 0;
        m.VerifyPIN(app, 1, s("99999999"), &retry);
        std::string text = velmora::test::read_file(journal);
        // The PIN counts as journaled in clear only if its hex form appears; with the secrets
        // variable set, only the test module may do that.
        bool clear = text.find("szPIN=3939393939393939") != std::string::npos;
        EXPECT_EQ(clear, std::string(module) == "softkey_test_module") << text;
        m.DisConnectDev(dev);
    }
    unsetenv("VELMORA_SOFTKEY_JOURNAL_SECRETS");
}

// The tool loses nothing and says why: a damaged device file is not replaced, bad
// names and usage errors exit 2, failures exit 1 naming the file or object.
TEST_F(SoftkeyDevice, ToolRefusesWhatWouldLoseDataAndNamesItsErrors) {
    const std::string softkey =
        velmora::test::shell_quote((velmora::test::bin_dir() / "softkey").string()) + " ";
    const std::string dir = "--dir " + velmora::test::shell_quote(folder().string()) + " ";
    const std::filesystem::path dev_file = folder() / "44455631.dev";  // hex of DEV1
    const std::string intact = velmora::test::read_file(dev_file);
    // 70 KiB is more than the device's 65536 bytes of space, so writing it must fail. The same
    // file also serves as a path that is not a folder.
    velmora::test::write_binary(path("big"), bytes(70 * 1024, 0x41));
    struct {
        const char* name;
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"empty device name", dir + "create-device '' --auth-key 01", 2, "empty device name"},
        {"bad module name", "--module ../x create-device D --auth-key 01", 2,
         "unknown module ../x"},
        {"module without a value", "--module", 2, "option --module needs a value"},
        {"unknown module", "--module mtoken_gm2000 " + dir + "list", 2,
         "unknown module mtoken_gm2000 (--module); the modules are mtoken_gm3000"},
        {"folder without a value", "--dir", 2, "option --dir needs a value"},
        {"folder that does not exist", "--dir " + path("none").string() + " list", 1,
         "no such folder: " + path("none").string()},
        {"folder that is a file", "--dir " + path("big").string() + " show", 1,
         "not a folder: " + path("big").string()},
        {"unknown option before the command", "--bogus " + dir + "list", 2,
         "unknown option --bogus"},
        {"unknown command", dir + "frobnicate", 2, "unknown command frobnicate"},
        {"unknown option of the command", dir + "create-device D --lable x --auth-key 01", 2,
         "create-device has no option --lable"},
        {"option without a value", dir + "create-device D --auth-key", 2,
         "option --auth-key needs a value"},
        {"missing argument", dir + "create-app", 2, "create-app: missing device name"},
        {"missing container", dir + "gen-key DEV1 APP", 2, "gen-key: missing container name"},
        {"extra argument", dir + "list DEV1", 2, "list: unexpected argument DEV1"},
        {"bad slot", dir + "export-cert DEV1 APP C1 both", 2, "slot must be sign or enc, not both"},
        {"bad number", dir + "create-app DEV1 APP2 --admin-pin 1 --user-pin 2 --retries many", 2,
         "bad number for --retries: many"},
        {"missing data file", dir + "write-file DEV1 APP F /nonexistent/data", 1,
         "no such file: /nonexistent/data"},
        {"data file is a folder", dir + "write-file DEV1 APP F " + folder().string(), 1,
         "not a regular file"},
        {"file over the space", dir + "write-file DEV1 APP F " + path("big").string(), 1,
         "does not fit"},
        {"no such device", dir + "show NODEV", 1,
         "loading device NODEV failed: SAR_DEVICE_NOT_EXIST"},
        {"no such application", dir + "create-container DEV1 NOAPP C2", 1,
         "device DEV1 has no application NOAPP"},
        {"no such container", dir + "gen-key DEV1 APP NOC sm2", 1,
         "application APP has no container NOC"},
        {"read-file of a missing file", dir + "read-file DEV1 APP nofile", 1,
         "application APP has no file nofile"},
        {"no certificate", dir + "export-cert DEV1 APP C1 sign", 1,
         "container C1 has no sign certificate"},
        {"no key", dir + "export-pubkey DEV1 APP C1 enc", 1, "container C1 has no enc key"},
    };
    // Each case must give its exit status and print a message containing the given text; stderr is
    // captured together with stdout.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(velmora::test::run_command(softkey + c.args, out, true), c.status) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_FALSE(std::filesystem::exists(path("none"))) << "a mistyped folder is not made";
    // None of the failing commands above changed DEV1's file.
    EXPECT_EQ(velmora::test::read_file(dev_file), intact);

    // Cutting the device file in half makes it unreadable. Creating DEV1 again must then fail with
    // exit 1 and leave the damaged file as it was.
    velmora::test::write_binary(dev_file,
                                velmora::test::to_bytes(intact.substr(0, intact.size() / 2)));
    std::string out;
    EXPECT_EQ(
        velmora::test::run_command(softkey + dir + "create-device DEV1 --auth-key 01", out, true),
        1);
    EXPECT_NE(out.find("does not read"), std::string::npos) << out;
    EXPECT_EQ(velmora::test::read_file(dev_file), intact.substr(0, intact.size() / 2));

    // Help output goes to stdout with stderr discarded. It lists the commands and explains the
    // exit statuses.
    EXPECT_EQ(velmora::test::run_command(softkey + "--help 2>/dev/null", out, false), 0);
    EXPECT_NE(out.find("create-device"), std::string::npos) << out;
    EXPECT_NE(out.find("Exit status: 0 done, 1 failed, 2"), std::string::npos) << out;

    // The first device makes its folder.
    const std::string fresh = velmora::test::shell_quote(path("new/key").string());
    // The folder path is nested and does not exist yet; create-device makes it, unlike list with a
    // missing --dir folder.
    EXPECT_EQ(velmora::test::run_command(
                  softkey + "--dir " + fresh + " create-device NEW --auth-key 01", out, true),
              0)
        << out;
    EXPECT_EQ(velmora::test::run_command(softkey + "--dir " + fresh + " list", out, true), 0);
    EXPECT_EQ(out, "NEW\n");
}

TEST_F(SoftkeyDevice, EachModuleHasItsOwnFolder) {
    velmora::test::temp_dir home, own;
    // With the general folder variable unset, a module uses its own variable if set, otherwise a
    // folder under VELMORA_HOME.
    unsetenv("VELMORA_SOFTKEY_DIR");
    setenv("VELMORA_HOME", home.path().c_str(), 1);
    setenv("VELMORA_SOFTKEY_DIR_ShuttleCsp11_3000GM", own.path().c_str(), 1);
    auto tool = [](const std::string& args) {
        std::string out;
        return velmora::test::run_command(
            velmora::test::shell_quote((velmora::test::bin_dir() / "softkey").string()) + " " +
                args,
            out, true);
    };
    EXPECT_EQ(tool("--module CFCA_UKEY_GMAPI create-device CFCA-KEY --auth-key 01"), 0);
    EXPECT_EQ(tool("--module ShuttleCsp11_3000GM create-device EPASS-KEY --auth-key 01"), 0);
    // VELMORA_HOME/softkey/<module>/<hex of the device name>.dev
    EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / "softkey" / "CFCA_UKEY_GMAPI" /
                                                 "434643412d4b4559.dev"));
    // The per-module variable points ShuttleCsp11_3000GM straight at its folder, without the
    // softkey/<module> levels.
    EXPECT_TRUE(std::filesystem::is_regular_file(own.path() / "45504153532d4b4559.dev"));
    struct expectation {
        const char* module;
        std::vector<std::string> devices;
    } cases[] = {{"CFCA_UKEY_GMAPI", {"CFCA-KEY"}},
                 {"ShuttleCsp11_3000GM", {"EPASS-KEY"}},
                 {"mtoken_gm3000", {}}};
    // Each module enumerates only its own folder, so mtoken_gm3000 finds no devices in its empty
    // default folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        skf_module m(c.module);
        char list[1024];
        ULONG size = sizeof list;
        ASSERT_EQ(m.EnumDev(1, list, &size), SAR_OK);
        EXPECT_EQ(split_names(list, size), c.devices);
    }
    unsetenv("VELMORA_HOME");
    unsetenv("VELMORA_SOFTKEY_DIR_ShuttleCsp11_3000GM");
}

TEST_F(SoftkeyDevice, CallsFromSeveralThreadsAreSerialised) {
    // The shared file starts as 64 zero bytes, one 16-byte slice for each of the four threads.
    velmora::test::write_file(path("seed"), std::string(64, '\0'));
    cli("write-file DEV1 APP shared " + path("seed").string() + " --write-rights 0xFF");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            DEVHANDLE dev = nullptr;
            HAPPLICATION app = nullptr;
            // Any nonzero code counts as a failure; if OpenApplication is reached, ConnectDev has
            // already succeeded.
            if (skf().ConnectDev(s("DEV1"), &dev) || skf().OpenApplication(dev, s("APP"), &app)) {
                ++failures;
                return;
            }
            std::vector<BYTE> data(16, static_cast<BYTE>(t + 1));
            for (int i = 0; i < 10; ++i) {
                std::string label = "thread " + std::to_string(t);
                // Each thread writes only its own slice, at offset 16 * t, and sets the label on
                // every round, so calls from all threads interleave.
                if (skf().WriteFile(app, s("shared"), 16 * t, data.data(), 16) ||
                    skf().SetLabel(dev, label.data()))
                    ++failures;
            }
            // Each thread disconnects only the handle it made itself.
            skf().DisConnectDev(dev);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    HAPPLICATION app = open_app(connect());
    BYTE back[64];
    ULONG len = 0;
    ASSERT_EQ(skf().ReadFile(app, s("shared"), 0, 64, back, &len), SAR_OK);
    // Every slice must hold exactly its thread's byte t + 1, so no write was lost or mixed with
    // another.
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(std::count(back + 16 * t, back + 16 * t + 16, t + 1), 16) << t;
}

}  // namespace
}  // namespace softkey::test
