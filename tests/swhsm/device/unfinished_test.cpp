// A deletion or reset that fails after its commit (a token's file or store
// that cannot be removed, a reset's HSM record that cannot be put in place,
// a folder sync that fails): it says so, naming the first failure, keeps
// its record, and the next start-up finishes it.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_faults.h"
#include "swhsm/device/kill_fixture.h"
#include "zeb/vrk.h"

namespace swt {
namespace {

namespace fs = std::filesystem;

// The core hands the device's code on as it is.
static_assert(SWD_ERR_CHANGE_UNFINISHED == VRK_ERR_CHANGE_UNFINISHED);

enum class Kind { deletion, reset };

struct Case {
  const char* name;
  Kind kind;
  zt::Fault fault;
  const char* file;  // the file the fault is set for, by its name
  const char* says;  // what the first failure's text begins with
};

class Unfinished : public StoredKillDevice {
 protected:
  // Runs each case on a fresh HSM holding two tokens.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fresh_hsm();
      const std::string kept = create();
      const std::string doomed = create();
      const ZEB_DEVICE_HANDLE admin = admin_session();
      uint32_t rc = 0;
      oxlu_clear_file_error();
      {
        const zt::FileFault fault(c.fault, c.file);
        uint8_t tid[16] = {};
        std::memcpy(tid, doomed.data(), doomed.size());
        rc = c.kind == Kind::deletion ? SWD_DeleteToken(admin, tid) : SWD_ResetVrk(admin);
        EXPECT_TRUE(zt::FileFault::met());
      }
      EXPECT_EQ(rc, SWD_ERR_CHANGE_UNFINISHED);
      const std::string why = file_error();
      EXPECT_EQ(why.rfind(c.says, 0), 0u) << why;
      EXPECT_NE(why.find(": Input/output error"), std::string::npos) << why;
      // Committed: the list no longer names what the change released, and
      // its record stays for the next start-up.
      const std::vector<std::string> want =
          c.kind == Kind::deletion ? std::vector<std::string>{kept} : std::vector<std::string>{};
      EXPECT_EQ(listed(), want);
      EXPECT_TRUE(fs::exists("./SwHsm/TknUser.pending"));

      restart();
      EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
      expect_whole(want);
      if (c.kind == Kind::reset) {
        HSM_ADMIN_CFG rec{};
        ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
        EXPECT_EQ(rec.HsmStatus, ZEB_DEVICE_HSM_UNINIT);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.Pin), rec.u32PinLen), kHsmSn);
      }
    }
  }
};

TEST_F(Unfinished, AFailedRemovalOrHsmRecordAfterTheCommitIsSaidAndFinishedByTheNextStartUp) {
  using zt::Fault;
  run({
      {"deletion: the token file's removal fails", Kind::deletion, Fault::unlink_fails, "TknUser.cfg",
       "cannot remove ./SwHsm/Tkn02/TknUser.cfg"},
      {"deletion: the store's removal fails", Kind::deletion, Fault::unlink_fails, "objlist.cfg",
       "cannot remove ./Store/HSM0000000000042/Tkn02/objlist.cfg"},
      {"reset: the HSM record's rename fails", Kind::reset, Fault::rename_fails, "HsmAdmin.cfg",
       "cannot replace ./SwHsm/HsmAdmin.cfg"},
      {"reset: a token file's removal fails", Kind::reset, Fault::unlink_fails, "TknUser.cfg",
       "cannot remove ./SwHsm/Tkn01/TknUser.cfg"},
      {"reset: a store's removal fails", Kind::reset, Fault::unlink_fails, "objlist.cfg",
       "cannot remove ./Store/HSM0000000000042/Tkn01/objlist.cfg"},
  });
}

// A folder sync that fails after the rename of the list (the commit) or of
// a reset's HSM record: the write fails, and the change, which stands,
// is left to the next start-up in the same way.
TEST_F(Unfinished, AFailedFolderSyncAfterTheCommitIsSaidAndFinishedByTheNextStartUp) {
  using zt::Fault;
  run({
      {"deletion: the list's folder sync fails", Kind::deletion, Fault::folder_sync_fails, "TknUser.list",
       "cannot"},
      {"reset: the list's folder sync fails", Kind::reset, Fault::folder_sync_fails, "TknUser.list", "cannot"},
      {"reset: the HSM record's folder sync fails", Kind::reset, Fault::folder_sync_fails, "HsmAdmin.cfg",
       "cannot"},
  });
}

