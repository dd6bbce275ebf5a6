// A third user (uid 65533) who plants HSM.cfg where root's first start-up
// is to write it, in a folder open to all (root's HSM folder at 1777, the
// account's, or a folder of root's at 1777 that VRK_Filepath.cfg names): his
// file, his link to a file of his, or his link to nowhere. The plant is
// named and never used; the lock companion root makes beside it belongs to
// the folder's owner or to root, never to him; and once the plant is
// removed, the next start-up works.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "support/as_other_user.h"
#include "support/swapped_folder.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

enum class Plant { his_file, link_to_his_file, link_to_nowhere };
enum class Where { roots_hsm_folder, accounts_hsm_folder, named_folder_of_roots };

void PrintTo(Plant p, std::ostream* os) {
  *os << (p == Plant::his_file ? "his file" : p == Plant::link_to_his_file ? "his link to his file" : "his link to nowhere");
}
void PrintTo(Where w, std::ostream* os) {
  *os << (w == Where::roots_hsm_folder      ? "root's HSM folder at 1777"
          : w == Where::accounts_hsm_folder ? "the account's HSM folder at 1777"
                                            : "a folder of root's at 1777 that VRK_Filepath.cfg names");
}

// Puts the plant at `path`, as the third user: 0 when made.
int plant(Plant p, const fs::path& path) {
  const fs::path his = path.parent_path() / "his.cfg";
  return as_other_user(
      [&] {
        if (p == Plant::link_to_nowhere) return ::symlink("nothing-there", path.c_str());
        write_file(his.string(), "HSMType=1\nHSMSn=HSM0000000000042\n");
        if (::chmod(his.c_str(), 0644) != 0) return 1;
        if (p == Plant::link_to_his_file) return ::symlink("his.cfg", path.c_str());
        return ::rename(his.c_str(), path.c_str());
      },
      kThirdUser);
}

// What stands at `path`: kind, mode, owner, inode and bytes (not followed).
std::string as_it_stands(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  std::string s = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ino " + std::to_string(st.st_ino);
  if (S_ISLNK(st.st_mode)) return s + " -> " + fs::read_symlink(path).string();
  return s + ", " + bytes_seen(read_file(path.string()));
}

class PlantedLoginConfig : public ::testing::TestWithParam<std::tuple<Plant, Where>> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can be root's first start-up";
    if (as_other_user([] { return 0; }, kThirdUser) != 0 || as_other_user([] { return 0; }) != 0) {
      GTEST_SKIP() << "cannot become users " << kOtherUser << " and " << kThirdUser << " here";
    }
    dir_ = std::make_unique<WorkDir>();
    make_software_hsm();
  }
  void TearDown() override {
    dir_.reset();
    shared_.reset();
  }
  std::unique_ptr<WorkDir> dir_;
  std::unique_ptr<ScratchFolder> shared_;
};

TEST_P(PlantedLoginConfig, IsNamedAndNeverGetsRootsCompanion) {
  const auto [what, where] = GetParam();
  // The folder of HSM.cfg, open to all, and its owner.
  fs::path folder = fs::current_path();
  uid_t owner = 0;
  if (where == Where::accounts_hsm_folder) {
    ASSERT_TRUE(give_tree_to_other_user());
    owner = kOtherUser;
  } else if (where == Where::named_folder_of_roots) {
    shared_ = std::make_unique<ScratchFolder>("shared");
    folder = shared_->path();
    write_file("VRK_Filepath.cfg", "Hsm_login_config_path=" + folder.string() + "/\n");
  }
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(".", where == Where::named_folder_of_roots ? 0755 : 01777), 0);
  const fs::path cfg = folder / "HSM.cfg", lock = folder / "HSM.cfg.lock";
  ASSERT_FALSE(fs::exists(fs::symlink_status(cfg)));
  ASSERT_EQ(plant(what, cfg), 0);
  const std::string his = as_it_stands(cfg);

  ToolRun r = run_tool({"list", "hsm"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("HSM.cfg"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("65533"), std::string::npos) << "his uid not named:\n" << r.err;
  EXPECT_EQ(as_it_stands(cfg), his);
  struct stat st {};
  if (::lstat(lock.c_str(), &st) == 0) {
    EXPECT_TRUE(st.st_uid == owner || st.st_uid == 0) << "the companion is uid " << st.st_uid << "'s";
  }

  // His plant gone (he may remove his own), the next start-up works.
  ASSERT_EQ(as_other_user(
                [&] {
                  ::unlink((folder / "his.cfg").c_str());
                  return ::unlink(cfg.c_str());
                },
                kThirdUser),
            0);
  r = run_tool({"list", "hsm"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(::lstat(cfg.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_NE(read_file(cfg.string()).find(std::string("HSMSn=") + kSn), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedLoginConfig,
                         ::testing::Combine(::testing::Values(Plant::his_file, Plant::link_to_his_file,
                                                              Plant::link_to_nowhere),
                                            ::testing::Values(Where::roots_hsm_folder, Where::accounts_hsm_folder,
                                                              Where::named_folder_of_roots)),
                         [](const auto& info) {
                           const Plant p = std::get<0>(info.param);
                           const Where w = std::get<1>(info.param);
                           return std::string(p == Plant::his_file           ? "HisFile"
                                              : p == Plant::link_to_his_file ? "LinkToHisFile"
                                                                             : "LinkToNowhere") +
                                  (w == Where::roots_hsm_folder      ? "_InRootsHsmFolder"
                                   : w == Where::accounts_hsm_folder ? "_InTheAccountsHsmFolder"
                                                                     : "_InANamedFolderOfRoots");
                         });

}  // namespace
}  // namespace zt
