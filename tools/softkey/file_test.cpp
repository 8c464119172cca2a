// Device files through the C entry points: creation, listing, reading and writing
// within the size, and the rights table against each login state.
#include "tools/softkey/sar_codes.h"
#include "tools/softkey/softkey_fixture.h"

namespace softkey::test {
namespace {

// Adds nothing to softkey_fixture; it only gives the file tests their own suite name.
class SoftkeyFiles : public softkey_fixture {};

TEST_F(SoftkeyFiles, CreateWriteReadListAndDelete) {
    auto o = open_all();
    ASSERT_EQ(skf().CreateFile(o.app, s("notes"), 5, 0xFF, 0x10), SAR_OK);
    // A second create of the same name is refused even with identical size and rights, and the
    // first file is left as it was: its info still reads size 5 further down.
    EXPECT_EQ(skf().CreateFile(o.app, s("notes"), 5, 0xFF, 0x10), SAR_FILE_ALREADY_EXIST);
    // The name has 33 bytes, one over k_max_file_name (32); the last test shows that exactly 32
    // bytes is accepted.
    EXPECT_EQ(skf().CreateFile(o.app, s("a-name-of-thirty-three-bytes-long"), 1, 0xFF, 0xFF),
              SAR_NAMELENERR);
    BYTE data[] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(skf().WriteFile(o.app, s("notes"), 0, data, 5), SAR_OK);
    // Offset 3 plus 3 bytes would end at 6, one past the size of 5, so the data does not fit and
    // the write is refused rather than cut short.
    EXPECT_EQ(skf().WriteFile(o.app, s("notes"), 3, data, 3), SAR_INDATALENERR);
    // Offset 6 lies past a 5-byte file, so even a write of zero bytes answers
    // SAR_OFFSET_BEYOND_FILE and not the length error.
    EXPECT_EQ(skf().WriteFile(o.app, s("notes"), 6, data, 0), SAR_OFFSET_BEYOND_FILE);
    FILEATTRIBUTE info;
    ASSERT_EQ(skf().GetFileInfo(o.app, s("notes"), &info), SAR_OK);
    EXPECT_EQ(info.FileSize, 5u);
    EXPECT_EQ(info.ReadRights, 0xFFu);
    EXPECT_EQ(info.WriteRights, 0x10u);
    EXPECT_EQ(std::string(info.FileName), "notes");
    BYTE buf[6] = {};
    ULONG len = 0;
    // Asking for 6 bytes of a 5-byte file is no error: the read stops at the end of the file and
    // len reports 5.
    ASSERT_EQ(skf().ReadFile(o.app, s("notes"), 0, 6, buf, &len), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "hello");
    // From offset 3 only 2 of the 5 bytes remain, so len is 2 and the text is "lo".
    ASSERT_EQ(skf().ReadFile(o.app, s("notes"), 3, 6, buf, &len), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "lo");
    // Offset 6 is past the end of the 5-byte file. Offset 5, equal to the size, would not be
    // refused: the empty file below reads from offset 0 without error.
    EXPECT_EQ(skf().ReadFile(o.app, s("notes"), 6, 1, buf, &len), SAR_OFFSET_BEYOND_FILE);
    // A zero-size file is allowed; reading it at offset 0 succeeds with len 0.
    ASSERT_EQ(skf().CreateFile(o.app, s("empty"), 0, 0xFF, 0xFF), SAR_OK);
    ASSERT_EQ(skf().ReadFile(o.app, s("empty"), 0, 1, buf, &len), SAR_OK);
    EXPECT_EQ(len, 0u);
    char list[2048];
    ULONG size = sizeof list;
    // size goes in as the capacity of list and comes back as the length used; the names come back
    // in creation order.
    ASSERT_EQ(skf().EnumFiles(o.app, list, &size), SAR_OK);
    EXPECT_EQ(split_names(list, size), (std::vector<std::string>{"notes", "empty"}));
    ASSERT_EQ(skf().DeleteFile(o.app, s("notes")), SAR_OK);
    // A second delete of the same name finds nothing, and neither does GetFileInfo.
    EXPECT_EQ(skf().DeleteFile(o.app, s("notes")), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(skf().GetFileInfo(o.app, s("notes"), &info), SAR_FILE_NOT_EXIST);
    // 70000 bytes is more than the device has room for, so the create fails with SAR_NO_ROOM.
    EXPECT_EQ(skf().CreateFile(o.app, s("huge"), 70000, 0xFF, 0xFF), SAR_NO_ROOM);
}

TEST_F(SoftkeyFiles, RightsAreCheckedAgainstTheLogin) {
    // Files made by the tool with each rights value; then every access in each state.
    velmora::test::write_file(path("data"), "abc");
    struct file_case {
        const char* name;
        const char* read;
        const char* write;
    } files[] = {{"anyone", "0xFF", "0xFF"},
                 {"user", "0x10", "0x10"},
                 {"admin", "0x01", "0x01"},
                 {"never", "0x00", "0x00"}};
    // The files are made by the command-line tool, because its rights values are not limited by
    // the login of the test's own handle.
    for (const auto& f : files)
        cli(std::string("write-file DEV1 APP ") + f.name + " " + path("data").string() +
            " --read-rights " + f.read + " --write-rights " + f.write);
    DEVHANDLE dev = connect();
    // In the columns, rights 0x10 need the user login, 0x01 the administrator, 0xFF anyone and
    // 0x00 no one. With no login the answer is SAR_USER_NOT_LOGGED_IN; with the wrong login it is
    // SAR_SECURITY_STATE_UNSATISFIED; 0x00 gives SAR_SECURITY_STATE_UNSATISFIED in every state.
    struct expectation {
        const char* file;
        ULONG none, user, admin;
    } table[] = {
        {"anyone", SAR_OK, SAR_OK, SAR_OK},
        {"user", SAR_USER_NOT_LOGGED_IN, SAR_OK, SAR_SECURITY_STATE_UNSATISFIED},
        {"admin", SAR_USER_NOT_LOGGED_IN, SAR_SECURITY_STATE_UNSATISFIED, SAR_OK},
        {"never", SAR_SECURITY_STATE_UNSATISFIED, SAR_SECURITY_STATE_UNSATISFIED,
         SAR_SECURITY_STATE_UNSATISFIED},
    };
    // State 0 has no login, state 1 verifies the user PIN (type 1) and state 2 the administrator
    // PIN (type 0). Each pass opens a fresh application handle, because the login is kept per
    // handle.
    for (int state = 0; state < 3; ++state) {
        HAPPLICATION app = open_app(dev);
        ULONG retry = 0;
        if (state == 1) {
            ASSERT_EQ(skf().VerifyPIN(app, 1, s(k_user_pin), &retry), SAR_OK);
        }
        if (state == 2) {
            ASSERT_EQ(skf().VerifyPIN(app, 0, s(k_admin_pin), &retry), SAR_OK);
        }
        for (const auto& e : table) {
            SCOPED_TRACE(std::string(e.file) + " state " + std::to_string(state));
            ULONG want = state == 0 ? e.none : state == 1 ? e.user : e.admin;
            BYTE buf[4];
            ULONG len = 0;
            EXPECT_EQ(skf().ReadFile(app, s(e.file), 0, 3, buf, &len), want);
            // A zero-byte write still goes through the write-rights check, so it must answer the
            // same code as the read without changing the file.
            EXPECT_EQ(skf().WriteFile(app, s(e.file), 0, buf, 0), want);
        }
        // Closing the handle ends its login before the next state.
        skf().CloseApplication(app);
    }
    // The application's create-file rights rule creation.
    cli(std::string("create-app DEV1 LOCKED --admin-pin ") + k_admin_pin + " --user-pin " +
        k_user_pin + " --create-file-rights 0x10");
    HAPPLICATION locked = open_app(dev, "LOCKED");
    EXPECT_EQ(skf().CreateFile(locked, s("f"), 1, 0xFF, 0xFF), SAR_USER_NOT_LOGGED_IN);
    login(locked);
    EXPECT_EQ(skf().CreateFile(locked, s("f"), 1, 0xFF, 0xFF), SAR_OK);
}

// FILEATTRIBUTE is a 32-byte name field followed by size, read rights and write rights, each
// stored as a 4-byte little-endian value.
TEST_F(SoftkeyFiles, FileAttributeBytesMatchTheRecordLayout) {
    auto o = open_all();
    // A name of the full 32 bytes: the field holds it without a terminator.
    const std::string name = "file-name-of-exactly-32-bytes-ok";
    ASSERT_EQ(name.size(), 32u);
    ASSERT_EQ(skf().CreateFile(o.app, s(name.c_str()), 0x1234, 0xFF, 0x10), SAR_OK);
    // Four guard bytes of 0xEE past the struct reveal any write beyond sizeof(FILEATTRIBUTE).
    std::vector<uint8_t> raw(sizeof(FILEATTRIBUTE) + 4, 0xEE);
    ASSERT_EQ(
        skf().GetFileInfo(o.app, s(name.c_str()), reinterpret_cast<FILEATTRIBUTE*>(raw.data())),
        SAR_OK);
    bytes expected(name.begin(), name.end());
    // 0x1234 is stored as 34 12 00 00, and the rights 0xFF and 0x10 the same way; the guard bytes
    // must come back untouched.
    bytes tail = velmora::test::from_hex("34120000 FF000000 10000000 EEEEEEEE");
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, bytes(raw.begin(), raw.end()), expected);
}

}  // namespace
}  // namespace softkey::test
