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

}  // namespace
}  // namespace swt
