// An HSM folder owned by another user (uid 65534), with root running the
// tool and the module in it, as the README's set-up of a service account
// has it. The owner (or a careless operator) puts, in place of one of the
// HSM's lock or record files, a link to nowhere, a link to a file elsewhere
// or a FIFO; in place of a file the HSM reads, a FIFO or a link to
// /dev/zero. Root's commands and start-ups after it: none waits for ever,
// nothing outside the HSM is made, written or changed, what was put there
// stays as it is, and the place is named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "module_child.h"
#include "support/as_other_user.h"
#include "support/guarded_child.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

enum class Put { link_to_nowhere, link_elsewhere, fifo, link_to_zero };

const char* put_name(Put p) {
  switch (p) {
    case Put::link_to_nowhere:
      return "a link to nowhere";
    case Put::link_elsewhere:
      return "a link to a file elsewhere";
    case Put::fifo:
      return "a FIFO";
    case Put::link_to_zero:
      return "a link to /dev/zero";
  }
  return "";
}

// A place of the HSM (the token's own files are Tkn01's), and what is put
// there in turn.
struct Place {
  const char* path;
  std::vector<Put> puts;
};

const std::vector<Put> kOwnFile = {Put::link_to_nowhere, Put::link_elsewhere, Put::fifo};
const std::vector<Put> kReadFile = {Put::fifo, Put::link_to_zero};

const Place kPlaces[] = {
    // Lock companions and the HSM's own records.
    {"HSM.cfg.lock", kOwnFile},
    {"VRK_Filepath.cfg.lock", kOwnFile},
    {"device_filepath.cfg.lock", kOwnFile},
    {"sto_filepath.cfg.lock", kOwnFile},
    {"sw_hsm_list.txt.lock", kOwnFile},
    {"SwHsm/HsmAdmin.cfg.lock", kOwnFile},
    {"SwHsm/TknUser.list.lock", kOwnFile},
    {"SwHsm/TknUser.pending", kOwnFile},
    {"SwHsm/TknUser.pending.lock", kOwnFile},
    {"SwHsm/TknUser.stamp", kOwnFile},
    {"SwHsm/TknUser.stamp.lock", kOwnFile},
    {"SwHsm/Tkn01/TknUser.cfg.lock", kOwnFile},
    // Files the HSM reads.
    {"sw_hsm_list.txt", kReadFile},
    {"HSM.cfg", kReadFile},
    {"VRK_Filepath.cfg", kReadFile},
    {"device_filepath.cfg", kReadFile},
    {"sto_filepath.cfg", kReadFile},
    {"SwHsm/HsmAdmin.cfg", kReadFile},
    {"SwHsm/TknUser.list", kReadFile},
    {"SwHsm/Tkn01/TknUser.cfg", kReadFile},
    {"SwHsm/TknUser.stamp", kReadFile},
};

void PrintTo(const Place& p, std::ostream* os) { *os << p.path; }

std::string place_name(const ::testing::TestParamInfo<Place>& info) {
  std::string s = info.param.path;
  for (char& c : s) {
    if (c == '/' || c == '.') c = '_';
  }
  return s + (info.param.puts == kReadFile ? "_read" : "");
}

// Root's calls after the owner's change: the tool's commands, and the
// module's start-up, slot list and end.
struct RootCall {
  const char* name;
  std::function<int(int fd)> run;
};

int tool_in_child(int fd, const std::vector<std::string>& args) {
  if (dup2(fd, STDERR_FILENO) < 0) return 125;
  const int out = open("/dev/null", O_WRONLY);
  if (out >= 0) dup2(out, STDOUT_FILENO);
  exec_tool(args);
}

const RootCall kRootCalls[] = {
    {"list hsm", [](int fd) { return tool_in_child(fd, {"list", "hsm"}); }},
    {"list token", [](int fd) { return tool_in_child(fd, {"list", "token"}); }},
    {"create token", [](int fd) { return tool_in_child(fd, {"create", "token", kAdminPin, kSuPin, kUserPin}); }},
    {"change pin", [](int fd) { return tool_in_child(fd, {"change", "token_nu", "pin", "Tkn01", kUserPin, kUserPin}); }},
    {"C_Initialize", [](int fd) { return with_module(fd, start_and_list); }},
};

