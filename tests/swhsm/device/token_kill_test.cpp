// Token creation and deletion ended by a kill at each of their steps: the
// HSM is left as it was before or as it is after, never in between, and the
// next start-up serves every listed token with the right count.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "swhsm/device/kill_fixture.h"

namespace swt {
namespace {

namespace fs = std::filesystem;

// The three kill tables, run on the device alone and with its tokens'
// stores bound (each listed token then has its store, and no store is left
// of another).
template <bool kStore>
class Kills : public KillDevice {
 protected:
  Kills() : KillDevice(kStore) {}

  void creation_killed_at_each_step() {
    const struct {
      const char* step;
      bool made;
    } cases[] = {{"change recorded", false},
                 {"token file written", false},
                 {"token store made", false},
                 {"token list prepared", false},
                 {"token list saved", true},
                 {"count saved", true}};
    create();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.step);
      const std::vector<std::string> before = listed();
      ASSERT_EQ(create_killed_at(c.step), 42);
      restart();
      const std::vector<std::string> now = listed();
      if (c.made) {
        ASSERT_EQ(now.size(), before.size() + 1);
      } else {
        ASSERT_EQ(now, before);
      }
      expect_whole(now);
    }
  }

  void deletion_killed_at_each_step() {
    const struct {
      const char* step;
      bool gone;
    } cases[] = {{"change recorded", false}, {"token list saved", true}, {"files removed", true}, {"count saved", true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.step);
      const std::string doomed = create();
      const std::string kept = create();
      ASSERT_EQ(delete_killed_at(c.step, doomed), 42);
      // Even before the next start-up tidies up, every listed token is whole.
      ZEB_DEVICE_TKN_USER_LIST l{};
      ASSERT_EQ(SWD_ListTokens(hsm_, &l), 0u);
      for (const auto& id : l.TknId) {
        if (id[0] == 0) continue;
        ZEB_DEVICE_TOKEN_INFO info{};
        EXPECT_EQ(SWD_GetTokenInfo(hsm_, const_cast<uint8_t*>(id), &info), 0u);
      }
      restart();
      const std::vector<std::string> now = listed();
      EXPECT_EQ(std::count(now.begin(), now.end(), doomed), c.gone ? 0 : 1);
      EXPECT_EQ(std::count(now.begin(), now.end(), kept), 1);
      expect_whole(now);
      EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
      for (const std::string& id : now) ASSERT_EQ(remove(id), 0u);
    }
  }

  // A reset killed at each of its steps: the next start-up finds the HSM as
  // it was (its tokens listed and whole, its record unchanged) or reset (no
  // token listed, the released tokens' files gone, the record reset), never
  // between.
  void reset_killed_at_each_step() {
    const struct {
      const char* step;
      bool reset;
    } cases[] = {
        {"change recorded", false}, {"token list saved", true}, {"HSM record reset", true}, {"files removed", true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.step);
      fresh_hsm();  // with two tokens
      const std::vector<std::string> made = {create(), create()};
      const std::string record = zt::read_file("./SwHsm/HsmAdmin.cfg");

      ASSERT_EQ(reset_killed_at(c.step), 42);
      restart();
      EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
      HSM_ADMIN_CFG rec{};
      ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
      if (c.reset) {
        expect_whole({});
        EXPECT_EQ(rec.HsmStatus, ZEB_DEVICE_HSM_UNINIT);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.Pin), rec.u32PinLen), kHsmSn);
      } else {
        expect_whole(made);
        EXPECT_EQ(zt::read_file("./SwHsm/HsmAdmin.cfg"), record);
      }
    }
  }
};
using TokenKill = Kills<false>;
using StoredTokenKill = Kills<true>;

TEST_F(TokenKill, CreationKilledAtEachStepLeavesNoTokenOrAWholeOne) { creation_killed_at_each_step(); }
TEST_F(StoredTokenKill, CreationKilledAtEachStepLeavesNoTokenOrAWholeOne) { creation_killed_at_each_step(); }
TEST_F(TokenKill, DeletionKilledAtEachStepLeavesTheTokenWholeOrGone) { deletion_killed_at_each_step(); }
TEST_F(StoredTokenKill, DeletionKilledAtEachStepLeavesTheTokenWholeOrGone) { deletion_killed_at_each_step(); }
TEST_F(TokenKill, ResetKilledAtEachStepLeavesTheHsmAsItWasOrReset) { reset_killed_at_each_step(); }
TEST_F(StoredTokenKill, ResetKilledAtEachStepLeavesTheHsmAsItWasOrReset) { reset_killed_at_each_step(); }

