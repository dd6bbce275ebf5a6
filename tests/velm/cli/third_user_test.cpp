// A third user (uid 65533), neither root nor the owner of the HSM folder
// (uid 65534), in an HSM whose SwHsm/ is open to all (sticky, 1777, as the
// HSM serves such a folder): he can only add files of his own there. A
// file of his where the HSM's own file would be (a lock companion, held or
// not, the token list of a fresh HSM, the HSM record, a token's record in
// a token folder open to all, the change stamp) is named and never used:
// root's changes are refused at once, never waiting on his lock, and his
// file stays exactly as he left it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/as_other_user.h"
#include "support/swapped_folder.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

// The HSM of the owner's, SwHsm/ open to all.
class SharedHsmFolder : public VelmTool {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can hand the HSM to other users";
    if (as_other_user([] { return 0; }) != 0 || as_other_user([] { return 0; }, kThirdUser) != 0) {
      GTEST_SKIP() << "cannot become users " << kOtherUser << " and " << kThirdUser << " here";
    }
    VelmTool::SetUp();
  }
  // Tkn01 made (or none), every companion there, then the HSM handed to its
  // owner with SwHsm/ open to all; its group `group`, his own by default.
  void hand_over(bool with_token, gid_t group = kOtherUser) {
    if (with_token) {
      ASSERT_EQ(create_token(), "Tkn01");
    }
    ASSERT_EQ(run_tool({"list", "token"}).status, 0);
    ASSERT_TRUE(give_tree_to_other_user());
    if (group != kOtherUser) {
      ASSERT_EQ(::lchown(".", static_cast<uid_t>(-1), group), 0);
      for (const auto& e : fs::recursive_directory_iterator(".")) {
        ASSERT_EQ(::lchown(e.path().c_str(), static_cast<uid_t>(-1), group), 0) << e.path();
      }
    }
    ASSERT_EQ(::chmod("SwHsm", 01777), 0);
  }
};

// As the third user: `bytes` written at `path` (made afresh), with `mode`.
int third_users_file(const std::string& path, const std::string& bytes, mode_t mode) {
  return as_other_user(
      [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return 1;
        const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                        ::fchmod(fd, mode) == 0;
        ::close(fd);
        return ok ? 0 : 1;
      },
      kThirdUser);
}

// What stands at `path`: kind, mode, owner, inode and bytes.
std::string file_as_it_stands(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ino " + std::to_string(st.st_ino) + ", " +
         bytes_seen(read_file(path));
}

// The HSM's files as a person listing them sees them, but for the change
// stamp: a change refused may have moved it (announced and settled again),
// which only sends readers to their files once more.
TreeState hsm_but_its_stamp() {
  TreeState s = tree_state(".", false);
  s.erase("SwHsm/TknUser.stamp");
  return s;
}

TEST_F(SharedHsmFolder, AThirdUsersHeldLockOfTheChangeRecordIsRefusedAtOnce) {
  hand_over(true);
  const std::string lock = "SwHsm/TknUser.pending.lock";
  const LockedByUser holder(lock, kThirdUser, true);
  ASSERT_TRUE(holder.held());
  const std::string his = file_as_it_stands(lock);
  const TreeState before = hsm_but_its_stamp();
  const std::vector<std::vector<std::string>> changes = {
      {"create", "token", kAdminPin, kSuPin, kUserPin}, {"delete", "token", kAdminPin, "Tkn01"}, {"reset"}};
  for (const auto& args : changes) {
    SCOPED_TRACE(args[0]);
    const ToolRun r = run_tool(args);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.err.find("waited"), std::string::npos) << "waited on his lock:\n" << r.err;
    EXPECT_NE(r.err.find("./" + lock), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("65533"), std::string::npos) << "his uid not named:\n" << r.err;
    EXPECT_EQ(tree_changes(before, hsm_but_its_stamp()), "");
    EXPECT_EQ(file_as_it_stands(lock), his);
  }
}

