// Configuration files of the software HSM: formats pinned with golden bytes,
// readers, limits, locking and interrupted writes.
#include <sys/stat.h>

#include <vector>

#include "fixture.h"
#include "support/full_disk.h"
#include "quarzel/port.h"
#include "quarzel/testing.h"

namespace {

using namespace swt;
using ConfigFiles = TempDir;

TEST(Records, SizesAndOffsets) {
  EXPECT_EQ(sizeof(HSM_ADMIN_CFG), 152u);
  EXPECT_EQ(sizeof(TKN_USER_CFG), 196u);
  EXPECT_EQ(offsetof(TKN_USER_CFG, NormalUserPin), 16u);
  EXPECT_EQ(offsetof(TKN_USER_CFG, u32NormalUserPinLen), 48u);
  EXPECT_EQ(offsetof(TKN_USER_CFG, SuperUserPin), 52u);
  EXPECT_EQ(offsetof(TKN_USER_CFG, MacK), 120u);
  EXPECT_EQ(offsetof(TKN_USER_CFG, u32LabelLen), 184u);
  EXPECT_EQ(offsetof(TKN_USER_CFG, MaxNormalUserLoginFailCount), 195u);
  EXPECT_EQ(offsetof(HSM_ADMIN_CFG, HsmSn), 36u);
  EXPECT_EQ(offsetof(HSM_ADMIN_CFG, FwVersion), 88u);
  EXPECT_EQ(offsetof(HSM_ADMIN_CFG, u32DefLen), 148u);
  EXPECT_EQ(sizeof(HSM_LIST_INFO), 49u);
  EXPECT_EQ(sizeof(SW_HSM_LIST), 196u);
  EXPECT_EQ(sizeof(ZEB_DEVICE_TKN_USER_LIST), 260u);
  EXPECT_EQ(sizeof(ZEB_DEVICE_TOKEN_SESSION_INFO), 100u);
  EXPECT_EQ(sizeof(ZEB_DEVICE_TOKEN_INFO), 76u);
  EXPECT_EQ(sizeof(ZEB_DEVICE_HSM_INFO), 76u);
}

HSM_ADMIN_CFG sample_admin() {
  HSM_ADMIN_CFG c{};
  std::memcpy(c.Pin, "1234", 4);
  c.u32PinLen = 4;
  std::memcpy(c.HsmSn, kHsmSn, 16);
  std::memcpy(c.HsmLabel, "lab", 3);
  c.u32LabelLen = 3;
  std::memcpy(c.FwVersion, "1.0.0", 5);
  c.u32FwVerLen = 5;
  c.HsmType = 1;
  c.HsmStatus = 3;
  c.fipsMode = 1;
  c.TokenCount = 2;
  c.MaxTokenCount = 4;
  c.LoginFailCount = 1;
  c.MaxLoginFailCount = 10;
  c.Default[0] = 'd';
  c.u32DefLen = 1;
  return c;
}

// Setting umask to 022 alone would leave a new file at 0644. Expecting 0600 below shows that the
// writer sets the file's mode itself, and the old mask is put back straight after.
TEST_F(ConfigFiles, HsmAdminCfgGoldenAndRoundTrip) {
  const HSM_ADMIN_CFG c = sample_admin();
  const mode_t old = umask(022);
  ASSERT_EQ(SetHsmAdminCFG(&c), 0u);
  umask(old);
  // Each field but fipsMode has a key line, in this fixed order. The PIN, label, firmware version
  // and default value are each followed by their own length line.
  EXPECT_EQ(zt::read_file("./SwHsm/HsmAdmin.cfg"),
            "Pin=1234\nPinLen=4\nSn=HSM0000000000042\nLabel=lab\nLabelLen=3\nFwVer=1.0.0\nFwVerLen=5\n"
            "Type=1\nStatus=3\nCurrTknCount=2\nMaxTknCount=4\nCurrLoginFail=1\nMaxLoginFail=10\n"
            "Default=d\nDefaultLen=1\n");
  struct stat st {};
  ASSERT_EQ(stat("./SwHsm/HsmAdmin.cfg", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // holds the administrator PIN

  // Both records start zeroed, so memcmp over the whole struct also checks that the reader leaves
  // bytes it has no line for at zero.
  HSM_ADMIN_CFG back{};
  ASSERT_EQ(GetHsmAdminCFG(&back), 0u);
  HSM_ADMIN_CFG want = c;
  want.fipsMode = 0;  // has no line
  EXPECT_EQ(std::memcmp(&back, &want, sizeof want), 0);
}

TEST_F(ConfigFiles, HsmAdminCfgMissingOrBusy) {
  HSM_ADMIN_CFG c = sample_admin();
  const HSM_ADMIN_CFG before = c;
  EXPECT_EQ(GetHsmAdminCFG(&c), SWD_ERR_HSM_CFG);
  EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);  // written only on success
  EXPECT_FALSE(std::filesystem::exists("./SwHsm"));  // a reader makes nothing
  ASSERT_EQ(SetHsmAdminCFG(&c), 0u);  // the writer makes the folder
  // While LockHolder keeps the admin file locked, the reader and the writer both return
  // SWD_ERR_HSM_CFG instead of going ahead.
  LockHolder holder("./SwHsm/HsmAdmin.cfg", "x");
  ASSERT_TRUE(holder.ok());
  EXPECT_EQ(GetHsmAdminCFG(&c), SWD_ERR_HSM_CFG);
  EXPECT_EQ(SetHsmAdminCFG(&c), SWD_ERR_HSM_CFG);
}

TKN_USER_CFG sample_token() {
  TKN_USER_CFG c{};
  std::memcpy(c.Sn, "1234567890123456", 16);
  std::memcpy(c.NormalUserPin, "userpin", 7);
  c.u32NormalUserPinLen = 7;
  std::memcpy(c.SuperUserPin, "sopin", 5);
  c.u32SuperUserPinLen = 5;
  // i % 26 wraps, so the 32 key bytes are A to Z followed by A to F, as the golden MK line shows,
  // and MacK is the same in lower case. Every byte is printable, so the keys go into text lines
  // unchanged.
  for (int i = 0; i < 32; ++i) {
    c.MK[i] = static_cast<uint8_t>('A' + i % 26);
    c.MacK[i] = static_cast<uint8_t>('a' + i % 26);
  }
  std::memcpy(c.Label, "tok", 3);
  c.u32LabelLen = 3;
  c.TknStatus = 3;
  c.SuperUserLoginFailCount = 1;
  c.MaxSuperUserLoginFailCount = 10;
  c.NormalUserLoginFailCount = 2;
  c.MaxNormalUserLoginFailCount = 10;
  return c;
}

TEST_F(ConfigFiles, TknUserCfgGoldenAndRoundTrip) {
  std::filesystem::create_directory("./SwHsm");  // the token writer makes the token's directory only
  const TKN_USER_CFG c = sample_token();
  // Same mode check as for the admin file: the mask would allow 0644, but the file comes out 0600.
  const mode_t old = umask(022);
  ASSERT_EQ(_swdev_SetTokenUserCFG("Tkn01", &c), 0u);
  umask(old);
  EXPECT_EQ(zt::read_file("./SwHsm/Tkn01/TknUser.cfg"),
            "Sn=1234567890123456\nNormalUserPin=userpin\nu32NormalUserPinLen=7\nSuperUserPin=sopin\n"
            "u32SuperUserPinLen=5\nMK=ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF\nMacK=abcdefghijklmnopqrstuvwxyzabcdef\n"
            "Label=tok\nu32LabelLen=3\nStatus=3\nCurrSuperUserLoginFailCount=1\nMaxSuperUserLoginFailCount=10\n"
            "CurrNormalUserLoginFailCount=2\nMaxNormalUserLoginFailCount=10\n");
  struct stat st {};
  ASSERT_EQ(stat("./SwHsm/Tkn01/TknUser.cfg", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // holds PINs and keys
  // A full-struct memcmp against the written record: every field, lengths and counters included,
  // must survive the text format.
  TKN_USER_CFG back{};
  ASSERT_EQ(_swdev_GetTokenUserCFG("Tkn01", &back), 0u);
  EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);
}

TEST_F(ConfigFiles, TokenCfgReaderCodes) {
  TKN_USER_CFG c{};
  // The two reader codes tell which level is missing: SWD_ERR_HSM_CFG when the token's directory
  // is absent, SWD_ERR_TKN_CFG when only the file is.
  EXPECT_EQ(_swdev_GetTokenUserCFG("Tkn09", &c), SWD_ERR_HSM_CFG);  // no token directory
  std::filesystem::create_directories("./SwHsm/Tkn09");
  EXPECT_EQ(_swdev_GetTokenUserCFG("Tkn09", &c), SWD_ERR_TKN_CFG);  // no file
  // Ids that would leave the HSM's directory are refused.
  EXPECT_EQ(_swdev_GetTokenUserCFG("..", &c), SWD_ERR_HSM_CFG);
  EXPECT_EQ(_swdev_GetTokenUserCFG("../SwHsm", &c), SWD_ERR_HSM_CFG);
  // The writer refuses an ID containing a slash with SWD_ERR_TKN_CFG, and the next line checks
  // that no directory was created for it.
  EXPECT_EQ(_swdev_SetTokenUserCFG("a/b", &c), SWD_ERR_TKN_CFG);
  EXPECT_FALSE(std::filesystem::exists("./SwHsm/a"));
}

TEST_F(ConfigFiles, KeysMatchOnlyAtLineStart) {
  // Formerly a label "MK=..." replaced the key and "Sn=" inside a label set
  // the serial number.
  std::filesystem::create_directories("./SwHsm/Tkn01");
  const TKN_USER_CFG c = sample_token();
  ASSERT_EQ(_swdev_SetTokenUserCFG("Tkn01", &c), 0u);
  std::string text = zt::read_file("./SwHsm/Tkn01/TknUser.cfg");
  const size_t at = text.find("Label=tok\n");
  ASSERT_NE(at, std::string::npos);
  // This replaces the 10 characters "Label=tok\n" with one label line whose value is "MK=", 29
  // zeros, then "Sn=999": 38 bytes in all, with no new line start inside it.
  text.replace(at, 10, "Label=MK=" + std::string(29, '0') + "Sn=999\n");
  zt::write_file("./SwHsm/Tkn01/TknUser.cfg", text);
  TKN_USER_CFG back{};
  ASSERT_EQ(_swdev_GetTokenUserCFG("Tkn01", &back), 0u);
  // The key and serial number keep the values from their own lines, even though both key names
  // appear inside the label value.
  EXPECT_EQ(str(back.MK, 32), str(c.MK, 32));
  EXPECT_EQ(str(back.Sn, 16), str(c.Sn, 16));
  // The label field holds 32 bytes, so the value is cut after "MK=" plus the 29 zeros (3 + 29 =
  // 32), and "Sn=999" is dropped.
  EXPECT_EQ(str(back.Label, 32), "MK=" + std::string(29, '0'));
}

TEST_F(ConfigFiles, GeneratedKeysSurviveTheTextFormat) {
  // A random source that yields the bytes the text lines cannot carry.
  quarzel::testing::set_random_source([](uint8_t* d, uint32_t n) -> uint32_t {
    // k is static, so the pattern continues across calls instead of restarting with each request.
    static uint32_t k = 0;
    static const uint8_t bad[] = {0x00, 0x0A, 0x0D, 0x00, 0x0A};
    // Only every third byte (k % 3 == 0) is 0x30 + k % 50. The other two of every three come from
    // bad, whose values are the ones checked against below.
    for (uint32_t i = 0; i < n; ++i, ++k) d[i] = (k % 3 == 0) ? static_cast<uint8_t>(0x30 + k % 50) : bad[k % 5];
    // Returning 0 reports success. The source that returns 1 in the next test makes setup fail.
    return 0;
  });
  TKN_USER_CFG c{};
  const uint32_t rc = _swdev_setup_token_user_cfg(&c, u8("1111222233334444"), u8(kHsmSn));
  // The hook is removed before the ASSERT, so a failed setup cannot leave this source installed
  // for later tests.
  quarzel::testing::set_random_source(nullptr);
  ASSERT_EQ(rc, 0u);
  std::filesystem::create_directory("./SwHsm");
  // Although the source offered those byte values, setup must produce MK and MacK with none of the
  // three values checked here.
  for (int i = 0; i < 32; ++i) {
    for (uint8_t b : {c.MK[i], c.MacK[i]}) {
      EXPECT_NE(b, 0x00);
      EXPECT_NE(b, 0x0A);
      EXPECT_NE(b, 0x0D);
    }
  }
  ASSERT_EQ(_swdev_SetTokenUserCFG("Tkn01", &c), 0u);
  TKN_USER_CFG back{};
  ASSERT_EQ(_swdev_GetTokenUserCFG("Tkn01", &back), 0u);
  EXPECT_EQ(std::memcmp(back.MK, c.MK, 32), 0);
  EXPECT_EQ(std::memcmp(back.MacK, c.MacK, 32), 0);
  EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);
}

TEST_F(ConfigFiles, NewTokenRecordFromOsRandom) {
  TKN_USER_CFG a{}, b{};
  ASSERT_EQ(_swdev_setup_token_user_cfg(&a, u8("1111222233334444"), u8(kHsmSn)), 0u);
  ASSERT_EQ(_swdev_setup_token_user_cfg(&b, u8("1111222233334444"), u8(kHsmSn)), 0u);
  // Two setups from the real source must produce different keys, and MK must differ from MacK
  // within one record.
  EXPECT_NE(std::memcmp(a.MK, b.MK, 32), 0);
  EXPECT_NE(std::memcmp(a.MK, a.MacK, 32), 0);
  EXPECT_EQ(str(a.NormalUserPin, 16), "1111222233334444");
  EXPECT_EQ(a.u32NormalUserPinLen, 16u);
  EXPECT_EQ(str(a.SuperUserPin, 16), kHsmSn);
  // The default label has 23 characters, padded with 9 NUL bytes to fill the 32-byte field.
  EXPECT_EQ(str(a.Label, 32), std::string("ZEB-Default-Token-Label") + std::string(9, '\0'));
  EXPECT_EQ(a.TknStatus, 1);
  EXPECT_EQ(a.MaxNormalUserLoginFailCount, 10);
  EXPECT_EQ(a.MaxSuperUserLoginFailCount, 10);
  // A failing OS source makes no keys at all.
  quarzel::testing::set_random_source([](uint8_t*, uint32_t) -> uint32_t { return 1; });
  // With a source that reports failure, setup returns SWD_ERR_FAILED, and the digit helper also
  // returns nonzero.
  EXPECT_EQ(_swdev_setup_token_user_cfg(&a, u8("1111222233334444"), u8(kHsmSn)), SWD_ERR_FAILED);
  uint8_t sn[16];
  EXPECT_NE(_swdev_fill_random_digits(sn, 16), 0u);
  quarzel::testing::set_random_source(nullptr);
  // Once the real source is back, all 16 bytes are ASCII digits.
  ASSERT_EQ(_swdev_fill_random_digits(sn, 16), 0u);
  for (uint8_t d : sn) EXPECT_TRUE(d >= '0' && d <= '9');
}

TEST_F(ConfigFiles, TokenListGoldenAndGaps) {
  std::filesystem::create_directory("./SwHsm");
  ZEB_DEVICE_TKN_USER_LIST l{};
  std::memcpy(l.TknId[0], "Tkn01", 5);
  std::memcpy(l.TknSn[0], "1111111111111111", 16);
  std::memcpy(l.TknLabel[0], "L1", 2);
  std::memcpy(l.TknSn[1], "2222222222222222", 16);  // slot 1 emptied by a deletion
  std::memcpy(l.TknId[2], "Tkn03", 5);
  std::memcpy(l.TknSn[2], "3333333333333333", 16);
  std::memcpy(l.TknLabel[2], "L3", 2);
  // TknNum claims 3 entries, but only slots 0 and 2 have an ID.
  l.TknNum = 3;
  l.TknSeq = 3;
  ASSERT_EQ(_swdev_SetTokenUserList(&l), 0u);
  // The writer emits only slots that have an ID, in slot order, followed by TknSeq. Slot 1's
  // serial number is dropped.
  EXPECT_EQ(zt::read_file("./SwHsm/TknUser.list"),
            "TknID=Tkn01\nTknSn=1111111111111111\nTknLabel=L1\n"
            "TknID=Tkn03\nTknSn=3333333333333333\nTknLabel=L3\nTknSeq=3\n");
  ZEB_DEVICE_TKN_USER_LIST back{};
  ASSERT_EQ(_swdev_GetTokenUsrList(&back), 0u);
  // The reader counts the entries it actually finds (2) and packs Tkn03 into slot 1, closing the
  // gap.
  EXPECT_EQ(back.TknNum, 2);
  EXPECT_EQ(back.TknSeq, 3);
  EXPECT_EQ(str(back.TknId[1], 5), "Tkn03");
  EXPECT_EQ(str(back.TknSn[1], 16), "3333333333333333");  // 16 digits, no terminator needed

  ZEB_DEVICE_TKN_USER_LIST empty{};
  // An all-zero record produces a file holding only the sequence line.
  ASSERT_EQ(_swdev_SetTokenUserList(&empty), 0u);
  EXPECT_EQ(zt::read_file("./SwHsm/TknUser.list"), "TknSeq=0\n");
}

// The record's sequence is a byte: a list whose sequence went past 255,
// written back from its record, keeps its own (else IDs would come again).
TEST_F(ConfigFiles, TokenListWrittenFromItsRecordKeepsAWideSequence) {
  std::filesystem::create_directory("./SwHsm");
  zt::write_file("./SwHsm/TknUser.list", "TknID=Tkn300\nTknSn=1111111111111111\nTknLabel=L\nTknSeq=300\n");
  ZEB_DEVICE_TKN_USER_LIST l{};
  ASSERT_EQ(_swdev_GetTokenUsrList(&l), 0u);
  // 300 does not fit the byte, so the reader caps it at 255.
  EXPECT_EQ(l.TknSeq, 255);
  std::memcpy(l.TknLabel[0], "relabelled", 10);
  // When the record's sequence is at the cap, the writer keeps the file's own 300 rather than
  // writing 255.
  ASSERT_EQ(_swdev_SetTokenUserList(&l), 0u);
  EXPECT_EQ(zt::read_file("./SwHsm/TknUser.list"),
            "TknID=Tkn300\nTknSn=1111111111111111\nTknLabel=relabelled\nTknSeq=300\n");
  l.TknSeq = 7;  // a record that says otherwise, below the byte's cap, is written as it says
  ASSERT_EQ(_swdev_SetTokenUserList(&l), 0u);
  EXPECT_NE(zt::read_file("./SwHsm/TknUser.list").find("TknSeq=7\n"), std::string::npos);
}

TEST_F(ConfigFiles, TokenListReaderEdgeCases) {
  std::filesystem::create_directory("./SwHsm");
  ZEB_DEVICE_TKN_USER_LIST l{};
  // With no list file, the reader returns SWD_ERR_TKN_LIST.
  EXPECT_EQ(_swdev_GetTokenUsrList(&l), SWD_ERR_TKN_LIST);
  // An entry without its label line is left out; the next one is served.
  zt::write_file("./SwHsm/TknUser.list", "TknID=A\nTknSn=1\nTknID=B\nTknSn=2\nTknLabel=LB\nTknSeq=7\n");
  ASSERT_EQ(_swdev_GetTokenUsrList(&l), 0u);
  EXPECT_EQ(l.TknNum, 1);
  // Comparing two bytes includes the NUL after "B", which shows that the ID is terminated in its
  // slot.
  EXPECT_EQ(str(l.TknId[0], 2), std::string("B\0", 2));
  // A fifth entry is left out, never written past the arrays.
  std::string five;
  for (int i = 1; i <= 5; ++i) five += "TknID=T" + std::to_string(i) + "\nTknSn=1\nTknLabel=L\n";
  zt::write_file("./SwHsm/TknUser.list", five + "TknSeq=5\n");
  ASSERT_EQ(_swdev_GetTokenUsrList(&l), 0u);
  // The count stops at 4, the number of slots. T4 fills the last slot and T5 is never stored.
  EXPECT_EQ(l.TknNum, 4);
  EXPECT_EQ(str(l.TknId[3], 3), std::string("T4\0", 3));
}

TEST_F(ConfigFiles, AddTokenEntryNumbering) {
  ZEB_DEVICE_TKN_USER_LIST l{};
  std::memcpy(l.TknId[0], "TknA", 4);
  std::memcpy(l.TknId[2], "TknB", 4);
  l.TknNum = 2;
  l.TknSeq = 5;
  uint8_t id[16] = {};
  // The new ID is TknSeq + 1 written as two digits: 5 gives "Tkn06", and the rest of the 16-byte
  // buffer is zero.
  ASSERT_EQ(_swdev_addTokenInTokenUserList(&l, u8("5555555555555555"), id), 0u);
  EXPECT_EQ(str(id, 16), std::string("Tkn06") + std::string(11, '\0'));
  EXPECT_EQ(str(l.TknId[1], 5), "Tkn06");  // first empty slot
  EXPECT_EQ(str(l.TknLabel[1], 32), std::string("ZEB-Default-Token-Label") + std::string(9, '\0'));
  EXPECT_EQ(l.TknNum, 3);
  // The count and the sequence each rise by one.
  EXPECT_EQ(l.TknSeq, 6);
  // This second add fills slot 3, the last free one, so all four slots are taken.
  ASSERT_EQ(_swdev_addTokenInTokenUserList(&l, u8("6666666666666666"), id), 0u);
  const ZEB_DEVICE_TKN_USER_LIST full = l;
  // With every slot taken, the add fails, and the memcmp proves that not a byte of the list
  // changed.
  EXPECT_EQ(_swdev_addTokenInTokenUserList(&l, u8("7777777777777777"), id), SWD_ERR_FAILED);
  EXPECT_EQ(std::memcmp(&l, &full, sizeof l), 0);
}

TEST_F(ConfigFiles, HsmListParsing) {
  SW_HSM_LIST list{};
  uint8_t count = 9;
  // A missing list file returns SWD_ERR_PATH_FILE and leaves count at its earlier value, 9.
  EXPECT_EQ(_swdev_LoadHsmSNList(&list, &count), SWD_ERR_PATH_FILE);
  EXPECT_EQ(count, 9);
  zt::write_file("./sw_hsm_list.txt",
       "HSMSn=HSM0000000000042\nHSMLabel=first\nHSMType=1\n# comment line\nHSMSn=SECOND\nHSMLabel=second\nHSMType=300\n");
  ASSERT_EQ(_swdev_LoadHsmSNList(&list, &count), 0u);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(str(list.hsminfo[0].hsm_sn, 16), kHsmSn);
  EXPECT_EQ(str(list.hsminfo[1].hsm_label, 7), std::string("second\0", 7));
  // 300 - 256 = 44.
  EXPECT_EQ(list.hsminfo[1].hsm_type, 44);  // modulo 256

  uint8_t types[4] = {};
  uint8_t sns[4 * 16] = {}, labels[4 * 32] = {};
  uint32_t n = 0;
  // SWD_ListHSMs reads the same file and lays the serial numbers out at a 16-byte stride (sns + 16
  // is the second) and the labels at a 32-byte stride.
  ASSERT_EQ(SWD_ListHSMs(types, sns, labels, &n), 0u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(types[0], 1);
  EXPECT_EQ(str(sns + 16, 6), "SECOND");
  EXPECT_EQ(str(labels, 5), "first");

  // More than four entries: refused as a whole, nothing listed.
  std::string five;
  for (int i = 0; i < 5; ++i) five += "HSMSn=S" + std::to_string(i) + "\nHSMLabel=L\nHSMType=1\n";
  zt::write_file("./sw_hsm_list.txt", five);
  EXPECT_NE(_swdev_LoadHsmSNList(&list, &count), 0u);
  // n is set to 7 first, so the 0 below shows that the call writes n even when it lists nothing.
  n = 7;
  ASSERT_EQ(SWD_ListHSMs(types, sns, labels, &n), 0u);
  EXPECT_EQ(n, 0u);
}

TEST_F(ConfigFiles, AdministrationDirectoryPointer) {
  uint8_t p[SWD_PATH_LEN];
  // Even with the pointer file missing, p is filled with the default "./".
  EXPECT_EQ(SWD_LoadHsmAdminFilePathConfig(p), SWD_ERR_PATH_FILE);
  EXPECT_EQ(str(p, 3), std::string("./\0", 3));
  // A file without the key succeeds and keeps the default.
  zt::write_file("./device_filepath.cfg", "other=1\n");
  EXPECT_EQ(SWD_LoadHsmAdminFilePathConfig(p), 0u);
  EXPECT_EQ(str(p, 3), std::string("./\0", 3));
  zt::write_file("./device_filepath.cfg", "HsmAdmin_config_path=./admin/\n");
  EXPECT_EQ(SWD_LoadHsmAdminFilePathConfig(p), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p)), "./admin/");
  EXPECT_EQ(SWD_LoadHsmAdminFilePathConfig(nullptr), SWD_ERR_NULL);
}

// P "SwHsm/" id "/TknUser.cfg", with an ID of 16 bytes, is the longest path
// the device forms under its folder P: a folder that leaves room for it (93
// bytes) serves every file; one a byte longer is refused at start-up, named,
// before anything is made there, and no later path can fail for length.
TEST_F(ConfigFiles, PathLengthLimits) {
  // folder_of builds "./", adds 'd' until one byte is left, then ends with '/', giving a path of
  // exactly len bytes; 93 gives "./" plus 90 d plus "/". It also writes an admin record with
  // kHsmSn and points the pointer file at the folder.
  auto folder_of = [](size_t len) {
    std::string p = "./";
    while (p.size() + 1 < len) p += 'd';
    p += '/';
    std::filesystem::create_directories(p + "SwHsm");
    zt::write_file(p + "SwHsm/HsmAdmin.cfg", zt::admin_cfg_text({kHsmSn, kAdminPin}));
    zt::write_file("./device_filepath.cfg", "HsmAdmin_config_path=" + p + "\n");
    return p;
  };
  // 93 + "SwHsm/" (6) + a 16-byte ID + "/TknUser.cfg" (12) = 127, exactly the limit.
  const std::string fits = folder_of(93);
  ZEB_DEVICE_HANDLE h = 0;
  ASSERT_EQ(SWD_Initialize(u8(kHsmSn), &h), 0u);
  const TKN_USER_CFG t = sample_token();
  // "Tkn0123456789ABC" is a 16-byte ID, the longest the path sum allows.
  EXPECT_EQ(_swdev_SetTokenUserCFG("Tkn0123456789ABC", &t), 0u);
  EXPECT_TRUE(std::filesystem::exists(fits + "SwHsm/Tkn0123456789ABC/TknUser.cfg"));
  HSM_ADMIN_CFG c = sample_admin();
  EXPECT_EQ(GetHsmAdminCFG(&c), 0u);
  EXPECT_EQ(SWD_Finalize(h), 0u);

  const std::string too_long = folder_of(94);
  // The error text is cleared first, so the message read below comes from this call.
  oxlu_clear_file_error();
  EXPECT_EQ(SWD_Initialize(u8(kHsmSn), &h), SWD_ERR_PATH_LONG);
  char why[512] = {};
  (void)oxlu_file_error(why, sizeof why);
  EXPECT_EQ(std::string(why), "./device_filepath.cfg names " + too_long +
                                  ", of 94 bytes: the HSM's paths under it would pass the limit of 127 bytes (a "
                                  "folder of at most 93 bytes fits)");
  // Only the record folder_of wrote is there, so the refused start-up created nothing.
  EXPECT_EQ(zt::dir_entries(too_long + "SwHsm"), std::set<std::string>{"HsmAdmin.cfg"});
  zt::write_file("./device_filepath.cfg", "HsmAdmin_config_path=./\n");
  uint8_t sn[16] = {};
  (void)SWD_Initialize(sn, &h);  // back to the working directory; the serial number does not matter here
}

TEST_F(ConfigFiles, WriteInterruptedMidwayLeavesEveryFileIntact) {
  std::filesystem::create_directory("./SwHsm");
  const TKN_USER_CFG c = sample_token();
  ASSERT_EQ(_swdev_SetTokenUserCFG("Tkn01", &c), 0u);
  const HSM_ADMIN_CFG a = sample_admin();
  ASSERT_EQ(SetHsmAdminCFG(&a), 0u);
  ZEB_DEVICE_TKN_USER_LIST l{};
  std::memcpy(l.TknId[0], "Tkn01", 5);
  std::memcpy(l.TknSn[0], "1111111111111111", 16);
  std::memcpy(l.TknLabel[0], "a label of thirty-two characters", 32);
  l.TknNum = 1;
  l.TknSeq = 1;
  ASSERT_EQ(_swdev_SetTokenUserList(&l), 0u);
  // The list file is longer than the largest budget, 80, so that budget also runs out partway
  // through it.
  ASSERT_GT(zt::read_file("./SwHsm/TknUser.list").size(), 80u);
  const std::string cfg0 = zt::read_file("./SwHsm/Tkn01/TknUser.cfg");
  const std::string adm0 = zt::read_file("./SwHsm/HsmAdmin.cfg");
  const std::string lst0 = zt::read_file("./SwHsm/TknUser.list");

  TKN_USER_CFG c2 = sample_token();
  c2.NormalUserLoginFailCount = 7;
  HSM_ADMIN_CFG a2 = sample_admin();
  a2.LoginFailCount = 9;
  ZEB_DEVICE_TKN_USER_LIST l2 = l;
  l2.TknSeq = 2;
  // The same budget is given to zt::FullDisk for each of the three writers in turn.
  for (size_t budget : {size_t{0}, size_t{1}, size_t{40}, size_t{80}}) {
    {
      zt::FullDisk disk(budget);
      EXPECT_EQ(_swdev_SetTokenUserCFG("Tkn01", &c2), SWD_ERR_TKN_CFG) << budget;
      // refill gives the next writer the same budget, since the previous writer may have used it
      // up.
      disk.refill(budget);
      EXPECT_EQ(SetHsmAdminCFG(&a2), SWD_ERR_HSM_CFG) << budget;
      disk.refill(budget);
      // A list write that runs out returns SWD_ERR_TKN_CFG.
      EXPECT_EQ(_swdev_SetTokenUserList(&l2), SWD_ERR_TKN_CFG) << budget;
    }
    // The files are checked after the inner scope closes and disk is gone.
    EXPECT_EQ(zt::read_file("./SwHsm/Tkn01/TknUser.cfg"), cfg0);
    EXPECT_EQ(zt::read_file("./SwHsm/HsmAdmin.cfg"), adm0);
    EXPECT_EQ(zt::read_file("./SwHsm/TknUser.list"), lst0);
  }
  TKN_USER_CFG back{};
  ASSERT_EQ(_swdev_GetTokenUserCFG("Tkn01", &back), 0u);
  EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);
  // No leftover file with ".tmp." in its name may remain anywhere in the tree.
  for (const auto& e : std::filesystem::recursive_directory_iterator(".")) {
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  }
}

