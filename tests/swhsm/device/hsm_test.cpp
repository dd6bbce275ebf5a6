// HSM level: start-up, administrator login and locking, label, PIN, policy,
// token creation and deletion, reset, listing.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "fixture.h"
#include "support/full_disk.h"

namespace {

using namespace swt;
using Hsm = Device;

TEST_F(Hsm, InitializeChecksSerialNumberAndHandles) {
  ZEB_DEVICE_HANDLE h = 0;
  uint8_t wrong[16];
  std::memcpy(wrong, kHsmSn, 16);
  // Only the last byte of the serial number differs.
  wrong[15] = '9';
  const ZEB_DEVICE_HANDLE before = hsm_;
  // The mismatch leaves h at 0.
  EXPECT_EQ(SWD_Initialize(wrong, &h), SWD_ERR_SN_MISMATCH);
  EXPECT_EQ(h, 0u);
  ZEB_DEVICE_HSM_INFO info{};
  EXPECT_EQ(SWD_GetHsmInfo(before, &info), 0u);  // the device stays as it was
  EXPECT_EQ(SWD_Initialize(u8(kHsmSn), nullptr), SWD_ERR_NULL);
  // Initialising again into hsm_ replaces the fixture's handle.
  ASSERT_EQ(SWD_Initialize(u8(kHsmSn), &hsm_), 0u);
  EXPECT_NE(hsm_, 0u);
  // hsm_ + 1 is not a handle, so it is refused.
  EXPECT_EQ(SWD_GetHsmInfo(hsm_ + 1, &info), SWD_ERR_SESSION_HANDLE);
  ASSERT_EQ(SWD_GetHsmInfo(hsm_, &info), 0u);
  EXPECT_EQ(str(info.HsmSn, 16), kHsmSn);
  EXPECT_EQ(str(info.HsmLabel, 9), std::string("soft-hsm\0", 9));
  EXPECT_EQ(info.HsmType, 1);
  EXPECT_EQ(info.HsmStatus, 3);
  EXPECT_EQ(info.u32MaxTokenCount, 4u);
  // Each field starts at 9, so every zero below must have been written by the call.
  ZEB_DEVICE_VERSION v{9, 9, 9};
  EXPECT_EQ(SWD_GetVersion(hsm_, &v), 0u);
  EXPECT_EQ(v.major, 0);
  EXPECT_EQ(v.minor, 1);
  EXPECT_EQ(v.update, 0);
}

TEST_F(Hsm, InitializeWithoutRecordAndFinalize) {
  std::filesystem::remove("./SwHsm/HsmAdmin.cfg");
  ZEB_DEVICE_HANDLE h = 0;
  // With the admin record removed, start-up reports a serial number mismatch.
  EXPECT_EQ(SWD_Initialize(u8(kHsmSn), &h), SWD_ERR_SN_MISMATCH);
  EXPECT_EQ(SWD_Finalize(hsm_ + 1), SWD_ERR_SESSION_HANDLE);
  ASSERT_EQ(SWD_Finalize(hsm_), 0u);
  ZEB_DEVICE_HANDLE s;
  EXPECT_EQ(SWD_OpenHsmSession(hsm_, &s), SWD_ERR_FAILED);  // no device any more
  EXPECT_EQ(SWD_Finalize(hsm_), SWD_ERR_SESSION_HANDLE);
  // The record and a live handle in hsm_ are restored before the test ends.
  zt::write_file("./SwHsm/HsmAdmin.cfg", zt::admin_cfg_text({kHsmSn, kAdminPin}));
  ASSERT_EQ(SWD_Initialize(u8(kHsmSn), &hsm_), 0u);
}

TEST_F(Hsm, AdministratorLoginCountsFailuresAndLocks) {
  const ZEB_DEVICE_HANDLE s = open_hsm_session();
  // Each of the nine wrong logins returns SWD_ERR_PIN_INCORRECT. The stored counter reaches 9 and
  // the status stays 3.
  for (int i = 1; i <= 9; ++i) ASSERT_EQ(SWD_LoginHsmByPin(s, u8("wrong"), 5), SWD_ERR_PIN_INCORRECT) << i;
  HSM_ADMIN_CFG rec{};
  ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
  EXPECT_EQ(rec.LoginFailCount, 9);
  EXPECT_EQ(rec.HsmStatus, 3);
  EXPECT_EQ(SWD_LoginHsmByPin(s, u8("wrong"), 5), SWD_ERR_PIN_INCORRECT);  // the tenth locks
  ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
  // The tenth failure moves the stored status from 3 to 4.
  EXPECT_EQ(rec.HsmStatus, 4);
  // Once locked, even the right PIN is refused with SWD_ERR_PIN_LOCKED.
  EXPECT_EQ(SWD_LoginHsmByPin(s, u8(kAdminPin), std::strlen(kAdminPin)), SWD_ERR_PIN_LOCKED);
  // Only a reset leaves the locked state.
  ASSERT_EQ(SWD_ResetVrkBySn(hsm_, nullptr), 0u);
  // After the reset the PIN is the 16-byte serial number, as the reset test also shows.
  EXPECT_EQ(SWD_LoginHsmByPin(s, u8(kHsmSn), 16), 0u);
}

TEST_F(Hsm, RightPinClearsCounterAndSetsBits) {
  const ZEB_DEVICE_HANDLE s = open_hsm_session();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SWD_LoginHsmByPin(s, u8("x"), 1), SWD_ERR_PIN_INCORRECT);
  // The right bytes at another length are a wrong PIN too.
  EXPECT_EQ(SWD_LoginHsmByPin(s, u8(kAdminPin), std::strlen(kAdminPin) - 1), SWD_ERR_PIN_INCORRECT);
  ASSERT_EQ(SWD_LoginHsmByPin(s, u8(kAdminPin), std::strlen(kAdminPin)), 0u);
  HSM_ADMIN_CFG rec{};
  ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
  // Success clears the counter, which stood at 4: three failures plus the short PIN.
  EXPECT_EQ(rec.LoginFailCount, 0);
  ZEB_DEVICE_TOKEN_SESSION_INFO info{};
  ASSERT_EQ(SWD_GetHsmSessInfo(s, &info), 0u);
  // A logged-in session reports status 7.
  EXPECT_EQ(info.SessStatus, 7);
  EXPECT_EQ(str(info.HsmSn, 16), kHsmSn);
  EXPECT_EQ(SWD_LoginHsmByPin(s, u8(kAdminPin), std::strlen(kAdminPin)), SWD_ERR_NOT_IDLE);  // not idle
  EXPECT_EQ(SWD_LoginHsmByPin(s + 1, u8(kAdminPin), std::strlen(kAdminPin)), SWD_ERR_SESSION_HANDLE);
  ASSERT_EQ(SWD_LogoutHsm(s), 0u);
  ASSERT_EQ(SWD_GetHsmSessInfo(s, &info), 0u);
  // After logout the status is 1.
  EXPECT_EQ(info.SessStatus, 1);
  EXPECT_EQ(SWD_LogoutHsm(s), SWD_ERR_NOT_LOGGED_IN);
}