// A creation whose list is renamed in place but whose folder cannot be
// synced: the token stands (listed, whole, its record settled), and the
// failure is said, never success, with the token's ID given for the caller
// to account for it.
TEST_F(Unfinished, ACreationWhoseListsFolderSyncFailsIsSaidWithItsTokenListed) {
  fresh_hsm();
  const std::string kept = create();
  oxlu_clear_file_error();
  uint8_t id[16] = {};
  uint32_t rc = 0;
  {
    const zt::FileFault fault(zt::Fault::folder_sync_fails, "TknUser.list");
    rc = SWD_CreateTokenByPin(admin_session(), u8(kPin), std::strlen(kPin), id);
    EXPECT_TRUE(zt::FileFault::met());
  }
  EXPECT_NE(rc, 0u);
  const std::string why = file_error();
  EXPECT_NE(why.find("./SwHsm"), std::string::npos) << why;
  EXPECT_NE(why.find(": Input/output error"), std::string::npos) << why;
  const std::string made(reinterpret_cast<char*>(id));
  ASSERT_FALSE(made.empty()) << "the listed token's ID was not given";
  const std::vector<std::string> want{kept, made};
  EXPECT_EQ(listed(), want);
  EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
  HSM_ADMIN_CFG rec{};
  ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
  EXPECT_EQ(rec.TokenCount, 2u);
  restart();
  expect_whole(want);
}

