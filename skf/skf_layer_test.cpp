// The device layer end to end against the software USB key: enumeration and display
// names, device calls, authentication and initialisation, applications, PINs, files,
// the certificate list across devices and modules, a pulled device, and the
// serialisation by device_list_lock. Record bytes are checked in the key's journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "gmext/sm2_id.h"
#include "skf/device_registry.h"
#include "gmext/ossl_ptr.h"
#include "skf/skf_test_support.h"

namespace velmora {
namespace {

using namespace skf_test;

// Takes the vector by value and sorts the copy, so enumeration results can be compared without
// depending on the order the module reports devices in.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// SM4-ECB of one or more blocks without padding, by the openssl command line.
std::string openssl_sm4(const test::temp_dir& dir, const std::string& mode, const std::string& key,
                        const std::string& iv, const std::string& data, bool pad) {
    // The input goes through files in the test's temporary directory, and openssl writes its
    // result to cipher.bin in the same place.
    test::write_file(dir / "plain.bin", data);
    // The -iv option is added only for a non-empty iv. With pad false, -nopad is passed, so the
    // data must be a whole number of 16-byte blocks: a 16-byte challenge gives 16 bytes of
    // ciphertext.
    std::string args = "enc -e -" + mode + " -K " + hex(key) +
                       (iv.empty() ? "" : " -iv " + hex(iv)) + (pad ? "" : " -nopad") + " -in " +
                       shell_quote((dir / "plain.bin").string()) + " -out " +
                       shell_quote((dir / "cipher.bin").string());
    int status = 0;
    std::string out = test::run_openssl(args, status);
    // EXPECT rather than ASSERT because the helper returns a value; on failure whatever cipher.bin
    // holds is still returned and the comparison that follows fails too.
    EXPECT_EQ(status, 0) << out;
    return test::read_file(dir / "cipher.bin");
}

using Devices = skf_fixture;

TEST_F(Devices, EnumerateNamesDevicesBySerialOrBySkfName) {
    // One serial fills 32 characters and the other is short, so both lengths of name must come
    // back from enumeration unchanged.
    const std::string long_serial(32, 'S');
    make_device("DEV1", "5A3C0001F00D");
    make_device("DEV2", long_serial);
    std::vector<std::string> names;
    ASSERT_EQ(enumerate_devices(k_test_module, names), RESULT_OK);
    EXPECT_EQ(sorted(names), sorted({"5A3C0001F00D", long_serial}));
    // The layer asks the module for present devices once, with a buffer of 0x400 (1024) bytes, as
    // the journal line's fields show.
    auto enum_lines = journal("SKF_EnumDev");
    ASSERT_EQ(enum_lines.size(), 1u);
    EXPECT_EQ(field(enum_lines[0], "bPresent"), "0x00000001");
    EXPECT_EQ(field(enum_lines[0], "ulSize"), "0x00000400");
    // Each device connected once for its serial number and disconnected again.
    EXPECT_EQ(journal("SKF_ConnectDev").size(), 2u);
    EXPECT_EQ(journal("SKF_DisConnectDev").size(), 2u);
    // Enumeration leaves no device connected, so later calls must connect on demand.
    for (skf_device& d : device_list()) EXPECT_FALSE(d.is_connected());

    // The mtoken provider names devices by their SKF name and connects none.
    make_device("TOKEN1", "ABCDEF", "mtoken_gm3000");
    // The journal is cleared so the connect check below sees only this provider's enumeration.
    clear_journal();
    names.clear();
    ASSERT_EQ(enumerate_devices("mtoken_gm3000", names), RESULT_OK);
    EXPECT_EQ(names, std::vector<std::string>{"TOKEN1"});
    EXPECT_TRUE(journal("SKF_ConnectDev").empty());
    // Only the last provider's devices are left.
    EXPECT_EQ(find_device(k_test_module, "5A3C0001F00D"), nullptr);
    // Once the registry holds devices, lookup does not depend on the module name passed;
    // "anything" still finds TOKEN1.
    EXPECT_NE(find_device("anything", "TOKEN1"), nullptr);

    names.clear();
    // A module that has no devices reports SAR_DEVICE_NOT_EXIST, and the registry is left empty
    // rather than keeping the previous provider's devices.
    EXPECT_EQ(enumerate_devices("CFCA_UKEY_GMAPI", names), SAR_DEVICE_NOT_EXIST);
    EXPECT_TRUE(device_list().empty());
}

TEST_F(Devices, FindDeviceEnumeratesOnlyAnEmptyRegistry) {
    make_device("DEV1", "SER1");
    skf_device* d = find_device(k_test_module, "SER1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->skf_name(), "DEV1");
    make_device("DEV2", "SER2");
    // DEV2 exists on the key, but the registry already holds DEV1, so find_device does not look
    // again and returns null.
    EXPECT_EQ(find_device(k_test_module, "SER2"), nullptr);  // no re-enumeration
}

TEST_F(Devices, DescribeLabelStateRandomAndDisconnect) {
    make_device("DEV1", "SER1");
    skf_device* d = device("SER1");
    ASSERT_NE(d, nullptr);
    // A device that was never connected answers disconnect with SAR_DEVICE_REMOVED.
    EXPECT_EQ(d->disconnect(), SAR_DEVICE_REMOVED);

    clear_journal();
    skf::DEVINFO info{};
    ASSERT_EQ(d->get_device_info(info), RESULT_OK);
    // Reading the device information connected the device on demand.
    EXPECT_TRUE(d->is_connected());
    EXPECT_EQ(devinfo_text(info.SerialNumber, 32), "SER1");
    EXPECT_EQ(ULONG{info.DevAuthAlgId}, skf::SGD_SM4_ECB);
    // The record the layer reads is byte for byte the record the key wrote.
    auto lines = journal("SKF_GetDevInfo");
    ASSERT_EQ(lines.size(), 1u);
    // The journal's hex dump of the record must equal the struct the caller received, so the layer
    // neither reorders nor rewrites any field.
    EXPECT_EQ(field(lines[0], "out.DEVINFO"), hex(bytes_of(info)));

    const std::string chinese = "\xE6\xB5\x8B\xE8\xAF\x95\xE5\xAF\x86\xE9\x92\xA5";  // 测试密钥
    const std::string full(32, 'L');
    // Two labels: a multibyte UTF-8 string, and one of 32 bytes, each set and then read back
    // through the device information.
    for (const std::string& label : {chinese, full}) {
        ASSERT_EQ(d->set_label(label), RESULT_OK);
        skf::DEVINFO again{};
        ASSERT_EQ(d->get_device_info(again), RESULT_OK);
        EXPECT_EQ(devinfo_text(again.Label, sizeof again.Label), label);
    }
    // The 32-byte label reached the module whole, with no truncation to make room for a
    // terminator.
    EXPECT_EQ(field(journal("SKF_SetLabel").back(), "szLabel"), hex(full));

    ULONG state = 0xFFFF;
    // Only the return code is checked here; the state value itself is not compared.
    EXPECT_EQ(d->get_device_state(state), RESULT_OK);

    std::string random;
    ASSERT_EQ(d->gen_random(24, random), RESULT_OK);
    EXPECT_EQ(random.size(), 24u);
    // From here SKF_GenRandom fails with SAR_GENRANDERR, and the output string must be left as the
    // caller passed it.
    fault("SKF_GenRandom", SAR_GENRANDERR);
    std::string kept = "kept";
    EXPECT_EQ(d->gen_random(8, kept), SAR_GENRANDERR);
    EXPECT_EQ(kept, "kept");

    EXPECT_EQ(d->disconnect(), RESULT_OK);
    EXPECT_FALSE(d->is_connected());
    // After an explicit disconnect, a second one gives the same SAR_DEVICE_REMOVED as a device
    // never connected.
    EXPECT_EQ(d->disconnect(), SAR_DEVICE_REMOVED);
}

TEST_F(Devices, FailedConnectionIsReportedAsMissingDevice) {
    make_device("DEV1", "SER1");
    skf_device* d = device("SER1");
    ASSERT_NE(d, nullptr);
    fault("SKF_ConnectDev", SAR_NOTSUPPORTYETERR);
    skf::DEVINFO info{};
    // The module's connect error, whatever its code, comes back to the caller as
    // SAR_DEVICE_NOT_EXIST.
    EXPECT_EQ(d->get_device_info(info), SAR_DEVICE_NOT_EXIST);
    fault("SKF_GetDevState", SAR_FAIL);
    ULONG state = 0;
    EXPECT_EQ(d->get_device_state(state), SAR_FAIL);  // the module's own code
}

TEST_F(Devices, PulledDeviceAnswersRemovedOnItsOpenHandles) {
    make_device("DEV1", "SER1");
    skf_device* d = device("SER1");
    ASSERT_NE(d, nullptr);
    skf_application* app = d->find_application("APP");
    ASSERT_NE(app, nullptr);
    ULONG retry = 0;
    // A successful login first, so the application handle is open when the device disappears.
    ASSERT_EQ(app->verify_pin(k_user_pin, k_user_pin_type, retry), RESULT_OK);

    // The software key drops DEV1 while the layer still holds its device and application handles.
    cli("remove-device DEV1");
    std::string random;
    EXPECT_EQ(d->gen_random(8, random), SAR_DEVICE_REMOVED);
    EXPECT_EQ(app->verify_pin(k_user_pin, k_user_pin_type, retry), SAR_DEVICE_REMOVED);
    EXPECT_EQ(d->disconnect(), SAR_DEVICE_REMOVED);
    EXPECT_FALSE(d->is_connected());
    // The removed device no longer connects and holds no application records, and a fresh
    // enumeration of the module finds nothing.
    EXPECT_TRUE(d->applications().empty());
    std::vector<std::string> names;
    EXPECT_EQ(enumerate_devices(k_test_module, names), SAR_DEVICE_NOT_EXIST);
}

using Authentication = skf_fixture;

TEST_F(Authentication, ChallengeIsEncryptedWithTheKeyPaddedToSixteenBytes) {
    make_device("DEV1", "SER1");
    skf_device* d = device("SER1");
    ASSERT_NE(d, nullptr);
    clear_journal();
    ASSERT_EQ(d->device_auth(k_auth_key), RESULT_OK);

    // The 8 random bytes the layer asked for are taken from the journal, so the expected
    // ciphertext can be computed independently.
    const std::string random = unhex(field(journal("SKF_GenRandom").at(0), "out.random"));
    ASSERT_EQ(random.size(), 8u);
    // The 8-byte key reaches the module as 16 bytes: the key and 8 zero bytes.
    const std::string key16 = k_auth_key + std::string(8, '\0');
    auto set_key = journal("SKF_SetSymmKey").at(0);
    EXPECT_EQ(field(set_key, "pbKey"), hex(key16));
    EXPECT_EQ(field(set_key, "ulAlgID"), "0x00000401");
    // Every cipher parameter is zero for the challenge.
    EXPECT_EQ(field(journal("SKF_EncryptInit").at(0), "BLOCKCIPHERPARAM"),
              hex(std::string(44, '\0')));
    // Challenge is the 8 random bytes followed by 8 zero bytes, 16 bytes in all, which is one SM4
    // block and matches the -nopad encryption below.
    const std::string challenge = random + std::string(8, '\0');
    EXPECT_EQ(field(journal("SKF_DevAuth").at(0), "pbAuthData"),
              hex(openssl_sm4(dir(), "sm4-ecb", key16, "", challenge, false)));
    // Exactly one handle is closed: the session key made by SKF_SetSymmKey is released after the
    // challenge is encrypted.
    EXPECT_EQ(journal("SKF_CloseHandle").size(), 1u);

    // Afterwards, successful or not, the parameters are back as constructed.
    const std::string constructed = bytes_of(skf_device("p", "d").cipher_params());
    EXPECT_EQ(hex(bytes_of(d->cipher_params())), hex(constructed));
    // A key of eight 0x01 bytes fails authentication, and the parameters must still be restored
    // afterwards.
    EXPECT_NE(d->device_auth(std::string(8, '\x01')), RESULT_OK);
    EXPECT_EQ(hex(bytes_of(d->cipher_params())), hex(constructed));
}

TEST_F(Authentication, InitializeReplacesEveryApplication) {
    make_device("DEV1", "SER1", k_test_module, "--dev-auth");
    cli(std::string("create-app DEV1 OTHER --admin-pin ") + k_admin_pin + " --user-pin " +
        k_user_pin);
    skf_device* d = device("SER1");
    ASSERT_NE(d, nullptr);
    // Initialisation with the wrong key returns SAR_FAIL, and both existing applications survive.
    EXPECT_EQ(d->initialize(std::string(8, '\x01'), "NEW"), SAR_FAIL);  // wrong key: nothing wiped
    std::vector<std::string> names;
    ASSERT_EQ(d->enum_applications(names), RESULT_OK);
    EXPECT_EQ(sorted(names), sorted({"APP", "OTHER"}));

    // With the right key every application is replaced by NEW, whose user and administrator PINs
    // are the test's standard ones, as the two logins show.
    ASSERT_EQ(d->initialize(k_auth_key, "NEW"), RESULT_OK);
    names.clear();
    ASSERT_EQ(d->enum_applications(names), RESULT_OK);
    EXPECT_EQ(names, std::vector<std::string>{"NEW"});
    skf_application* app = d->find_application("NEW");
    ASSERT_NE(app, nullptr);
    ULONG retry = 0;
    EXPECT_EQ(app->verify_pin(k_user_pin, k_user_pin_type, retry), RESULT_OK);
    EXPECT_EQ(app->verify_pin(k_admin_pin, k_admin_pin_type, retry), RESULT_OK);
    auto create = journal("SKF_CreateApplication").back();
    // Both retry counts are 8, the same maximum the PIN tests below read back.
    EXPECT_EQ(field(create, "dwAdminPinRetryCount"), "0x00000008");
    EXPECT_EQ(field(create, "dwUserPinRetryCount"), "0x00000008");
    EXPECT_EQ(field(create, "dwCreateFileRights"), "0x000000FF");
}

using Applications = skf_fixture;

TEST_F(Applications, CreateDeleteAndFind) {
    make_device("DEV1", "SER1");
    cli(std::string("create-app DEV1 B --admin-pin ") + k_admin_pin + " --user-pin " + k_user_pin);
    skf_device* d = device("SER1");
    ASSERT_NE(d, nullptr);
    // An empty name selects the first application, which is APP here.
    skf_application* first = d->find_application("");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), "APP");
    // Application names are matched case-sensitively, so "app" finds nothing.
    EXPECT_EQ(d->find_application("app"), nullptr);
    EXPECT_EQ(d->find_application("B")->name(), "B");