TEST_F(Hsm, PinAndLabelChangesAndTheirLimits) {
  const ZEB_DEVICE_HANDLE idle = open_hsm_session();
  EXPECT_EQ(SWD_SetHsmPin(idle, u8("newpin"), 6), SWD_ERR_NOT_LOGGED_IN);
  const ZEB_DEVICE_HANDLE a = admin_session();
  const std::string long_pin(33, 'p');
  // 33 bytes is out of range.
  EXPECT_EQ(SWD_SetHsmPin(a, u8(long_pin.c_str()), 33), SWD_ERR_PIN_LEN_RANGE);
  // A PIN containing a newline or a NUL byte is refused with SWD_ERR_PIN_INCORRECT.
  EXPECT_EQ(SWD_SetHsmPin(a, u8("ab\ncd"), 5), SWD_ERR_PIN_INCORRECT);
  EXPECT_EQ(SWD_SetHsmPin(a, u8("ab\0cd"), 5), SWD_ERR_PIN_INCORRECT);
  const std::string pin32(32, 'q');
  // 32 bytes is accepted, so the bound is inclusive.
  ASSERT_EQ(SWD_SetHsmPin(a, u8(pin32.c_str()), 32), 0u);
  HSM_ADMIN_CFG rec{};
  ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
  EXPECT_EQ(str(rec.Pin, 32), pin32);
  EXPECT_EQ(rec.u32PinLen, 32u);

  const std::string long_label(33, 'l');
  // For labels, too long and containing a newline both give SWD_ERR_ARGUMENTS.
  EXPECT_EQ(SWD_SetHsmLabel(a, u8(long_label.c_str()), 33), SWD_ERR_ARGUMENTS);
  EXPECT_EQ(SWD_SetHsmLabel(a, u8("a\nb"), 3), SWD_ERR_ARGUMENTS);
  ASSERT_EQ(SWD_SetHsmLabel(a, u8("new label"), 9), 0u);
  ZEB_DEVICE_HSM_INFO info{};
  ASSERT_EQ(SWD_GetHsmInfo(hsm_, &info), 0u);  // refreshed by the write
  EXPECT_EQ(str(info.HsmLabel, 10), std::string("new label\0", 10));

  // A reset HSM (state 1) becomes initialised with its first PIN.
  ASSERT_EQ(SWD_ResetVrk(a), 0u);
  ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
  EXPECT_EQ(rec.HsmStatus, 1);
  ASSERT_EQ(SWD_SetHsmPin(a, u8("fresh"), 5), 0u);
  ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
  EXPECT_EQ(rec.HsmStatus, 3);
}

