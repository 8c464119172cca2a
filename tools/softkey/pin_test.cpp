// Applications and PINs through the C entry points: creation and name lists, retry
// counting to the lock, unblock, change, the default-PIN flag, and which calls need
// the user's login.
#include <functional>

#include "tools/softkey/sar_codes.h"
#include "tools/softkey/softkey_fixture.h"

namespace softkey::test {
namespace {

// Adds nothing to softkey_fixture; it only names the suite of application and PIN tests.
class SoftkeyPins : public softkey_fixture {};

TEST_F(SoftkeyPins, ApplicationsAreCreatedListedAndDeleted) {
    DEVHANDLE dev = connect();
    HAPPLICATION app = nullptr;
    // An application named APP is already on the device, so this create is refused.
    EXPECT_EQ(
        skf().CreateApplication(dev, s("APP"), s(k_admin_pin), 8, s(k_user_pin), 8, 0xFF, &app),
        SAR_APPLICATION_EXISTS);
    // The administrator PIN "123" has 3 bytes, under the 6-byte minimum, so B is not created.
    EXPECT_EQ(skf().CreateApplication(dev, s("B"), s("123"), 8, s(k_user_pin), 8, 0xFF, &app),
              SAR_PIN_LEN_RANGE);
    ASSERT_EQ(skf().CreateApplication(dev, s("B"), s(k_admin_pin), 8, s(k_user_pin), 8, 0xFF, &app),
              SAR_OK);
    char list[1024];
    ULONG size = sizeof list;
    // size goes in as the capacity and comes back as the length used; APP is listed before B.
    ASSERT_EQ(skf().EnumApplication(dev, list, &size), SAR_OK);
    EXPECT_EQ(split_names(list, size), (std::vector<std::string>{"APP", "B"}));
    ASSERT_EQ(skf().DeleteApplication(dev, s("B")), SAR_OK);
    ULONG retry = 0;
    // Deleting an application releases every open handle of it, so the handle returned by the
    // create is now invalid.
    EXPECT_EQ(skf().VerifyPIN(app, 1, s(k_user_pin), &retry), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf().DeleteApplication(dev, s("B")), SAR_APPLICATION_NOT_EXISTS);
    HAPPLICATION none = nullptr;
    // Names are matched as given: "app" does not find "APP".
    EXPECT_EQ(skf().OpenApplication(dev, s("app"), &none), SAR_APPLICATION_NOT_EXISTS);
}

TEST_F(SoftkeyPins, WrongPinsCountDownToTheLockAndUnblockRestores) {
    DEVHANDLE dev = connect();
    HAPPLICATION app = open_app(dev);
    ULONG max = 0, remaining = 0, retry = 99;
    BOOL is_default = 0;
    // Type 1 is the user PIN; a fresh one has 8 of 8 retries and is still the default.
    ASSERT_EQ(skf().GetPINInfo(app, 1, &max, &remaining, &is_default), SAR_OK);
    EXPECT_EQ(max, 8u);
    EXPECT_EQ(remaining, 8u);
    EXPECT_EQ(is_default, 1);
    // Each wrong PIN lowers the stored count before the comparison, so seven attempts take it from
    // 8 down to 1, and retry reports the new count each time.
    for (ULONG left = 7; left >= 1; --left) {
        SCOPED_TRACE(left);
        EXPECT_EQ(skf().VerifyPIN(app, 1, s("00000000"), &retry), SAR_PIN_INCORRECT);
        EXPECT_EQ(retry, left);
    }
    // The eighth wrong attempt brings the count to 0, so the answer is SAR_PIN_LOCKED with retry
    // 0.
    EXPECT_EQ(skf().VerifyPIN(app, 1, s("00000000"), &retry), SAR_PIN_LOCKED);
    EXPECT_EQ(retry, 0u);
    // Once the PIN is locked, even the right PIN is refused without being compared, and the count
    // stays at 0.
    EXPECT_EQ(skf().VerifyPIN(app, 1, s(k_user_pin), &retry), SAR_PIN_LOCKED);
    ASSERT_EQ(skf().GetPINInfo(app, 1, &max, &remaining, &is_default), SAR_OK);
    EXPECT_EQ(remaining, 0u);
    // The lock is stored on the key: another connection sees it too.
    HAPPLICATION other = open_app(connect());
    EXPECT_EQ(skf().VerifyPIN(other, 1, s(k_user_pin), &retry), SAR_PIN_LOCKED);
    EXPECT_NE(cli("show DEV1").find("user=0/8 locked"), std::string::npos);

    // A wrong administrator PIN counts on the administrator PIN.
    EXPECT_EQ(skf().UnblockPIN(app, s("99999999"), s("55556666"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 7u);
    // The right administrator PIN restores its own count to 8 and sets the new user PIN with the
    // old maximum of 8 retries.
    ASSERT_EQ(skf().UnblockPIN(app, s(k_admin_pin), s("55556666"), &retry), SAR_OK);
    ASSERT_EQ(skf().GetPINInfo(app, 0, &max, &remaining, &is_default), SAR_OK);
    EXPECT_EQ(remaining, 8u);  // reset by the right PIN
    // The old user PIN no longer matches, which costs one retry; the right PIN on the next line
    // brings the count back to 8.
    EXPECT_EQ(skf().VerifyPIN(app, 1, s(k_user_pin), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(skf().VerifyPIN(app, 1, s("55556666"), &retry), SAR_OK);
    ASSERT_EQ(skf().GetPINInfo(app, 1, &max, &remaining, &is_default), SAR_OK);
    EXPECT_EQ(remaining, 8u);
    EXPECT_EQ(is_default, 0);
    // Only types 0 and 1 are accepted, and a bad type is refused before any retry is counted.
    EXPECT_EQ(skf().VerifyPIN(app, 2, s(k_user_pin), &retry), SAR_USER_TYPE_INVALID);
}

TEST_F(SoftkeyPins, ChangePinNeedsTheOldPin) {
    HAPPLICATION app = open_app(connect());
    ULONG retry = 0;
    // The wrong old PIN costs the administrator PIN one retry, from 8 to 7.
    EXPECT_EQ(skf().ChangePIN(app, 0, s("wrongpin"), s("12121212"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 7u);
    // The new PIN length is checked before the old PIN, so this call costs no retry.
    EXPECT_EQ(skf().ChangePIN(app, 0, s(k_admin_pin), s("12"), &retry), SAR_PIN_LEN_RANGE);
    // The right old PIN first restores the count to 8; the new PIN then gets the same maximum and
    // is no longer the default.
    ASSERT_EQ(skf().ChangePIN(app, 0, s(k_admin_pin), s("12121212"), &retry), SAR_OK);
    EXPECT_EQ(skf().VerifyPIN(app, 0, s(k_admin_pin), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(skf().VerifyPIN(app, 0, s("12121212"), &retry), SAR_OK);
    ULONG max = 0, remaining = 0;
    BOOL is_default = 1;
    ASSERT_EQ(skf().GetPINInfo(app, 0, &max, &remaining, &is_default), SAR_OK);
    EXPECT_EQ(is_default, 0);
    EXPECT_EQ(remaining, 8u);
}

TEST_F(SoftkeyPins, PrivateKeyUseAndProtectedWritesNeedTheUserLogin) {
    // The tool creates container C1 in APP with an SM2 key pair, so the private-key calls below
    // have a key to use.
    cli("gen-key DEV1 APP C1 sm2");
    DEVHANDLE dev = connect();
    HAPPLICATION app = open_app(dev);
    HCONTAINER cont = open_container(app);
    BYTE digest[32] = {1};
    ECCSIGNATUREBLOB sig;
    ECCPUBLICKEYBLOB pub;
    BYTE out[64];
    ULONG out_len = sizeof out;
    // A cipher blob with a header and 16 zero cipher bytes; the contents never matter, because the
    // call is refused before they are used.
    std::vector<uint8_t> cipher(k_ecc_cipher_header + 16, 0);
    reinterpret_cast<ECCCIPHERBLOB*>(cipher.data())->CipherLen = 16;
    HCONTAINER created = nullptr;
    struct call {
        const char* name;
        std::function<ULONG()> run;
    } calls[] = {
        {"ECCSignData", [&] { return skf().ECCSignData(cont, digest, 32, &sig); }},
        {"GenECCKeyPair", [&] { return skf().GenECCKeyPair(cont, SGD_SM2_1, &pub); }},
        {"PrvKeyDecrypt",
         [&] {
             return skf().PrvKeyDecrypt(cont, 2, reinterpret_cast<ECCCIPHERBLOB*>(cipher.data()),
                                        out, &out_len);
         }},
        {"ImportCertificate", [&] { return skf().ImportCertificate(cont, 1, digest, 32); }},
        {"CreateContainer", [&] { return skf().CreateContainer(app, s("C2"), &created); }},
        {"DeleteContainer", [&] { return skf().DeleteContainer(app, s("C1")); }},
    };
    // With no login at all, every call in the table answers SAR_USER_NOT_LOGGED_IN.
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), SAR_USER_NOT_LOGGED_IN);
    }
    // The administrator's login is not the user's.
    ULONG retry = 0;
    ASSERT_EQ(skf().VerifyPIN(app, 0, s(k_admin_pin), &retry), SAR_OK);
    // A login exists but it is the wrong one, hence SAR_SECURITY_STATE_UNSATISFIED instead of
    // not-logged-in.
    EXPECT_EQ(skf().ECCSignData(cont, digest, 32, &sig), SAR_SECURITY_STATE_UNSATISFIED);
    // Public parts need no login.
    ULONG type = 0, len = sizeof pub;
    EXPECT_EQ(skf().GetContainerType(cont, &type), SAR_OK);
    EXPECT_EQ(skf().ExportPublicKey(cont, 1, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);

    login(app);
    EXPECT_EQ(skf().ECCSignData(cont, digest, 32, &sig), SAR_OK);
    // Clearing the secure state, a wrong PIN, or closing the application ends the login.
    ASSERT_EQ(skf().ClearSecureState(app), SAR_OK);
    EXPECT_EQ(skf().ECCSignData(cont, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    login(app);
    // A wrong user PIN ends an existing user login as well as costing a retry.
    EXPECT_EQ(skf().VerifyPIN(app, 1, s("00000000"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(skf().ECCSignData(cont, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    login(app);
    // Closing the application also releases its container handles, so cont is invalid afterwards
    // and the reopened application starts with no login.
    ASSERT_EQ(skf().CloseApplication(app), SAR_OK);
    HAPPLICATION reopened = open_app(dev);
    HCONTAINER cont2 = open_container(reopened);
    EXPECT_EQ(skf().ECCSignData(cont2, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(skf().ECCSignData(cont, digest, 32, &sig), SAR_INVALIDHANDLEERR);
}

TEST_F(SoftkeyPins, ContainersAreLimitedAndUnique) {
    auto o = open_all();
    HCONTAINER h = nullptr;
    // C1 already exists in the application the fixture opened.
    EXPECT_EQ(skf().CreateContainer(o.app, s("C1"), &h), SAR_CONTAINER_EXISTS);
    // C2 to C16 add fifteen containers, sixteen in all; the seventeenth is refused.
    for (int i = 2; i <= 16; ++i) {
        std::string name = "C" + std::to_string(i);
        ASSERT_EQ(skf().CreateContainer(o.app, name.data(), &h), SAR_OK) << name;
    }
    EXPECT_EQ(skf().CreateContainer(o.app, s("C17"), &h), SAR_REACH_MAX_CONTAINER_COUNT);
    char list[2048];
    ULONG size = sizeof list;
    ASSERT_EQ(skf().EnumContainer(o.app, list, &size), SAR_OK);
    EXPECT_EQ(split_names(list, size).size(), 16u);
    ASSERT_EQ(skf().DeleteContainer(o.app, s("C1")), SAR_OK);
    ULONG type = 0;
    // Deleting C1 releases its open handle o.cont as well.
    EXPECT_EQ(skf().GetContainerType(o.cont, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf().OpenContainer(o.app, s("C1"), &h), SAR_CONTAINER_NOT_EXIST);
}

}  // namespace
}  // namespace softkey::test