    ASSERT_EQ(d->create_application("C", k_admin_pin, k_user_pin), RESULT_OK);
    EXPECT_NE(d->find_application("C"), nullptr);
    // Creating a name that already exists reports SAR_APPLICATION_EXISTS, and deleting a name that
    // is gone fails.
    EXPECT_EQ(d->create_application("C", k_admin_pin, k_user_pin), SAR_APPLICATION_EXISTS);
    ASSERT_EQ(d->delete_application("C"), RESULT_OK);
    EXPECT_EQ(d->find_application("C"), nullptr);
    EXPECT_NE(d->delete_application("C"), RESULT_OK);

    // An application made elsewhere after the list was cached is still found, and
    // the records handed out before stay valid.
    ASSERT_EQ(first->open(), RESULT_OK);
    cli(std::string("create-app DEV1 LATER --admin-pin ") + k_admin_pin + " --user-pin " +
        k_user_pin);
    skf_application* later = d->find_application("LATER");
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->name(), "LATER");
    // The same pointer comes back, so records handed out earlier are kept while the list grows.
    EXPECT_EQ(d->find_application(""), first);
    EXPECT_TRUE(first->is_open());

    for (const char* name : {"APP", "B", "LATER"})
        ASSERT_EQ(d->delete_application(name), RESULT_OK);
    std::vector<std::string> names;
    // With no applications left, enumeration reports SAR_APPLICATION_NOT_EXISTS and the cached
    // records are emptied too.
    EXPECT_EQ(d->enum_applications(names), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_TRUE(d->applications().empty());
}

using Pins = skf_fixture;

TEST_F(Pins, VerifyChangeLockUnblockAndTypes) {
    make_device("DEV1", "SER1");
    skf_application* app = device("SER1")->find_application("APP");
    ASSERT_NE(app, nullptr);
    ULONG retry = 0;
    EXPECT_EQ(app->verify_pin("00000000", k_user_pin_type, retry), SAR_PIN_INCORRECT);
    // One wrong PIN takes the count from the maximum of 8 down to 7, and a correct one (below)
    // resets it to 8.
    EXPECT_EQ(retry, 7u);
    ULONG max = 0, remaining = 0;
    BOOL is_default = 0;
    ASSERT_EQ(app->get_pin_info(max, remaining, is_default, k_user_pin_type), RESULT_OK);
    EXPECT_EQ(max, 8u);
    EXPECT_EQ(remaining, 7u);
    EXPECT_EQ(app->verify_pin(k_user_pin, k_user_pin_type, retry), RESULT_OK);
    ASSERT_EQ(app->get_pin_info(max, remaining, is_default, k_user_pin_type), RESULT_OK);
    EXPECT_EQ(remaining, 8u);

    // Only "ADMIN_TYPE" exactly selects the administrator PIN.
    clear_journal();
    // Return values are ignored here; only the PIN type each call sent to the module is checked in
    // the journal. The lowercase spelling is sent as 1, the exact "ADMIN_TYPE" as 0.
    app->verify_pin(k_admin_pin, "admin_type", retry);
    app->verify_pin(k_admin_pin, "ADMIN_TYPE", retry);
    auto lines = journal("SKF_VerifyPIN");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[0], "ulPINType"), "0x00000001");
    EXPECT_EQ(field(lines[1], "ulPINType"), "0x00000000");
    EXPECT_EQ(field(lines[1], "szPIN"), hex(k_admin_pin));

    ASSERT_EQ(app->change_pin(k_user_pin, "11223344", k_user_pin_type), RESULT_OK);
    EXPECT_EQ(app->verify_pin("11223344", k_user_pin_type, retry), RESULT_OK);

    // After the PIN change the count is 8; seven wrong tries bring it to 1, and the eighth locks
    // the PIN and itself answers SAR_PIN_LOCKED.
    for (int i = 0; i < 7; ++i) app->verify_pin("00000000", k_user_pin_type, retry);
    EXPECT_EQ(app->verify_pin("00000000", k_user_pin_type, retry), SAR_PIN_LOCKED);
    EXPECT_EQ(app->verify_pin("11223344", k_user_pin_type, retry), SAR_PIN_LOCKED);
    // The administrator PIN unblocks and sets the user PIN to 55556666, which then logs in.
    ASSERT_EQ(app->unblock_pin(k_admin_pin, "55556666", retry), RESULT_OK);
    EXPECT_EQ(app->verify_pin("55556666", k_user_pin_type, retry), RESULT_OK);
    EXPECT_EQ(app->clear_secure_state(), RESULT_OK);
}