TEST_F(Hsm, Policy) {
  ZEB_DEVICE_HSM_POLICY p{};
  // Res is filled with 0xEE so the check below can show that the getter leaves it untouched.
  std::memset(p.Res, 0xEE, sizeof p.Res);
  ASSERT_EQ(SWD_GetHsmPolicy(hsm_, &p), 0u);
  EXPECT_EQ(p.LoginFailCount, 0);
  EXPECT_EQ(p.MaxLoginFailCount, 10);
  EXPECT_EQ(p.fipsMode, 0);
  EXPECT_EQ(p.Res[0], 0xEE);
  const ZEB_DEVICE_HANDLE a = admin_session();
  p.MaxLoginFailCount = 0;
  p.fipsMode = 1;
  ASSERT_EQ(SWD_SetHsmPolicy(a, &p), 0u);
  ASSERT_EQ(SWD_GetHsmPolicy(hsm_, &p), 0u);
  EXPECT_EQ(p.MaxLoginFailCount, 10);  // 0 keeps the old maximum
  EXPECT_EQ(p.fipsMode, 0);            // not stored
  p.MaxLoginFailCount = 3;
  ASSERT_EQ(SWD_SetHsmPolicy(a, &p), 0u);
  ASSERT_EQ(SWD_GetHsmPolicy(hsm_, &p), 0u);
  EXPECT_EQ(p.MaxLoginFailCount, 3);
  EXPECT_EQ(SWD_SetHsmPolicy(open_hsm_session(), &p), SWD_ERR_NOT_LOGGED_IN);
}

// Each of the four IDs is cut at its first NUL or at 16 bytes, so an empty slot becomes "". EXPECT
// is used instead of ASSERT because the helper returns a value.
std::vector<std::string> list_ids(ZEB_DEVICE_HANDLE hsm) {
  ZEB_DEVICE_TKN_USER_LIST l{};
  EXPECT_EQ(SWD_ListTokens(hsm, &l), 0u);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.emplace_back(reinterpret_cast<char*>(l.TknId[i]), strnlen(reinterpret_cast<char*>(l.TknId[i]), 16));
  return ids;
}