TEST_F(ConfigFiles, TokenFileHeldByAWriterIsBusyAndStaysIntact) {
  std::filesystem::create_directory("./SwHsm");
  const TKN_USER_CFG c = sample_token();
  ASSERT_EQ(_swdev_SetTokenUserCFG("Tkn01", &c), 0u);
  const std::string before = zt::read_file("./SwHsm/Tkn01/TknUser.cfg");
  LockHolder holder("./SwHsm/Tkn01/TknUser.cfg", "x");
  ASSERT_TRUE(holder.ok());
  TKN_USER_CFG back{};
  // With the lock held, the reader and the writer both return SWD_ERR_TKN_CFG.
  EXPECT_EQ(_swdev_GetTokenUserCFG("Tkn01", &back), SWD_ERR_TKN_CFG);
  TKN_USER_CFG c2 = sample_token();
  c2.TknStatus = 4;
  EXPECT_EQ(_swdev_SetTokenUserCFG("Tkn01", &c2), SWD_ERR_TKN_CFG);
  holder.release();
  // After release, the bytes are those from before, so the refused write changed nothing.
  EXPECT_EQ(zt::read_file("./SwHsm/Tkn01/TknUser.cfg"), before);
}

// A record saved by an editor of another system (CR LF line ends) reads as
// the same record; a line longer than any reader looks at is cut, and no
// piece of it is taken for another line.
TEST_F(ConfigFiles, CarriageReturnsEndNoValueAndLongLinesAreCut) {
  std::filesystem::create_directory("./SwHsm");
  const TKN_USER_CFG c = sample_token();
  ASSERT_EQ(_swdev_SetTokenUserCFG("Tkn01", &c), 0u);
  std::string crlf;
  // Every '\n' becomes "\r\n".
  for (char ch : zt::read_file("./SwHsm/Tkn01/TknUser.cfg")) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  zt::write_file("./SwHsm/Tkn01/TknUser.cfg", crlf);
  TKN_USER_CFG back{};
  ASSERT_EQ(_swdev_GetTokenUserCFG("Tkn01", &back), 0u);
  // The record matches in full, so no CR ends up inside a value or a length.
  EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);

  std::string text = zt::read_file("./SwHsm/Tkn01/TknUser.cfg");
  const size_t at = text.find("Label=tok");
  // This replaces the 9 characters "Label=tok" with "Label=abc", 9000 spaces and "Status=9". The
  // line keeps its own CR LF at the end.
  text.replace(at, 9, "Label=abc" + std::string(9000, ' ') + "Status=9");
  zt::write_file("./SwHsm/Tkn01/TknUser.cfg", text);
  ASSERT_EQ(_swdev_GetTokenUserCFG("Tkn01", &back), 0u);
  EXPECT_EQ(str(back.Label, 3), "abc");
  // TknStatus stays 3, from the real Status line. The "Status=9" after the 9000 spaces is never
  // read as a line of its own.
  EXPECT_EQ(back.TknStatus, 3);
}

TEST(StatusNames, Tables) {
  EXPECT_STREQ(hsmStatusToString(1), "ZEB_DEVICE_HSM_UNINIT");
  EXPECT_STREQ(hsmStatusToString(6), "ZEB_DEVICE_HSM_ERROR");
  // Codes past the end of either table get the fallback string.
  EXPECT_STREQ(hsmStatusToString(7), "UNKNOWN HSM STATUS!");
  EXPECT_STREQ(tokenStatusToString(4), "ZEB_DEVICE_TKN_NORMALUSER_LOCKED");
  EXPECT_STREQ(tokenStatusToString(7), "ZEB_DEVICE_TKN_IDLE");
  EXPECT_STREQ(tokenStatusToString(8), "UNKNOWN TOKEN STATUS!");
  // The value must fall in 0 to 999999.
  const int us = _swdev_getMiliSecond();
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 1000000);
}

}  // namespace