// The record's count left behind by a kill between the list and the count
// neither refuses a fourth token nor lets a fifth in, before any start-up
// puts it right.
TEST_F(TokenKill, CountLeftBehindDecidesNothing) {
  const std::string first = create();
  create();
  create();
  ASSERT_EQ(create_killed_at("token list saved"), 42);  // four listed, the record says 3
  uint8_t id[16] = {};
  EXPECT_EQ(SWD_CreateTokenByPin(admin_session(), u8(kPin), std::strlen(kPin), id), SWD_ERR_FAILED);
  EXPECT_EQ(listed().size(), 4u);

  restart();                                               // the record says 4 again
  ASSERT_EQ(delete_killed_at("token list saved", first), 42);  // three listed, the record says 4
  HSM_ADMIN_CFG rec{};
  ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
  ASSERT_EQ(rec.TokenCount, 4);
  EXPECT_EQ(SWD_CreateTokenByPin(admin_session(), u8(kPin), std::strlen(kPin), id), 0u);
  restart();
  expect_whole(listed());
  EXPECT_EQ(listed().size(), 4u);
}

// A creation killed before its list was saved leaves a folder that no list
// names; a start-up while a creator holds the list leaves every folder alone
// (that creator may be filling one), and the next start-up removes it.
TEST_F(TokenKill, StartUpSettlesAKilledCreationOnlyWhenNobodyChangesTheList) {
  create();
  ASSERT_EQ(create_killed_at("token file written"), 42);
  ASSERT_TRUE(fs::exists("./SwHsm/Tkn02/TknUser.cfg"));
  {
    LockHolder creator("./SwHsm/TknUser.list", "x");
    ASSERT_TRUE(creator.ok());
    ASSERT_EQ(SWD_Finalize(hsm_), 0u);
    ASSERT_EQ(SWD_Initialize(u8(kHsmSn), &hsm_), 0u);
    EXPECT_TRUE(fs::exists("./SwHsm/Tkn02/TknUser.cfg"));
  }
  restart();
  EXPECT_FALSE(fs::exists("./SwHsm/Tkn02"));
  // A folder holding anything else than a token's own files stays.
  fs::create_directory("./SwHsm/Tkn07");
  zt::write_file("./SwHsm/Tkn07/notes.txt", "mine");
  restart();
  EXPECT_TRUE(fs::exists("./SwHsm/Tkn07/notes.txt"));
  // Without a list, nothing is taken for unlisted.
  fs::remove("./SwHsm/TknUser.list");
  restart();
  EXPECT_TRUE(fs::exists("./SwHsm/Tkn01/TknUser.cfg"));
}

// What a settling removes is only what the change wrote: a file put by hand
// in the place of a killed creation's token file stays, and so do files of
// the operator's beside the system's own, whatever their names look like; the
// temporary files of the system's own killed writers go.
TEST_F(TokenKill, SettlingRemovesOnlyWhatTheChangeWrote) {
  const std::string kept = create();
  ASSERT_EQ(create_killed_at("token file written"), 42);
  const std::string put = zt::read_file("./SwHsm/" + kept + "/TknUser.cfg");  // a copy, put in by hand
  zt::write_file("./SwHsm/Tkn02/TknUser.cfg", put);
  const char* operators[] = {"./SwHsm/notes.txt.tmp.999999.1", "./SwHsm/Tkn02/notes.txt.tmp.999999.2",
                             "./SwHsm/Tkn01/TknUser.cfg.bak", "./SwHsm/TknUser.list.orig"};
  for (const char* f : operators) zt::write_file(f, "the operator's");
  const char* dead[] = {"./SwHsm/TknUser.list.tmp.999999.3", "./SwHsm/Tkn01/TknUser.cfg.tmp.999999.4"};
  for (const char* f : dead) zt::write_file(f, "half");
  testing::internal::CaptureStderr();
  restart();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("./SwHsm/Tkn02/TknUser.cfg is not the file the creation of Tkn02 wrote: it is left as it is"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
  EXPECT_EQ(zt::read_file("./SwHsm/Tkn02/TknUser.cfg"), put);
  for (const char* f : operators) EXPECT_EQ(zt::read_file(f), "the operator's") << f;
  for (const char* f : dead) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(listed(), std::vector<std::string>{kept});

  // A deleted token's folder keeps what the operator put in it.
  zt::write_file("./SwHsm/" + kept + "/keep.tmp.999999.5", "the operator's");
  uint8_t tid[16] = {};
  std::memcpy(tid, kept.data(), kept.size());
  ASSERT_EQ(SWD_DeleteToken(admin_session(), tid), 0u);
  EXPECT_FALSE(fs::exists("./SwHsm/" + kept + "/TknUser.cfg"));
  EXPECT_EQ(zt::read_file("./SwHsm/" + kept + "/keep.tmp.999999.5"), "the operator's");
  EXPECT_EQ(zt::read_file("./SwHsm/" + kept + "/TknUser.cfg.bak"), "the operator's");
}

// A killed change that cannot be settled yet (the token files' stamp held
// elsewhere) refuses the next change, whose own record would otherwise take
// its place: the record stays until it is settled.
TEST_F(TokenKill, AnUnsettledChangeRefusesTheNext) {
  create();
  ASSERT_EQ(create_killed_at("token file written"), 42);
  const std::string record = zt::read_file("./SwHsm/TknUser.pending");
  {
    LockHolder stamp("./SwHsm/TknUser.stamp", "x");
    ASSERT_TRUE(stamp.ok());
    uint8_t id[16] = {};
    EXPECT_EQ(SWD_CreateTokenByPin(admin_session(), u8(kPin), std::strlen(kPin), id), SWD_ERR_TKN_CFG);
    EXPECT_EQ(zt::read_file("./SwHsm/TknUser.pending"), record);
    EXPECT_TRUE(fs::exists("./SwHsm/Tkn02/TknUser.cfg"));
  }
  // The killed creation is undone first; its ID, never listed, is free.
  EXPECT_EQ(create(), "Tkn02");
  EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
  expect_whole({"Tkn01", "Tkn02"});
}

// A listed token whose file was removed by hand is named when it is read.
TEST_F(TokenKill, ListedTokenWithoutItsFileIsNamed) {
  const std::string id = create();
  for (const char* gone : {"./SwHsm/Tkn01/TknUser.cfg", "./SwHsm/Tkn01"}) {
    SCOPED_TRACE(gone);
    fs::remove_all(gone);
    uint8_t tid[16] = {};
    std::memcpy(tid, id.data(), id.size());
    ZEB_DEVICE_TOKEN_INFO info{};
    oxlu_clear_file_error();
    EXPECT_NE(SWD_GetTokenInfo(hsm_, tid, &info), 0u);
    char why[512] = {};
    oxlu_file_error(why, sizeof why);
    EXPECT_STREQ(why, "cannot find ./SwHsm/Tkn01/TknUser.cfg: No such file or directory");
  }
}

}  // namespace
}  // namespace swt