TEST_F(Pins, UnblockBySignatureOfTheUnblockKey) {
    make_device("DEV1", "SER1");
    skf_application* app = device("SER1")->find_application("APP");
    ASSERT_NE(app, nullptr);
    ULONG retry = 0;
    // Eight wrong tries from a count of 8 lock the user PIN.
    for (int i = 0; i < 8; ++i) app->verify_pin("00000000", k_user_pin_type, retry);
    ASSERT_EQ(app->verify_pin(k_user_pin, k_user_pin_type, retry), SAR_PIN_LOCKED);

    const std::string message = "unblock SER1 APP";
    // Signs with SM3 and the unblock key. The first EVP_DigestSign call with a null buffer only
    // reports a maximum length; the second writes the signature, and the resize trims it to the
    // length actually written, since SM2 DER signatures vary in size.
    auto sign = [&](const std::string& m) {
        auto ctx = own(EVP_MD_CTX_new());
        EXPECT_TRUE(gmext::digest_sign_init(ctx.get(), EVP_sm3(), unblock_key().get()));
        size_t length = 0;
        EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length,
                                 reinterpret_cast<const unsigned char*>(m.data()), m.size()),
                  1);
        std::string sig(length, '\0');
        EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                                 reinterpret_cast<const unsigned char*>(m.data()), m.size()),
                  1);
        sig.resize(length);
        return sig;
    };
    clear_journal();
    // A valid signature over other bytes and a string that is no signature at all are both refused
    // with SAR_HASHNOTEQUALERR.
    EXPECT_EQ(app->unblock_pin_by_signature(message, sign("other bytes"), "99990000", retry),
              SAR_HASHNOTEQUALERR);
    EXPECT_EQ(app->unblock_pin_by_signature(message, "garbage", "99990000", retry),
              SAR_HASHNOTEQUALERR);
    // Neither refusal reached the module: no SKF_UnblockPIN call was made.
    EXPECT_TRUE(journal("SKF_UnblockPIN").empty());
    ASSERT_EQ(app->unblock_pin_by_signature(message, sign(message), "99990000", retry), RESULT_OK);
    // With a valid signature the layer unblocks by sending the administrator PIN itself, and the
    // new user PIN logs in.
    EXPECT_EQ(field(journal("SKF_UnblockPIN").at(0), "szAdminPIN"), hex(k_admin_pin));
    EXPECT_EQ(app->verify_pin("99990000", k_user_pin_type, retry), RESULT_OK);
}