TEST_F(Hsm, CreateAndDeleteTokens) {
  const ZEB_DEVICE_HANDLE a = admin_session();
  uint8_t id[16] = {}, sn[16] = {};
  ASSERT_EQ(SWD_CreateToken(a, id, sn), 0u);
  // The first ID is "Tkn01" followed by a NUL.
  EXPECT_EQ(str(id, 6), std::string("Tkn01\0", 6));
  // The generated serial number is 16 ASCII digits.
  for (uint8_t d : sn) EXPECT_TRUE(d >= '0' && d <= '9');
  ASSERT_EQ(SWD_CreateToken(a, id, sn), 0u);
  EXPECT_EQ(str(id, 6), std::string("Tkn02\0", 6));
  EXPECT_TRUE(std::filesystem::exists("./SwHsm/Tkn02/TknUser.cfg"));
  ZEB_DEVICE_HSM_INFO info{};
  ASSERT_EQ(SWD_GetHsmInfo(hsm_, &info), 0u);
  EXPECT_EQ(info.u32TokenCount, 2u);

  // Deleting a token that does not exist changes nothing, the count included.
  ASSERT_EQ(SWD_DeleteToken(a, u8("Tkn09\0\0\0\0\0\0\0\0\0\0\0")), 0u);
  ASSERT_EQ(SWD_GetHsmInfo(hsm_, &info), 0u);
  EXPECT_EQ(info.u32TokenCount, 2u);
  ASSERT_EQ(SWD_DeleteToken(a, u8("Tkn01\0\0\0\0\0\0\0\0\0\0\0")), 0u);
  ASSERT_EQ(SWD_GetHsmInfo(hsm_, &info), 0u);
  EXPECT_EQ(info.u32TokenCount, 1u);
  EXPECT_FALSE(std::filesystem::exists("./SwHsm/Tkn01"));  // file, lock and directory gone
  ASSERT_EQ(SWD_CreateToken(a, id, sn), 0u);
  // The new ID is Tkn03, not the freed Tkn01: deleting a token does not lower the numbering.
  EXPECT_EQ(str(id, 6), std::string("Tkn03\0", 6));
  // The list is stored without gaps: Tkn02 moved up, the new token follows.
  EXPECT_EQ(list_ids(hsm_), (std::vector<std::string>{"Tkn02", "Tkn03", "", ""}));

  ASSERT_EQ(SWD_CreateToken(a, id, sn), 0u);
  ASSERT_EQ(SWD_CreateToken(a, id, sn), 0u);
  const std::string list_before = zt::read_file("./SwHsm/TknUser.list");
  EXPECT_EQ(SWD_CreateToken(a, id, sn), SWD_ERR_FAILED);  // a fifth token
  ASSERT_EQ(SWD_GetHsmInfo(hsm_, &info), 0u);
  EXPECT_EQ(info.u32TokenCount, 4u);
  // The refused fifth creation leaves the list file byte for byte as it was.
  EXPECT_EQ(zt::read_file("./SwHsm/TknUser.list"), list_before);

  // With four tokens present, default creation returns SWD_ERR_HSM_CFG.
  EXPECT_EQ(SWD_CreateDefaultToken(0, id, sn), SWD_ERR_HSM_CFG);
  EXPECT_EQ(SWD_CreateToken(open_hsm_session(), id, sn), SWD_ERR_NOT_LOGGED_IN);
  EXPECT_EQ(SWD_DeleteToken(open_hsm_session(), id), SWD_ERR_NOT_LOGGED_IN);
}

