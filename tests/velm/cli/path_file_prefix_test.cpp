// A path file of the owner's (uid 65534) names his folder /X/svc inside a
// folder of root's, /X, with no closing slash: the HSM's names go straight
// after the value ("/X/svcHSM.cfg", "/X/svcSwHsm/"), so the files would
// land in root's /X. Root's start-ups (the tool's lists and creation, the
// module's C_Initialize) then make, write and change nothing in /X, and
// those that read the path file are refused naming it. sto_filepath.cfg
// always adds "/Store": its "/X/svc" is the owner's folder and serves.
// With a closing slash, all three serve, in the owner's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "module_child.h"
#include "support/as_other_user.h"
#include "support/guarded_child.h"
#include "support/swapped_folder.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

struct PathFileCase {
  const char* file;
  const char* key;
  const char* moved;  // what of the HSM's goes into the owner's folder
  bool slash;
  bool read_by_list_hsm;  // `list hsm` reads it (it lists the HSMs of sw_hsm_list.txt alone)
};

const PathFileCase kPathFileCases[] = {
    {"VRK_Filepath.cfg", "Hsm_login_config_path=", "HSM.cfg", false, true},
    {"VRK_Filepath.cfg", "Hsm_login_config_path=", "HSM.cfg", true, true},
    {"device_filepath.cfg", "HsmAdmin_config_path=", "SwHsm", false, false},
    {"device_filepath.cfg", "HsmAdmin_config_path=", "SwHsm", true, false},
    {"sto_filepath.cfg", "tknobj_config_path=", "Store", false, false},
    {"sto_filepath.cfg", "tknobj_config_path=", "Store", true, false},
};

void PrintTo(const PathFileCase& c, std::ostream* os) { *os << c.file << (c.slash ? " /X/svc/" : " /X/svc"); }

class OwnersPathFile : public VelmTool, public ::testing::WithParamInterface<PathFileCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can hand the HSM to another user";
    VelmTool::SetUp();
    ASSERT_EQ(create_token(), "Tkn01");
    ASSERT_EQ(run_tool({"list", "token"}).status, 0);
    ASSERT_TRUE(give_tree_to_other_user());
    x_ = std::make_unique<ScratchFolder>("x");
    svc_ = x_->path() / "svc";
    ASSERT_EQ(::mkdir(svc_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(svc_.c_str(), kOtherUser, kOtherUser), 0);
  }
  void TearDown() override {
    x_.reset();
    VelmTool::TearDown();
  }
  std::unique_ptr<ScratchFolder> x_;
  fs::path svc_;
};

TEST_P(OwnersPathFile, AValueWithNoClosingSlashLeadsNothingIntoRootsFolder) {
  const PathFileCase& c = GetParam();
  const bool served = c.slash || std::string(c.file) == "sto_filepath.cfg";
  // The owner's HSM part moved into his folder, and his path file naming it.
  fs::rename(c.moved, svc_ / c.moved);
  ASSERT_TRUE(give_tree_to(svc_ / c.moved, kOtherUser));
  write_file(c.file, std::string(c.key) + svc_.string() + (c.slash ? "/" : "") + "\n");
  ASSERT_EQ(::lchown(c.file, kOtherUser, kOtherUser), 0);
  const TreeState x_was = tree_state(x_->path());
  const std::string x_itself = x_was.at(".");

  const ToolRun hsm = run_tool({"list", "hsm"});
  const ToolRun tokens = run_tool({"list", "token"});
  const ToolRun create = run_tool({"create", "token", kAdminPin, kSuPin, kUserPin});
  const GuardedRun module = run_guarded([](int fd) { return with_module(fd, start_and_list); });
  ASSERT_FALSE(module.hung);
  ASSERT_NE(module.status, 125) << "the module does not load";

  // Nothing beside the owner's folder in /X, and /X itself as it was.
  EXPECT_EQ(dir_entries(x_->path().string()), std::set<std::string>{"svc"});
  EXPECT_EQ(tree_state(x_->path()).at("."), x_itself);
  if (!served) {
    EXPECT_EQ(tree_changes(x_was, tree_state(x_->path())), "");
    const std::string named = std::string("./") + c.file;
    for (const ToolRun* r : {&hsm, &tokens, &create}) {
      if (r == &hsm && !c.read_by_list_hsm) continue;
      EXPECT_NE(r->status, 0) << r->out;
      EXPECT_NE(r->err.find(named), std::string::npos) << r->err;
    }
    EXPECT_NE(module.status, 0);
    EXPECT_NE(module.text.find(named), std::string::npos) << module.text;
    return;
  }
  for (const ToolRun* r : {&hsm, &tokens, &create}) EXPECT_EQ(r->status, 0) << r->err;
  EXPECT_NE(tokens.out.find("Tkn01"), std::string::npos) << tokens.out;
  EXPECT_EQ(created_id(create), "Tkn02");
  EXPECT_EQ(module.status, 0) << module.text;
  // In the owner's folder, his.
  const fs::path made = std::string(c.file) == "sto_filepath.cfg" ? svc_ / "Store" / kSn / "Tkn02"
                        : std::string(c.file) == "device_filepath.cfg" ? svc_ / "SwHsm/Tkn02/TknUser.cfg"
                                                                       : svc_ / "HSM.cfg";
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
  EXPECT_EQ(st.st_uid, kOtherUser) << made;
}

INSTANTIATE_TEST_SUITE_P(PathFiles, OwnersPathFile, ::testing::ValuesIn(kPathFileCases), [](const auto& info) {
  std::string s = info.param.file;
  for (char& ch : s) {
    if (ch == '.') ch = '_';
  }
  return s + (info.param.slash ? "_slash" : "_no_slash");
});

}  // namespace
}  // namespace zt