using Files = skf_fixture;

TEST_F(Files, ListWriteReplaceReadAndDelete) {
    make_device("DEV1", "SER1");
    skf_application* app = device("SER1")->find_application("APP");
    ASSERT_NE(app, nullptr);
    std::vector<std::string> names;
    // An application with no files reports SAR_FILE_NOT_EXIST from enumeration.
    EXPECT_EQ(app->enum_files(names), SAR_FILE_NOT_EXIST);
    test::write_file(dir() / "cache.bin", "cache");
    cli("write-file DEV1 APP cachefile " + shell_quote((dir() / "cache.bin").string()));
    EXPECT_EQ(app->enum_files(names), SAR_FILE_NOT_EXIST);  // "CacheFile" in any case is hidden

    ULONG retry = 0;
    ASSERT_EQ(app->verify_pin(k_user_pin, k_user_pin_type, retry), RESULT_OK);
    // A file record built directly on the application's module and handle, used to write under any
    // name.
    skf_file writer(app->module(), app->handle(), "F1");
    // CacheFile is written in this case just before the layer's own write.
    cli("write-file DEV1 APP CacheFile " + shell_quote((dir() / "cache.bin").string()));
    clear_journal();
    ASSERT_EQ(writer.write("F1", "first content"), RESULT_OK);
    auto create = journal("SKF_CreateFile").at(0);
    // The created file is sized to the content: 0x0D is 13, the length of "first content", and the
    // write starts at offset 0.
    EXPECT_EQ(field(create, "ulFileSize"), "0x0000000D");
    EXPECT_EQ(field(create, "ulReadRights"), "0x000000FF");
    EXPECT_EQ(field(create, "ulWriteRights"), "0x00000010");
    EXPECT_EQ(field(journal("SKF_WriteFile").at(0), "ulOffset"), "0x00000000");
    skf::FILEATTRIBUTE info{};
    // After the layer's write, the CacheFile written just before is no longer on the key at all.
    EXPECT_EQ(app->module().SKF_GetFileInfo(app->handle(), "CacheFile", &info), SAR_FILE_NOT_EXIST);

    names.clear();
    ASSERT_EQ(app->enum_files(names), RESULT_OK);
    EXPECT_EQ(names, std::vector<std::string>{"F1"});
    skf_file* f1 = app->find_file("F1");
    ASSERT_NE(f1, nullptr);
    std::string out;
    ASSERT_EQ(f1->read("F1", 0, out), RESULT_OK);
    EXPECT_EQ(out, "first content");
    // Writing shorter content leaves exactly "short", with no tail left over from the 13-byte
    // version.
    ASSERT_EQ(writer.write("F1", "short"), RESULT_OK);
    ASSERT_EQ(f1->read("F1", 0, out), RESULT_OK);
    EXPECT_EQ(out, "short");
    // Mode 1 on an ordinary file fails with SAR_OBJERR and leaves the output string untouched.
    EXPECT_EQ(f1->read("F1", 1, out), SAR_OBJERR);
    EXPECT_EQ(out, "short");

    // A file written after the list was cached is still found by name.
    ASSERT_EQ(writer.write("F2", ""), RESULT_OK);
    skf_file* f2 = app->find_file("F2");
    ASSERT_NE(f2, nullptr);
    ASSERT_EQ(f2->read("F2", 0, out), RESULT_OK);
    EXPECT_EQ(out, "");
    // Unlike applications, an empty file name selects nothing.
    EXPECT_EQ(app->find_file(""), nullptr);

    ASSERT_EQ(f2->remove("F2"), RESULT_OK);
    // The removed file's record stays usable and answers SAR_FILE_NOT_EXIST.
    EXPECT_EQ(f2->read("F2", 0, out), SAR_FILE_NOT_EXIST);
}