TEST_F(Hsm, DefaultTokenAndTokenByPin) {
  uint8_t id[16] = {}, sn[16] = {};
  // A handle of 0 is accepted here, and on an HSM without tokens the new token gets Tkn01.
  ASSERT_EQ(SWD_CreateDefaultToken(0, id, sn), 0u);
  EXPECT_EQ(str(id, 6), std::string("Tkn01\0", 6));
  const ZEB_DEVICE_HANDLE a = admin_session();
  const std::string long_pin(33, '1');
  EXPECT_EQ(SWD_CreateTokenByPin(a, u8(long_pin.c_str()), 33, id), SWD_ERR_PIN_LEN_RANGE);
  EXPECT_EQ(SWD_CreateTokenByPin(a, u8("12\n4"), 4, id), SWD_ERR_PIN_INCORRECT);
  EXPECT_EQ(list_ids(hsm_), (std::vector<std::string>{"Tkn01", "", "", ""}));  // nothing created
  ASSERT_EQ(SWD_CreateTokenByPin(a, u8("123456"), 6, id), 0u);
  const TKN_USER_CFG c = token_cfg("Tkn02");
  // Both PINs come from the argument.
  EXPECT_EQ(str(c.NormalUserPin, 7), std::string("123456\0", 7));
  EXPECT_EQ(str(c.SuperUserPin, 7), std::string("123456\0", 7));
  EXPECT_EQ(c.u32SuperUserPinLen, 6u);
  // The token starts in status 3.
  EXPECT_EQ(c.TknStatus, 3);
}

TEST_F(Hsm, FailedWriteDuringCreationLeavesTheHsmAsItWas) {
  create_token();
  const ZEB_DEVICE_HANDLE a = admin_session();
  const std::string list = zt::read_file("./SwHsm/TknUser.list");
  const std::string admin = zt::read_file("./SwHsm/HsmAdmin.cfg");
  uint8_t id[16], sn[16];
  // The lambda's scope ends disk before any of the checks run.
  const uint32_t rc = [&] {
    zt::FullDisk disk(0);
    return SWD_CreateToken(a, id, sn);
  }();
  EXPECT_EQ(rc, SWD_ERR_TKN_CFG);
  EXPECT_EQ(zt::read_file("./SwHsm/TknUser.list"), list);
  EXPECT_EQ(zt::read_file("./SwHsm/HsmAdmin.cfg"), admin);
  EXPECT_EQ(list_ids(hsm_), (std::vector<std::string>{"Tkn01", "", "", ""}));
  // The new token gets Tkn02, so the failed attempt used up no ID.
  ASSERT_EQ(SWD_CreateToken(a, id, sn), 0u);  // and the next attempt works
  EXPECT_EQ(str(id, 6), std::string("Tkn02\0", 6));
}

TEST_F(Hsm, BusyTokenListIsNeverReplaced) {
  const std::string first = create_token();
  const std::string list = zt::read_file("./SwHsm/TknUser.list");
  const ZEB_DEVICE_HANDLE a = admin_session();
  LockHolder holder("./SwHsm/TknUser.list", "x");
  ASSERT_TRUE(holder.ok());
  uint8_t id[16], sn[16];
  // While the list file is locked, creation returns SWD_ERR_TKN_LIST.
  EXPECT_EQ(SWD_CreateToken(a, id, sn), SWD_ERR_TKN_LIST);
  holder.release();
  EXPECT_EQ(zt::read_file("./SwHsm/TknUser.list"), list);
  EXPECT_EQ(list_ids(hsm_)[0], first);
}