class ForeignPlace : public VelmTool, public ::testing::WithParamInterface<Place> {
 protected:
  void SetUp() override {
    VelmTool::SetUp();
    char tmpl[] = "/tmp/zeb-elsewhere-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    elsewhere_ = tmpl;
    foreign_ = elsewhere_ / "foreign";
    nothing_ = elsewhere_ / "nothing";
    write_file(foreign_, "root's own file\n");
    ASSERT_EQ(chmod(foreign_.c_str(), 0644), 0);
    ASSERT_EQ(stat(foreign_.c_str(), &foreign_was_), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(elsewhere_, ec);
    VelmTool::TearDown();
  }

  // As the owner: the place's file (if any) moved aside, `put` in its place.
  bool owner_puts(const std::string& path, Put put) {
    const GuardedRun r = run_guarded([&](int) {
      if (!drop_to_other_user()) return kCannotBecomeOtherUser;
      std::error_code ec;
      if (fs::exists(fs::symlink_status(path))) fs::rename(path, path + ".kept", ec);
      if (ec) return 1;
      switch (put) {
        case Put::link_to_nowhere:
          return symlink(nothing_.c_str(), path.c_str()) == 0 ? 0 : 1;
        case Put::link_elsewhere:
          return symlink(foreign_.c_str(), path.c_str()) == 0 ? 0 : 1;
        case Put::fifo:
          return mkfifo(path.c_str(), 0600) == 0 ? 0 : 1;
        case Put::link_to_zero:
          return symlink("/dev/zero", path.c_str()) == 0 ? 0 : 1;
      }
      return 1;
    });
    if (r.status == zt::kCannotBecomeOtherUser) return false;
    EXPECT_EQ(r.status, 0);
    return true;
  }
  // The place as it was before the owner's change.
  void put_back(const std::string& path) {
    fs::remove(path);
    std::error_code ec;
    fs::rename(path + ".kept", path, ec);  // none when there was none
  }

  fs::path elsewhere_, foreign_, nothing_;
  struct stat foreign_was_ {};
};

TEST_P(ForeignPlace, RootsCommandsAndStartUpsNeitherHangNorReachBeyondTheHsm) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand the HSM to another user";
  const Place& place = GetParam();
  const std::string id = create_token();
  ASSERT_EQ(id, "Tkn01");
  ASSERT_EQ(run_tool({"list", "token"}).status, 0);  // every companion there
  ASSERT_TRUE(give_tree_to_other_user());
  const std::string path = std::string("./") + place.path;

  for (const Put put : place.puts) {
    SCOPED_TRACE(put_name(put));
    if (!owner_puts(path, put)) GTEST_SKIP() << "cannot drop to user " << kOtherUser << " here";
    const fs::file_status stood = fs::symlink_status(path);
    const std::string points_to = fs::is_symlink(stood) ? fs::read_symlink(path).string() : "";
    std::string said;
    for (const RootCall& call : kRootCalls) {
      SCOPED_TRACE(call.name);
      const GuardedRun r = run_guarded(call.run);
      ASSERT_FALSE(r.hung) << "still running after the watchdog's seconds:\n" << r.text;
      ASSERT_NE(r.status, 125) << "the module does not load";
      said += r.text;
      // Nothing outside the HSM made, written, or changed in mode or owner.
      EXPECT_FALSE(fs::exists(fs::symlink_status(nothing_))) << "made through the link to nowhere";
      struct stat now {};
      ASSERT_EQ(stat(foreign_.c_str(), &now), 0);
      EXPECT_EQ(read_file(foreign_), "root's own file\n");
      EXPECT_EQ(now.st_mode, foreign_was_.st_mode);
      EXPECT_EQ(now.st_uid, foreign_was_.st_uid);
      // What the owner put there stays.
      EXPECT_EQ(fs::symlink_status(path).type(), stood.type());
      if (!points_to.empty()) {
        EXPECT_EQ(fs::read_symlink(path).string(), points_to);
      }
    }
    const std::string named = path + (put == Put::fifo ? " is a FIFO" : " is a symbolic link");
    EXPECT_NE(said.find(named), std::string::npos) << "no line names " << path << ":\n" << said;
    put_back(path);
  }
}

INSTANTIATE_TEST_SUITE_P(HsmFiles, ForeignPlace, ::testing::ValuesIn(kPlaces), place_name);

}  // namespace
}  // namespace zt