TEST_F(Files, FailedWriteRestoresTheOldFile) {
    make_device("DEV1", "SER1");
    skf_application* app = device("SER1")->find_application("APP");
    ASSERT_NE(app, nullptr);
    ULONG retry = 0;
    ASSERT_EQ(app->verify_pin(k_user_pin, k_user_pin_type, retry), RESULT_OK);
    skf_file file(app->module(), app->handle(), "DOC");
    ASSERT_EQ(file.write("DOC", "precious"), RESULT_OK);

    struct row {
        const char* entry;
        uint32_t code;
    };
    // Two ways a replacement can fail: the write step or the create step. Each must leave the old
    // contents and the old access rights in place.
    for (const row& r :
         {row{"SKF_WriteFile", SAR_WRITEFILEERR}, row{"SKF_CreateFile", SAR_NO_ROOM}}) {
        SCOPED_TRACE(r.entry);
        fault(r.entry, r.code);
        EXPECT_EQ(file.write("DOC", "replacement that fails"), r.code);
        std::string out;
        ASSERT_EQ(file.read("DOC", 0, out), RESULT_OK);
        EXPECT_EQ(out, "precious");
        skf::FILEATTRIBUTE info{};
        ASSERT_EQ(app->module().SKF_GetFileInfo(app->handle(), "DOC", &info), RESULT_OK);
        EXPECT_EQ(ULONG{info.ReadRights}, skf::SECURE_ANYONE_ACCOUNT);
        EXPECT_EQ(ULONG{info.WriteRights}, skf::SECURE_USER_ACCOUNT);
    }

    // A new file whose write fails leaves nothing behind.
    fault("SKF_WriteFile", SAR_WRITEFILEERR);
    EXPECT_EQ(file.write("NEWDOC", "data"), SAR_WRITEFILEERR);
    skf::FILEATTRIBUTE info{};
    // The failed new file leaves no empty file behind on the key.
    EXPECT_EQ(app->module().SKF_GetFileInfo(app->handle(), "NEWDOC", &info), SAR_FILE_NOT_EXIST);

    // Without a login the user-protected file cannot be replaced, and stays whole.
    ASSERT_EQ(app->clear_secure_state(), RESULT_OK);
    EXPECT_NE(file.write("DOC", "no login"), RESULT_OK);
    std::string out;
    ASSERT_EQ(file.read("DOC", 0, out), RESULT_OK);
    EXPECT_EQ(out, "precious");
}