// A reset releases the tokens it unlists: their files go with them, and
// their IDs are free again (the first token after a reset starts a new
// list). A folder holding files of the operator's stays, with them.
TEST_F(Hsm, ResetReleasesItsTokensAndStartsANewList) {
  create_token();
  create_token();
  zt::write_file("./SwHsm/Tkn02/notes.txt", "mine\n");
  const ZEB_DEVICE_HANDLE a = admin_session();
  ASSERT_EQ(SWD_ResetVrk(a), 0u);
  HSM_ADMIN_CFG rec{};
  ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
  // The PIN becomes the serial number: 16 bytes, zero-padded to fill the 32-byte field.
  EXPECT_EQ(str(rec.Pin, 32), std::string(kHsmSn) + std::string(16, '\0'));
  EXPECT_EQ(rec.u32PinLen, 16u);
  EXPECT_EQ(rec.TokenCount, 0);
  EXPECT_EQ(rec.MaxTokenCount, 4);
  EXPECT_EQ(rec.MaxLoginFailCount, 10);
  EXPECT_EQ(rec.HsmStatus, 1);
  EXPECT_EQ(str(rec.HsmLabel, 8), "soft-hsm");
  EXPECT_EQ(list_ids(hsm_), (std::vector<std::string>{"", "", "", ""}));
  EXPECT_FALSE(std::filesystem::exists("./SwHsm/Tkn01"));
  // Tkn02's record is removed, but its folder stays because notes.txt is still in it.
  EXPECT_FALSE(std::filesystem::exists("./SwHsm/Tkn02/TknUser.cfg"));
  EXPECT_EQ(zt::read_file("./SwHsm/Tkn02/notes.txt"), "mine\n");
  // No TknUser.pending file is left behind.
  EXPECT_FALSE(std::filesystem::exists("./SwHsm/TknUser.pending"));
  uint8_t id[16], sn[16];
  ASSERT_EQ(SWD_CreateToken(a, id, sn), 0u);
  // The first token after the reset gets Tkn01 again.
  EXPECT_EQ(str(id, 6), std::string("Tkn01\0", 6));
  // Tkn02's folder is still there (with the operator's file): its ID is not
  // handed out again.
  ASSERT_EQ(SWD_CreateToken(a, id, sn), 0u);
  EXPECT_EQ(str(id, 6), std::string("Tkn03\0", 6));
  EXPECT_EQ(SWD_ResetVrk(open_hsm_session()), SWD_ERR_NOT_LOGGED_IN);
}

