// A third user (uid 65533) who plants the lock companion of one of the
// working directory's path files or of its HSM list, in a working directory
// open to all (root's at 1777 or 3777, or the service account's) before any
// command made it: his file held locked by him, his link to a file of his
// (held locked too), or his link to nowhere. Root's tool command and the
// module's start-up each name the plant at once, never waiting on his lock,
// never making, changing or following it; the plant stays as he left it,
// and once it is removed the next command and start-up work, the companion
// then the folder owner's.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pkcs11/pkcs11.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "module_child.h"
#include "support/as_other_user.h"
#include "support/guarded_child.h"
#include "support/swapped_folder.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

enum class Plant { his_file, link_to_his_file, link_to_nowhere };
enum class Folder { roots_1777, roots_3777, accounts_1777 };

const char* const kCompanions[] = {"VRK_Filepath.cfg.lock", "device_filepath.cfg.lock", "sto_filepath.cfg.lock",
                                   "sw_hsm_list.txt.lock"};

void PrintTo(Plant p, std::ostream* os) {
  *os << (p == Plant::his_file ? "his file, held" : p == Plant::link_to_his_file ? "his link to his file, held"
                                                                                 : "his link to nowhere");
}
void PrintTo(Folder f, std::ostream* os) {
  *os << (f == Folder::roots_1777 ? "root's at 1777" : f == Folder::roots_3777 ? "root's at 3777"
                                                                               : "the account's at 1777");
}

// What stands at `path`: kind, mode, owner, inode and bytes (not followed).
std::string as_it_stands(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  std::string s = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ino " + std::to_string(st.st_ino);
  if (S_ISLNK(st.st_mode)) return s + " -> " + fs::read_symlink(path).string();
  return s + ", " + bytes_seen(read_file(path));
}

// The module's start-up as `uid` in the working directory, and the slots
// with a token it lists: "slots: N", or what failed.
GuardedRun module_start(uid_t uid) {
  return run_guarded([uid](int fd) {
    if (uid != 0 && !drop_to_other_user(uid)) return kCannotBecomeOtherUser;
    return with_module(fd, [](CK_FUNCTION_LIST* p11) {
      CK_RV rv = p11->C_Initialize(nullptr);
      if (rv != CKR_OK) {
        std::fprintf(stderr, "C_Initialize: 0x%lx\n", rv);
        return 1;
      }
      CK_ULONG n = 0;
      rv = p11->C_GetSlotList(CK_TRUE, nullptr, &n);
      (void)p11->C_Finalize(nullptr);
      std::fprintf(stderr, "slots: %lu\n", rv == CKR_OK ? n : 0UL);
      return rv == CKR_OK ? 0 : 1;
    });
  });
}

class PlantedCompanion : public ::testing::TestWithParam<std::tuple<const char*, Plant, Folder>> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can be root's command in a folder open to all";
    if (as_other_user([] { return 0; }, kThirdUser) != 0 || as_other_user([] { return 0; }) != 0) {
      GTEST_SKIP() << "cannot become users " << kOtherUser << " and " << kThirdUser << " here";
    }
    dir_ = std::make_unique<WorkDir>();
    make_software_hsm();
  }
  void TearDown() override {
    his_.reset();
    dir_.reset();
  }
  std::unique_ptr<WorkDir> dir_;
  std::unique_ptr<zt::LockedByUser> his_;
};

TEST_P(PlantedCompanion, IsNamedAtOnceAndNeverUsed) {
  const auto [name, what, folder] = GetParam();
  const std::string companion = name;
  const std::string shown = "./" + companion;
  const bool accounts = folder == Folder::accounts_1777;
  const uid_t owner = accounts ? kOtherUser : 0;

  // A token, for the module to list; then the folder opened to all, and the
  // companion as a fresh set-up leaves it: not made yet.
  const ToolRun made = run_tool({"create", "token", kAdminPin, kSuPin, kUserPin});
  ASSERT_EQ(created_id(made), "Tkn01") << made.out << made.err;
  if (accounts) {
    ASSERT_TRUE(give_tree_to_other_user());
  }
  ASSERT_EQ(::chmod(".", folder == Folder::roots_3777 ? 03777 : 01777), 0);
  ASSERT_EQ(::unlink(companion.c_str()), 0);

  if (what == Plant::his_file) {
    his_ = std::make_unique<zt::LockedByUser>(companion, kThirdUser, true);
    ASSERT_TRUE(his_->held());
  } else if (what == Plant::link_to_his_file) {
    his_ = std::make_unique<zt::LockedByUser>("his.lock", kThirdUser, true);
    ASSERT_TRUE(his_->held());
    ASSERT_EQ(as_other_user([&] { return ::symlink("his.lock", companion.c_str()); }, kThirdUser), 0);
  } else {
    ASSERT_EQ(as_other_user([&] { return ::symlink("nothing-there", companion.c_str()); }, kThirdUser), 0);
  }
  const std::string his = as_it_stands(companion), his_target = as_it_stands("his.lock");

  ToolRun r = run_tool({"list", "token"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find(shown), std::string::npos) << "the plant not named:\n" << r.err;
  EXPECT_EQ(r.err.find("locked by another process"), std::string::npos) << "kept out by his lock:\n" << r.err;
  if (what == Plant::his_file) {
    EXPECT_NE(r.err.find("uid 65533"), std::string::npos) << r.err;
  }

  GuardedRun m = module_start(owner);
  ASSERT_FALSE(m.hung);
  EXPECT_NE(m.status, 0) << m.text;
  EXPECT_NE(m.text.find(shown), std::string::npos) << "the plant not named:\n" << m.text;
  EXPECT_EQ(m.text.find("locked by another process"), std::string::npos) << "kept out by his lock:\n" << m.text;

  EXPECT_EQ(as_it_stands(companion), his);
  EXPECT_EQ(as_it_stands("his.lock"), his_target);
  EXPECT_FALSE(fs::exists(fs::symlink_status("nothing-there"))) << "made through his link";

  // He lets go and removes his plant (his own, in a sticky folder: only he
  // or the folder's owner may); the next command and start-up work.
  his_.reset();
  ASSERT_EQ(as_other_user(
                [&] {
                  ::unlink("his.lock");
                  return ::unlink(companion.c_str());
                },
                kThirdUser),
            0);
  r = run_tool({"list", "token"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Tkn01"), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(::lstat(companion.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  m = module_start(owner);
  ASSERT_FALSE(m.hung);
  EXPECT_EQ(m.status, 0) << m.text;
  EXPECT_NE(m.text.find("slots: 1"), std::string::npos) << m.text;
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedCompanion,
    ::testing::Combine(::testing::ValuesIn(kCompanions),
                       ::testing::Values(Plant::his_file, Plant::link_to_his_file, Plant::link_to_nowhere),
                       ::testing::Values(Folder::roots_1777, Folder::roots_3777, Folder::accounts_1777)),
    [](const auto& info) {
      std::string file = std::get<0>(info.param);
      file = file.substr(0, file.find('.'));
      const Plant p = std::get<1>(info.param);
      const Folder f = std::get<2>(info.param);
      return file + (p == Plant::his_file ? "_HisFileHeld" : p == Plant::link_to_his_file ? "_LinkToHisFileHeld"
                                                                                         : "_LinkToNowhere") +
             (f == Folder::roots_1777   ? "_InRootsFolderAt1777"
              : f == Folder::roots_3777 ? "_InRootsFolderAt3777"
                                        : "_InTheAccountsFolderAt1777");
    });

}  // namespace
}  // namespace zt