// A vendor file the user may replace but not read: the write goes ahead (delete,
// create, write) without keeping a copy to restore.
TEST_F(Files, FileThatCannotBeReadIsStillReplaced) {
    make_device("DEV1", "SER1");
    const std::string data = (dir() / "vendor.bin").string();
    test::write_binary(data, test::to_bytes("vendor"));
    // VENDOR is created with read and write rights chosen so that, after a user login, the file
    // cannot be read but can be written.
    cli("write-file DEV1 APP VENDOR " + shell_quote(data) + " --read-rights 1 --write-rights 16");
    skf_application* app = device("SER1")->find_application("APP");
    ASSERT_NE(app, nullptr);
    ULONG retry = 0;
    ASSERT_EQ(app->verify_pin(k_user_pin, k_user_pin_type, retry), RESULT_OK);
    skf_file file(app->module(), app->handle(), "VENDOR");
    std::string out;
    ASSERT_NE(file.read("VENDOR", 0, out), RESULT_OK);  // administrator-only reading

    // The replacement succeeds although the old contents could not be read first.
    EXPECT_EQ(file.write("VENDOR", "replaced"), RESULT_OK);
    ASSERT_EQ(file.read("VENDOR", 0, out), RESULT_OK);
    EXPECT_EQ(out, "replaced");
}