TEST_F(SharedHsmFolder, AThirdUsersTokenListInAFreshHsmIsNeitherUsedNorAppendedTo) {
  hand_over(false);
  const std::string list = "SwHsm/TknUser.list";
  ASSERT_FALSE(fs::exists(fs::symlink_status(list)));
  ASSERT_EQ(third_users_file(list, "TknSeq=0\n", 0644), 0);
  const std::string his = file_as_it_stands(list);
  const ToolRun r = run_tool({"create", "token", kAdminPin, kSuPin, kUserPin});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("./" + list), std::string::npos) << r.err;
  EXPECT_EQ(file_as_it_stands(list), his);
  EXPECT_EQ(read_file(list), "TknSeq=0\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status("SwHsm/Tkn01")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(std::string("Store/") + kSn + "/Tkn01")));
}

// A file of the HSM's in whose place the third user puts his own (the
// HSM's moved away first, as only its owner or root could), and a change
// of root's that would use it.
struct ThirdsFile {
  const char* name;
  const char* path;
  const char* open_to_all;  // the token folder made open to all too, or null
  std::vector<std::string> args;
  bool refused;  // the change is refused (a stamp is only left aside)
};

void PrintTo(const ThirdsFile& c, std::ostream* os) { *os << c.path; }

const ThirdsFile kThirdsFiles[] = {
    {"HsmRecord", "SwHsm/HsmAdmin.cfg", nullptr, {"create", "token", kAdminPin, kSuPin, kUserPin}, true},
    {"TokenRecord",
     "SwHsm/Tkn01/TknUser.cfg",
     "SwHsm/Tkn01",
     {"change", "token_nu", "pin", "Tkn01", kUserPin, "user-pin-9999"},
     true},
    {"ChangeStamp", "SwHsm/TknUser.stamp", nullptr, {"change", "token_nu", "pin", "Tkn01", kUserPin, "user-pin-9999"},
     false},
    {"ListLock", "SwHsm/TknUser.list.lock", nullptr, {"create", "token", kAdminPin, kSuPin, kUserPin}, true},
};

// The owner's group: his own, or one whose number is the third user's (a
// rule that took the folder's group for its owner would take the third
// user's files for the owner's).
enum class OwnersGroup { his_own, the_third_users_number };

void PrintTo(OwnersGroup g, std::ostream* os) {
  *os << (g == OwnersGroup::his_own ? "the owner's group his own" : "the owner's group numbered as the third user");
}

class ThirdUsersFile : public SharedHsmFolder,
                       public ::testing::WithParamInterface<std::tuple<ThirdsFile, OwnersGroup>> {};

TEST_P(ThirdUsersFile, IsNamedAndNeverUsed) {
  const ThirdsFile& c = std::get<0>(GetParam());
  hand_over(true, std::get<1>(GetParam()) == OwnersGroup::his_own ? kOtherUser : kThirdUser);
  if (c.open_to_all != nullptr) {
    ASSERT_EQ(::chmod(c.open_to_all, 01777), 0);
  }
  // His copy of the HSM's own bytes: used, it would serve as the HSM's.
  const std::string bytes = read_file(c.path);
  ASSERT_TRUE(fs::remove(c.path));
  ASSERT_EQ(third_users_file(c.path, bytes, 0600), 0);
  const std::string his = file_as_it_stands(c.path);
  const TreeState before = hsm_but_its_stamp();

  const ToolRun r = run_tool(c.args);
  EXPECT_NE(r.err.find(std::string("./") + c.path), std::string::npos) << "not named:\n" << r.out << r.err;
  EXPECT_EQ(file_as_it_stands(c.path), his);
  if (c.refused) {
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(tree_changes(before, hsm_but_its_stamp()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ThirdUsersFile,
                         ::testing::Combine(::testing::ValuesIn(kThirdsFiles),
                                            ::testing::Values(OwnersGroup::his_own,
                                                              OwnersGroup::the_third_users_number)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == OwnersGroup::his_own ? "" : "_OwnersGroupNotHisUid");
                         });

}  // namespace
}  // namespace zt