namespace swt {
namespace {

using TokenFilesFirst = KillDevice;

// Every change of a token's file takes the file's writer lock before the
// change stamp's, as logins and PIN changes do: a deletion or reset that
// meets a token file held by a session writing it waits for it and fails
// busy with nothing changed, the stamp included. It never holds the stamp
// while that session waits for the stamp (and one of the two fails after
// the whole wait).
TEST_F(TokenFilesFirst, ADeletionOrResetMeetingABusyTokenFileChangesNothing) {
  const struct {
    const char* name;
    std::function<uint32_t()> change;
  } cases[] = {
      {"deletion", [this] { return remove("Tkn01"); }},
      {"reset", [this] { return SWD_ResetVrk(admin_session()); }},
  };
  create();
  create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = zt::read_file("./SwHsm/TknUser.list");
    const std::string admin = zt::read_file("./SwHsm/HsmAdmin.cfg");
    struct stat stamp {};
    ASSERT_EQ(::stat("./SwHsm/TknUser.stamp", &stamp), 0);
    LockHolder session("./SwHsm/Tkn01/TknUser.cfg", "x");
    ASSERT_TRUE(session.ok());
    oxlu_clear_file_error();
    EXPECT_EQ(c.change(), SWD_ERR_TKN_CFG);
    EXPECT_EQ(file_error(), "./SwHsm/Tkn01/TknUser.cfg is locked by another process (waited 2 s)");
    struct stat now {};
    ASSERT_EQ(::stat("./SwHsm/TknUser.stamp", &now), 0);
    EXPECT_EQ(now.st_ino, stamp.st_ino) << "the stamp was taken first";
    EXPECT_EQ(zt::read_file("./SwHsm/TknUser.list"), list);
    EXPECT_EQ(zt::read_file("./SwHsm/HsmAdmin.cfg"), admin);
    EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
  }
}

// A killed deletion whose token file is busy when the next start-up settles
// it (a session of another process writing it): the file is not taken for
// gone; the record stays, and the next settling removes the file.
TEST_F(TokenFilesFirst, ABusyTokenFileKeepsItsDeletionUnsettled) {
  create();
  const std::string doomed = create();
  ASSERT_EQ(delete_killed_at("token list saved", doomed), 42);
  {
    LockHolder session("./SwHsm/" + doomed + "/TknUser.cfg", "x");
    ASSERT_TRUE(session.ok());
    restart();
    EXPECT_TRUE(fs::exists("./SwHsm/TknUser.pending"));
    EXPECT_TRUE(fs::exists("./SwHsm/" + doomed + "/TknUser.cfg"));
  }
  restart();
  EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
  expect_whole({"Tkn01"});
}

}  // namespace
}  // namespace swt