TEST_F(Files, SealFileAnswersItsPicture) {
    make_device("DEV1", "SER1");
    const std::string conf = R"(asn1=SEQUENCE:seal
[seal]
info=SEQUENCE:sealinfo
sign=SEQUENCE:signinfo
[sealinfo]
header=SEQUENCE:header
esid=IA5STRING:ES-1
prop=SEQUENCE:prop
pic=SEQUENCE:pic
[header]
id=IA5STRING:ES
version=INTEGER:4
vid=IA5STRING:vendor
[prop]
type=INTEGER:1
name=UTF8String:seal
cert=SEQUENCE:nocerts
created=UTCTIME:200101000000Z
start=UTCTIME:200101000000Z
end=UTCTIME:300101000000Z
[nocerts]
[pic]
type=IA5STRING:png
data=FORMAT:HEX,OCTETSTRING:89504E470D0A1A0A
width=INTEGER:40
height=INTEGER:40
[signinfo]
cert=FORMAT:HEX,OCTETSTRING:3000
alg=OID:1.2.156.10197.1.501
sig=FORMAT:HEX,BITSTRING:0102
)";
    // openssl asn1parse -genconf builds the seal's DER from the config above.
    test::write_file(dir() / "seal.cnf", conf);
    int status = 0;
    std::string out =
        test::run_openssl("asn1parse -genconf " + shell_quote((dir() / "seal.cnf").string()) +
                              " -noout -out " + shell_quote((dir() / "seal.der").string()),
                          status);
    ASSERT_EQ(status, 0) << out;
    cli("write-file DEV1 APP SEAL " + shell_quote((dir() / "seal.der").string()));
    skf_application* app = device("SER1")->find_application("APP");
    ASSERT_NE(app, nullptr);
    skf_file* seal = app->find_file("SEAL");
    ASSERT_NE(seal, nullptr);
    std::string picture;
    // Mode 1 on a seal returns the bytes of the data octet string in the [pic] section.
    ASSERT_EQ(seal->read("SEAL", 1, picture), RESULT_OK);
    EXPECT_EQ(hex(picture), "89504e470d0a1a0a");
    std::string whole;
    // Mode 0 returns the file as stored, byte for byte the DER written to the key.
    ASSERT_EQ(seal->read("SEAL", 0, whole), RESULT_OK);
    EXPECT_EQ(whole, test::read_file(dir() / "seal.der"));
}

using CertificateList = skf_fixture;