// A PIN, an unlock or a label written whose sync then fails (its file's
// folder, the stamp settled after it, the list's folder): the change stands
// and says so (a caller told it failed would go on with the old PIN and
// count a wrong one); one whose announcement on the stamp cannot be synced
// writes nothing and fails plainly.
TEST_F(Unfinished, APinUnlockOrLabelWrittenWhoseSyncFailsStandsAndSaysSo) {
  using zt::Fault;
  enum class Op { user_pin, so_pin, unlock, label };
  constexpr const char* kNew = "new-pin-98765";
  const struct {
    const char* name;
    Op op;
    Fault fault;
    const char* file;
    unsigned nth;
    uint32_t rc;
    const char* says;  // the sync named, after "cannot sync the folder of ./SwHsm/"
  } cases[] = {
      {"user PIN, its file's folder", Op::user_pin, Fault::folder_sync_fails, "TknUser.cfg", 0,
       SWD_ERR_CHANGE_UNFINISHED, "Tkn01/TknUser.cfg"},
      {"user PIN, the stamp settled after it", Op::user_pin, Fault::nth_folder_sync_fails, "SwHsm", 2,
       SWD_ERR_CHANGE_UNFINISHED, "TknUser.stamp"},
      {"user PIN, the stamp announcing it", Op::user_pin, Fault::nth_folder_sync_fails, "SwHsm", 1, SWD_ERR_TKN_CFG,
       "TknUser.stamp"},
      {"SO PIN, its file's folder", Op::so_pin, Fault::folder_sync_fails, "TknUser.cfg", 0,
       SWD_ERR_CHANGE_UNFINISHED, "Tkn01/TknUser.cfg"},
      {"unlock, its file's folder", Op::unlock, Fault::folder_sync_fails, "TknUser.cfg", 0,
       SWD_ERR_CHANGE_UNFINISHED, "Tkn01/TknUser.cfg"},
      {"unlock, the stamp settled after it", Op::unlock, Fault::nth_folder_sync_fails, "SwHsm", 2,
       SWD_ERR_CHANGE_UNFINISHED, "TknUser.stamp"},
      {"label, its file's folder", Op::label, Fault::folder_sync_fails, "TknUser.cfg", 0, SWD_ERR_CHANGE_UNFINISHED,
       "Tkn01/TknUser.cfg"},
      {"label, the list's folder", Op::label, Fault::folder_sync_fails, "TknUser.list", 0,
       SWD_ERR_CHANGE_UNFINISHED, "TknUser.list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_hsm();
    const std::string id = create();
    ASSERT_EQ(id, "Tkn01");
    if (c.op == Op::unlock) {
      TKN_USER_CFG cfg = token_cfg(id);
      cfg.TknStatus = ZEB_DEVICE_TKN_NORMALUSER_LOCKED;
      cfg.NormalUserLoginFailCount = cfg.MaxNormalUserLoginFailCount;
      ASSERT_EQ(_swdev_SetTokenUserCFG(id.c_str(), &cfg), 0u);
    }
    const ZEB_DEVICE_HANDLE s = open_token(id);
    const bool user = c.op == Op::user_pin || c.op == Op::label;
    ASSERT_EQ(user ? SWD_LoginTokenByPin(s, u8(kPin), std::strlen(kPin))
                   : SWD_LoginTokenSuperUserByPin(s, u8(kPin), std::strlen(kPin)),
              0u);
    oxlu_clear_file_error();
    uint32_t rc = 0;
    {
      const zt::FileFault fault(c.fault, c.file, c.nth);
      uint8_t tid[16] = {};
      std::memcpy(tid, id.data(), id.size());
      switch (c.op) {
        case Op::user_pin: rc = SWD_SetTokenPin(s, u8(kNew), std::strlen(kNew)); break;
        case Op::so_pin: rc = SWD_SetTokenSuperUserPin(s, u8(kNew), std::strlen(kNew)); break;
        case Op::unlock: rc = SWD_UnlockTokenNormalUser(s, tid); break;
        case Op::label: rc = SWD_SetTokenLabel(s, u8(kNew), std::strlen(kNew)); break;
      }
      EXPECT_TRUE(zt::FileFault::met());
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(file_error(), std::string("cannot sync the folder of ./SwHsm/") + c.says + ": Input/output error");
    (void)SWD_CloseTokenSession(s);  // not what this test checks

    // What the files hold, as the next process finds them.
    restart();
    const bool stands = c.rc == SWD_ERR_CHANGE_UNFINISHED;
    const TKN_USER_CFG cfg = token_cfg(id);
    switch (c.op) {
      case Op::user_pin:
        EXPECT_EQ(str(cfg.NormalUserPin, cfg.u32NormalUserPinLen), stands ? kNew : kPin);
        break;
      case Op::so_pin:
        EXPECT_EQ(str(cfg.SuperUserPin, cfg.u32SuperUserPinLen), stands ? kNew : kPin);
        break;
      case Op::unlock:
        EXPECT_EQ(cfg.TknStatus, stands ? ZEB_DEVICE_TKN_NORMALUSER_INIT : ZEB_DEVICE_TKN_NORMALUSER_LOCKED);
        EXPECT_EQ(cfg.NormalUserLoginFailCount, 0u);
        break;
      case Op::label: {
        EXPECT_EQ(str(cfg.Label, cfg.u32LabelLen), stands ? kNew : "ZEB-Default-Token-Label");
        ZEB_DEVICE_TKN_USER_LIST l{};
        ASSERT_EQ(SWD_ListTokens(hsm_, &l), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(l.TknLabel[0]), strnlen(reinterpret_cast<char*>(l.TknLabel[0]), 32)),
                  stands ? kNew : "ZEB-Default-Token-Label");
        break;
      }
    }
    if (stands && c.op != Op::label && c.op != Op::unlock) {
      const ZEB_DEVICE_HANDLE again = open_token(id);
      EXPECT_EQ(c.op == Op::user_pin ? SWD_LoginTokenByPin(again, u8(kNew), std::strlen(kNew))
                                     : SWD_LoginTokenSuperUserByPin(again, u8(kNew), std::strlen(kNew)),
                0u)
          << "the PIN said to stand does not";
      (void)SWD_CloseTokenSession(again);  // not what this test checks
    }
  }
}

// Every sync of the HSM's folder that a creation or a deletion makes, made
// to fail in turn: the change fails, never success; one that failed before
// its commit changed nothing, one after it stands (0x530); and the next
// start-up leaves the HSM whole either way.
TEST_F(Unfinished, EverySyncOfTheHsmsFolderThatFailsFailsTheChange) {
  enum class Kind { creation, deletion };
  for (const Kind kind : {Kind::creation, Kind::deletion}) {
    SCOPED_TRACE(kind == Kind::creation ? "creation" : "deletion");
    const auto run = [&](unsigned nth, unsigned* syncs) {
      fresh_hsm();
      const std::string kept = create();
      const std::string doomed = create();
      const ZEB_DEVICE_HANDLE admin = admin_session();
      oxlu_clear_file_error();
      const zt::FileFault fault(zt::Fault::nth_folder_sync_fails, "SwHsm", nth);
      uint8_t tid[16] = {};
      std::memcpy(tid, doomed.data(), doomed.size());
      const uint32_t rc = kind == Kind::creation ? SWD_CreateTokenByPin(admin, u8(kPin), std::strlen(kPin), tid)
                                                 : SWD_DeleteToken(admin, tid);
      *syncs = zt::FileFault::folder_syncs();
      EXPECT_EQ(zt::FileFault::met(), nth != 0);
      return rc;
    };
    unsigned count = 0;
    ASSERT_EQ(run(0, &count), 0u);
    ASSERT_GE(count, 5u);
    for (unsigned nth = 1; nth <= count; ++nth) {
      SCOPED_TRACE("the sync failing: " + std::to_string(nth) + " of " + std::to_string(count));
      unsigned ignored = 0;
      const uint32_t rc = run(nth, &ignored);
      const std::string why = file_error();
      EXPECT_EQ(why.rfind("cannot sync the folder of ./SwHsm/", 0), 0u) << why;
      EXPECT_NE(why.find(": Input/output error"), std::string::npos) << why;
      const bool stands = rc == SWD_ERR_CHANGE_UNFINISHED;
      EXPECT_TRUE(stands || rc == SWD_ERR_TKN_CFG) << std::hex << rc;
      std::vector<std::string> want{"Tkn01", "Tkn02"};
      if (stands && kind == Kind::creation) want.push_back("Tkn03");
      if (stands && kind == Kind::deletion) want.pop_back();
      EXPECT_EQ(listed(), want);
      restart();
      EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
      expect_whole(want);
    }
  }
}

}  // namespace
}  // namespace swt