// A reset empties the token list in place, keeping its lock companion (a
// removed companion would let two creators in at once). A list held by
// another process, or one a rewrite would damage, fails the reset with
// nothing changed, never a reset reported with the tokens still listed.
TEST_F(Hsm, ResetEmptiesTheListUnderItsLock) {
  const std::string id = create_token();
  struct stat before{}, after{};
  // The lock companion's inode is taken now and compared at the end.
  ASSERT_EQ(::stat("./SwHsm/TknUser.list.lock", &before), 0);
  const std::string admin = zt::read_file("./SwHsm/HsmAdmin.cfg");
  const std::string token = zt::read_file("./SwHsm/" + id + "/TknUser.cfg");
  {
    LockHolder creator("./SwHsm/TknUser.list", "x");
    ASSERT_TRUE(creator.ok());
    // While the list is locked, the reset returns SWD_ERR_TKN_LIST, and the record, the token file
    // and the list all stay as they were.
    EXPECT_EQ(SWD_ResetVrk(admin_session()), SWD_ERR_TKN_LIST);
  }
  EXPECT_EQ(zt::read_file("./SwHsm/HsmAdmin.cfg"), admin);
  EXPECT_EQ(zt::read_file("./SwHsm/" + id + "/TknUser.cfg"), token);
  EXPECT_EQ(list_ids(hsm_)[0], id);
  // Six bytes, "xxxxx\n", are appended.
  const std::string damaged = zt::read_file("./SwHsm/TknUser.list") + "xxxxx\n";
  zt::write_file("./SwHsm/TknUser.list", damaged);
  EXPECT_EQ(SWD_ResetVrk(admin_session()), SWD_ERR_FAILED);
  EXPECT_EQ(zt::read_file("./SwHsm/TknUser.list"), damaged);
  EXPECT_EQ(zt::read_file("./SwHsm/HsmAdmin.cfg"), admin);
  EXPECT_EQ(zt::read_file("./SwHsm/" + id + "/TknUser.cfg"), token);
  // Removing exactly those six bytes gives back the list that was there before.
  zt::write_file("./SwHsm/TknUser.list", damaged.substr(0, damaged.size() - 6));
  ASSERT_EQ(SWD_ResetVrk(admin_session()), 0u);
  EXPECT_EQ(list_ids(hsm_), (std::vector<std::string>{"", "", "", ""}));
  ASSERT_EQ(::stat("./SwHsm/TknUser.list.lock", &after), 0);
  // The inode is unchanged, so the companion file was kept, not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// A token ID is never handed out over a token the list names or whose
// folder is there, whatever the list's sequence says (lost, zero, from an
// older backup), and IDs go on rising past 255.
TEST_F(Hsm, TokenIdsNeverLandOnAListedOrExistingToken) {
  // Example: "an older list put back" lists only Tkn01 with sequence 1, but the Tkn02 and Tkn03
  // folders exist, so the new ID is Tkn04. "sequence 255" yields Tkn256 and writes 256, past the
  // byte's range.
  const struct {
    const char* name;
    const char* list;        // the list written by hand over Tkn01..Tkn03
    const char* remove;      // a token folder gone before, or null
    const char* want;        // the new token's ID
    const char* list_seq;    // the sequence line written after it
  } cases[] = {
      {"a high sequence", "Tkn01+Tkn02+Tkn03|TknSeq=300", nullptr, "Tkn301", "TknSeq=301\n"},
      {"sequence 0, the first deleted", "Tkn02+Tkn03|TknSeq=0", "Tkn01", "Tkn04", "TknSeq=4\n"},
      {"no sequence, the first deleted", "Tkn02+Tkn03|", "Tkn01", "Tkn04", "TknSeq=4\n"},
      {"an older list put back", "Tkn01|TknSeq=1", nullptr, "Tkn04", "TknSeq=4\n"},
      {"sequence 255", "Tkn01+Tkn02|TknSeq=255", "Tkn03", "Tkn256", "TknSeq=256\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything but the admin record is cleared, so each case starts with no tokens and the three
    // creations give Tkn01 to Tkn03.
    for (const auto& e : std::filesystem::directory_iterator("./SwHsm")) {
      if (e.path().filename() != "HsmAdmin.cfg") std::filesystem::remove_all(e.path());
    }
    std::map<std::string, std::string> sns, files;
    for (int i = 0; i < 3; ++i) {
      std::string sn;
      const std::string id = create_token(&sn);
      sns[id] = sn;
      files[id] = zt::read_file("./SwHsm/" + id + "/TknUser.cfg");
    }
    if (c.remove != nullptr) {
      std::filesystem::remove_all(std::string("./SwHsm/") + c.remove);
      files.erase(c.remove);
    }
    const std::string spec = c.list;
    std::string text;
    // The IDs are 5 characters with '+' between them, so the stride is 6. For
    // "Tkn02+Tkn03|TknSeq=0", '|' is at 11: at takes 0 and 6, then 12 ends the loop.
    for (size_t at = 0; at < spec.find('|');) {
      const std::string id = spec.substr(at, 5);
      text += "TknID=" + id + "\nTknSn=" + sns[id] + "\nTknLabel=L\n";
      at += 6;
    }
    const std::string seq = spec.substr(spec.find('|') + 1);
    // When nothing follows '|', no sequence line is written.
    zt::write_file("./SwHsm/TknUser.list", text + (seq.empty() ? "" : seq + "\n"));
    uint8_t id[16] = {}, sn[16];
    ASSERT_EQ(SWD_CreateToken(admin_session(), id, sn), 0u);
    EXPECT_EQ(str(id, 16), c.want + std::string(16 - std::strlen(c.want), '\0'));
    const std::string list = zt::read_file("./SwHsm/TknUser.list");
    // The list must end with the expected sequence line.
    EXPECT_EQ(list.substr(list.size() - std::strlen(c.list_seq)), c.list_seq) << list;
    // Every token file still present must be unchanged.
    for (const auto& [tid, bytes] : files) EXPECT_EQ(zt::read_file("./SwHsm/" + tid + "/TknUser.cfg"), bytes) << tid;
  }
}

TEST_F(Hsm, ListHsmsFromFile) {
  zt::write_file("./sw_hsm_list.txt", "HSMSn=HSM0000000000042\nHSMLabel=soft\nHSMType=1\n");
  uint8_t types[4], sns[64], labels[128];
  uint32_t n = 0;
  ASSERT_EQ(SWD_ListHSMs(types, sns, labels, &n), 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(str(sns, 16), kHsmSn);
  // A null types buffer is refused with SWD_ERR_ARGUMENTS.
  EXPECT_EQ(SWD_ListHSMs(nullptr, sns, labels, &n), SWD_ERR_ARGUMENTS);
}

}  // namespace