TEST_F(CertificateList, AcrossDevicesAndModulesRebuiltNotAppended) {
    // One key of each of two modules, each container with a signing certificate.
    std::vector<test::test_cert> certs;
    const std::vector<std::pair<std::string, std::string>> keys = {{"mtoken_gm3000", "TOKEN1"},
                                                                   {"CFCA_UKEY_GMAPI", "CFDEV"}};
    for (size_t i = 0; i < keys.size(); ++i) {
        test::test_cert_options o;
        o.key = test::test_key::sm2;
        o.subject = "/CN=Holder " + std::to_string(i);
        certs.push_back(test::make_test_cert(dir(), "c" + std::to_string(i), o));
        const auto& [module, name] = keys[i];
        // Both devices are given the serial CF0001, so each module's naming rule decides what it
        // is listed under.
        make_device(name, "CF0001", module);
        cli("import-key " + name + " APP C1 sign " + shell_quote(certs[i].key_pem.string()),
            module);
        cli("import-cert " + name + " APP C1 sign " + shell_quote(certs[i].cert_pem.string()),
            module);
    }
    std::vector<std::string> names;
    // An unknown module in the list is skipped without failing. Names come in module order: TOKEN1
    // by its SKF name, the other by its serial.
    ASSERT_EQ(reenumerate_devices({"mtoken_gm3000", "no_such_module", "CFCA_UKEY_GMAPI"}, names),
              RESULT_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"TOKEN1", "CF0001"}));
    ASSERT_EQ(device_list().size(), 2u);

    // Two rounds: listing a device again rebuilds its certificates and the shared list rather than
    // adding duplicates.
    for (int round = 0; round < 2; ++round) {
        for (skf_device& d : device_list()) {
            std::vector<std::string> subjects;
            // Encryption certificates asked for: the signing one stands in.
            ASSERT_EQ(d.list_certificates(0, subjects), RESULT_OK);
            ASSERT_EQ(subjects.size(), 1u);
            EXPECT_EQ(d.certificates().size(), 1u);
        }
    }
    ASSERT_EQ(skf_cert_list().size(), 2u);  // listed twice, held once
    const cert_info& first = skf_cert_list()[0];
    EXPECT_EQ(first.csp_name, "mtoken_gm3000");
    EXPECT_EQ(first.device_name, "TOKEN1");
    EXPECT_EQ(first.application_name, "APP");
    EXPECT_EQ(first.container_name, "C1");
    EXPECT_EQ(first.fields.subject_dn, "CN=Holder 0");
    EXPECT_EQ(first.raw_data, std::string(certs[0].der.begin(), certs[0].der.end()));

    // Finding the container also makes that certificate the current one, whose device is then
    // CF0001.
    skf_container* c = find_container_for_certificate("CN=Holder 1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name(), "C1");
    EXPECT_EQ(skf_current_cert().device_name, "CF0001");
    EXPECT_EQ(find_device_for_certificate("CN=Nobody"), nullptr);
    // The current certificate's device is found without the list.
    const std::vector<cert_info> saved = skf_cert_list();
    // The list is cleared to show the current certificate's device is found without it, then
    // restored for the checks that follow.
    skf_cert_list().clear();
    ASSERT_NE(find_device_for_certificate("CN=Holder 1"), nullptr);
    skf_cert_list() = saved;

    // One provider's listing empties the list and leaves only its devices.
    names.clear();
    // Listing for one provider empties the shared list and re-enumerates, so the other module's
    // TOKEN1 is gone from the registry.
    ASSERT_EQ(enum_provider_certificates("CFCA_UKEY_GMAPI", 1, names), RESULT_OK);
    EXPECT_EQ(names, std::vector<std::string>{"CN=Holder 1"});
    EXPECT_EQ(skf_cert_list().size(), 1u);
    EXPECT_EQ(find_device("mtoken_gm3000", "TOKEN1"), nullptr);

    // A key without certificates.
    cli("create-device EMPTY --serial E1 --auth-key " + std::string(k_auth_key_hex), k_test_module);
    cli(std::string("create-app EMPTY APP --admin-pin ") + k_admin_pin + " --user-pin " +
        k_user_pin);
    cli("create-container EMPTY APP C1");
    names.clear();
    EXPECT_EQ(enum_provider_certificates(k_test_module, 1, names), SAR_CERTNOTFOUNTERR);
}

// While one thread holds device_list_lock, a registry operation on another thread
// waits for it (the test sees that thread blocked on the lock), and the holder takes it
// again through the registry; the waiter goes on once it is released.
TEST(Concurrency, DeviceListLockSerialisesTwoThreads) {
    boost::recursive_mutex& lock = device_list_lock();
    // The guard holds the registry's recursive mutex on this thread until unlock below.
    device_list_guard hold(lock);
    std::atomic<int> tid{0};
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        // The second thread records its id before calling the registry, so the wait can look for
        // it blocked on the mutex.
        tid = test::current_thread_id();
        std::vector<std::string> names;
        enumerate_devices("no_such_module", names);
        second_done = true;
    });
    // The wait ends either when the second thread is seen waiting on the mutex's native handle, or
    // when it finished, which means it never blocked and the check below fails.
    test::wait_until([&] {
        return second_done || (tid != 0 && test::thread_waits_on(tid, lock.native_handle(),
                                                                 sizeof(*lock.native_handle())));
    });
    EXPECT_FALSE(second_done.load()) << "the registry ran while another thread held its lock";
    std::vector<std::string> names;
    // Because the mutex is recursive, the thread holding it can call the registry again without
    // deadlocking.
    enumerate_devices("no_such_module", names);  // recursive: the same thread again
    EXPECT_FALSE(second_done.load());
    // Releasing the guard lets the blocked enumeration run; joining makes its completion visible
    // to the final check.
    hold.unlock();
    second.join();
    EXPECT_TRUE(second_done.load());
}

}  // namespace
}  // namespace velmora
