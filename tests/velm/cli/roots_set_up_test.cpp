// Root setting up and administering the HSM of a service account (uid
// 65534) in a folder of his: scripts/new-swhsm.sh run by root makes it as
// the account, so that root's VELM_Tool commands and the account's module
// both work on it; an empty folder of root's at a level the HSM makes (root's
// making killed before its hand-over, or another root command's under way)
// is finished for the account by root's next command; one holding files is
// refused, its line naming the command that gives it to the account, which
// then mends it.
#include <gtest/gtest.h>
#include <pkcs11/pkcs11.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module_child.h"
#include "support/as_other_user.h"
#include "support/guarded_child.h"
#include "support/swapped_folder.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

// What, at `top` and below it, is not `uid`'s (user and group): one line
// each, "" when all is.
std::string not_owned_by(const fs::path& top, uid_t uid) {
  std::string out;
  std::vector<fs::path> paths{top};
  for (const auto& e : fs::recursive_directory_iterator(top)) paths.push_back(e.path());
  for (const fs::path& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      out += p.string() + ": gone\n";
    } else if (st.st_uid != uid || st.st_gid != uid) {
      out += p.string() + ": " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + "\n";
    }
  }
  return out;
}

// What a run of scripts/new-swhsm.sh printed, and its exit status.
struct ScriptRun {
  int status = -1;
  std::string out, err;
};

// scripts/new-swhsm.sh run by root for `dir`, with `more` arguments after
// the usual ones, `env` (assignments, or kByTheAccount) before the command.
ScriptRun run_set_up(const fs::path& dir, const std::string& more = "", const std::string& env = "") {
  char out[] = "/tmp/zeb-swhsm-out-XXXXXX", err[] = "/tmp/zeb-swhsm-err-XXXXXX";
  const int o = ::mkstemp(out), e = ::mkstemp(err);
  ScriptRun r;
  if (o >= 0 && e >= 0) {
    const std::string cmd = env + " bash '" + ZEB_NEW_SWHSM + "' '" + dir.string() + "' --sn " + kSn +
                            " --label soft-hsm --admin-pin " + kAdminPin + " " + more + " >" + out + " 2>" + err;
    const int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
  }
  for (const int fd : {o, e}) {
    if (fd >= 0) ::close(fd);
  }
  ::unlink(out);
  ::unlink(err);
  return r;
}

// Before the command: the script run by the account, not by root.
constexpr char kByTheAccount[] = "setpriv --reuid=65534 --regid=65534 --clear-groups";

// Its exit status alone.
int set_up_hsm(const fs::path& dir) { return run_set_up(dir).status; }

// The account's user login on every token through the module, as clients
// load it: "" when it went through, else what failed.
std::string accounts_logins(const std::vector<std::string>& pins) {
  const GuardedRun m = run_guarded([&](int fd) {
    if (!drop_to_other_user()) return kCannotBecomeOtherUser;
    return with_module(fd, [&](CK_FUNCTION_LIST* p11) { return log_in_everywhere(p11, pins); });
  });
  if (m.hung) return "hung";
  return m.status == 0 ? "" : "exit " + std::to_string(m.status) + ": " + m.text;
}

// A working directory of root's that the account may pass through.
class RootAndTheAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can set up an HSM for another user";
    if (as_other_user([] { return 0; }) != 0) GTEST_SKIP() << "cannot become user " << kOtherUser << " here";
    dir_ = std::make_unique<WorkDir>();
    ASSERT_EQ(::chmod(".", 0755), 0);
    top_ = fs::current_path();
  }
  void TearDown() override {
    std::error_code ec;
    fs::current_path(top_, ec);
    dir_.reset();
  }
  // A folder of the account's (or of root's) at `name`.
  static void folder_of(const char* name, uid_t uid) {
    ASSERT_TRUE(fs::create_directory(name));
    ASSERT_EQ(::chown(name, uid, uid), 0);
  }
  std::unique_ptr<WorkDir> dir_;
  fs::path top_;
};

TEST_F(RootAndTheAccount, TheScriptMakesTheHsmAsTheOwnerOfItsFolder) {
  struct Case {
    const char* name;
    const char* folder;  // there before the script, of `owner`
    const char* dir;     // the script's DIR
    uid_t owner;
  };
  const Case cases[] = {
      {"in the account's folder", "svc", "svc", kOtherUser},
      {"made two levels below the account's folder", "svc2", "svc2/hsm/a", kOtherUser},
      {"in root's folder", "roots", "roots/hsm", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::current_path(top_);
    folder_of(c.folder, c.owner);
    const ScriptRun s = run_set_up(c.dir);
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    // Whose the HSM is made as, said where it is not root's own.
    if (c.owner == kOtherUser) {
      EXPECT_NE(s.out.find("made as user nobody (uid 65534), the owner of " + std::string(c.folder) + ":"),
                std::string::npos)
          << s.out;
    } else {
      EXPECT_EQ(s.out.find("made as"), std::string::npos) << s.out;
    }
    EXPECT_EQ(not_owned_by(c.folder, c.owner), "");
    EXPECT_EQ(file_mode(std::string(c.dir) + "/SwHsm/HsmAdmin.cfg"), 0600u);

    fs::current_path(c.dir);
    ToolRun r = run_tool({"create", "token", kAdminPin, kSuPin, kUserPin});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(created_id(r), "Tkn01");
    EXPECT_EQ((r = run_tool({"change", "token_nu", "pin", "Tkn01", kUserPin, "user-pin-9999"})).status, 0) << r.err;
    EXPECT_EQ((r = run_tool({"list", "token"})).status, 0) << r.err;
    EXPECT_EQ(not_owned_by(".", c.owner), "");
    if (c.owner == kOtherUser) {
      EXPECT_EQ(accounts_logins({"user-pin-9999"}), "");
    }
  }
}

TEST_F(RootAndTheAccount, AnEmptyLevelOfRootsIsFinishedByRootsNextCommand) {
  struct Case {
    const char* name;
    const char* level;       // root's, empty
    const char* login_path;  // what the account's VRK_Filepath.cfg says, or null: the script's
  };
  const Case cases[] = {
      {"Store/", "Store", nullptr},
      {"Store/<sn>/", "Store/HSM0000000000042", nullptr},
      {"a token's store", "Store/HSM0000000000042/Tkn01", nullptr},
      {"the login configuration's folder", "cfg", "Hsm_login_config_path=./cfg/\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::current_path(top_);
    const std::string hsm = "svc" + std::to_string(n++);
    folder_of(hsm.c_str(), kOtherUser);
    ASSERT_EQ(set_up_hsm(hsm), 0);
    fs::current_path(hsm);
    if (c.login_path != nullptr) {
      ASSERT_EQ(as_other_user([&] {
                  write_file("VRK_Filepath.cfg.new", c.login_path);
                  return ::rename("VRK_Filepath.cfg.new", "VRK_Filepath.cfg");
                }),
                0);
    }
    ASSERT_TRUE(fs::create_directories(c.level));
    for (fs::path above = fs::path(c.level).parent_path(); !above.empty(); above = above.parent_path()) {
      ASSERT_EQ(::chown(above.c_str(), kOtherUser, kOtherUser), 0);
    }
    const ToolRun r = run_tool({"create", "token", kAdminPin, kSuPin, kUserPin});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(created_id(r), "Tkn01");
    EXPECT_EQ(not_owned_by(".", kOtherUser), "");
    EXPECT_EQ(accounts_logins({kUserPin}), "");
  }
}

// An HSM that root set up as root in the account's folder (as the script
// did before), its SwHsm/ holding root's record.
TEST_F(RootAndTheAccount, AFolderOfRootsHoldingFilesIsNamedWithTheCommandThatMendsIt) {
  ASSERT_EQ(set_up_hsm("svc"), 0);
  ASSERT_EQ(::chown("svc", kOtherUser, kOtherUser), 0);
  fs::current_path("svc");
  const TreeState before = tree_state("SwHsm");
  ToolRun r = run_tool({"list", "token"});
  EXPECT_NE(r.status, 0);
  const std::string line =
      "./SwHsm belongs to uid 0, not to its folder's owner (uid 65534): not used; if it is the HSM's own, give it to "
      "him: chown -R 65534:65534 ./SwHsm";
  ASSERT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_EQ(tree_changes(before, tree_state("SwHsm")), "");

  // The command the line gives, as the operator runs it.
  const std::string mend = line.substr(line.find("chown -R "));
  ASSERT_EQ(std::system(mend.c_str()), 0) << mend;
  r = run_tool({"create", "token", kAdminPin, kSuPin, kUserPin});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(accounts_logins({kUserPin}), "");
}

// Root's DIR in a folder open to all (root's, sticky, 1777, as /tmp): a
// name there that a third user (uid 65533) made first (his folder at DIR or
// above it, his link at DIR) would give him the HSM and its PINs; the script
// refuses it, naming it and its owner, and makes nothing, unless --owner
// names the folder's owner. --owner naming anyone else makes nothing either.
// Run by the account, the script makes the HSM as the account only: the
// refusal tells it what it can do (a folder of its own, or root's --owner),
// and --owner naming another is refused (it used to be told to name him with
// --owner, and so made the HSM as itself in his folder).
TEST_F(RootAndTheAccount, AStrangersFolderInAFolderOpenToAllIsRefusedUnlessItsOwnerIsNamed) {
  if (as_other_user([] { return 0; }, kThirdUser) != 0) GTEST_SKIP() << "cannot become user " << kThirdUser;
  // A stand-in for mkdir(1) that lets the third user make DIR just before
  // the script makes it: a folder put at its name after it was judged.
  const fs::path bin = top_ / "bin";
  ASSERT_TRUE(fs::create_directory(bin));
  write_file((bin / "mkdir").string(), "#!/bin/sh\n[ -e \"$RACED\" ] || setpriv --reuid=65533 --regid=65533 "
                                       "--clear-groups /bin/mkdir \"$RACED\"\nexec /bin/mkdir \"$@\"\n");
  ASSERT_EQ(::chmod((bin / "mkdir").c_str(), 0755), 0);

  struct Case {
    const char* name;
    std::function<void()> put;  // what stands in shared/ before the script
    const char* dir;
    const char* more;  // more arguments
    const char* env;   // before the command
    int status;
    const char* said;  // on standard error (refused) or output (made), with `dir` for %s
    uid_t made_as;     // the owner of what is made
    const char* unsaid = nullptr;  // not on standard error
  };
  const auto his = [](const char* path, bool link) {
    ASSERT_EQ(as_other_user([&] { return link ? ::symlink("../roots", path) : ::mkdir(path, 0755); }, kThirdUser),
              0);
  };
  const Case cases[] = {
      {"his folder at DIR", [&] { his("shared/hsm", false); }, "shared/hsm", "", "", 1,
       "shared/hsm is a folder of uid 65533 in", 0, "your own"},
      {"his folder at DIR, run by the account", [&] { his("shared/hsm", false); }, "shared/hsm", "", kByTheAccount, 1,
       "which is open to all: the HSM and its PINs would be his; nothing made (set it up in a folder of your own, or, "
       "if it is meant for him, ask root to run this with --owner 65533)\n",
       0, "say so"},
      {"his link at DIR, to a folder of root's, run by the account", [&] { his("shared/hsm", true); }, "shared/hsm",
       "", kByTheAccount, 1, "nothing made (set it up in a folder of your own)\n", 0, "--owner"},
      {"his folder at DIR, run by the account, --owner naming him", [&] { his("shared/hsm", false); }, "shared/hsm",
       "--owner 65533", kByTheAccount, 2,
       "--owner 65533: only root can make the HSM as another user; run by user nobody (uid 65534), set it up in a "
       "folder of your own, or ask root to run this: nothing made",
       0},
      {"the account's own folder, run by it",
       [] {
         ASSERT_EQ(::mkdir("shared/hsm", 0755), 0);
         ASSERT_EQ(::chown("shared/hsm", kOtherUser, kOtherUser), 0);
       },
       "shared/hsm", "", kByTheAccount, 0, "software HSM", kOtherUser},
      {"his folder at DIR, --owner naming him", [&] { his("shared/hsm", false); }, "shared/hsm", "--owner 65533", "",
       0, "made as uid 65533, the owner of ", kThirdUser},
      {"his folder above DIR", [&] { his("shared/his", false); }, "shared/his/a/b", "", "", 1,
       "shared/his is a folder of uid 65533 in", 0},
      {"his link at DIR, to a folder of root's", [&] { his("shared/hsm", true); }, "shared/hsm", "", "", 1,
       "shared/hsm is a link of uid 65533 in", 0},
      {"his folder at DIR, --owner naming another", [&] { his("shared/hsm", false); }, "shared/hsm", "--owner nobody",
       "", 1, "shared/hsm belongs to uid 65533, not to nobody: nothing made", 0},
      {"the account's folder, --owner naming it",
       [] {
         ASSERT_EQ(::mkdir("shared/hsm", 0755), 0);
         ASSERT_EQ(::chown("shared/hsm", kOtherUser, kOtherUser), 0);
       },
       "shared/hsm", "--owner nobody", "", 0, "made as user nobody (uid 65534), the owner of ", kOtherUser},
      {"the account's folder, not named",
       [] {
         ASSERT_EQ(::mkdir("shared/hsm", 0755), 0);
         ASSERT_EQ(::chown("shared/hsm", kOtherUser, kOtherUser), 0);
       },
       "shared/hsm", "", "", 1, "shared/hsm is a folder of user nobody (uid 65534) in", 0},
      {"root's own, made by the script", [] {}, "shared/hsm", "", "", 0, "software HSM", 0},
      {"his folder put at DIR after it was judged", [] {}, "shared/hsm", "", "RACED=shared/hsm PATH=\"$PWD/bin:$PATH\"",
       1, "shared/hsm was replaced (it now belongs to uid 65533) while the HSM was set up; nothing made", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::current_path(top_);
    fs::remove_all("shared");
    fs::remove_all("roots");
    ASSERT_TRUE(fs::create_directory("shared"));
    ASSERT_EQ(::chmod("shared", 01777), 0);
    ASSERT_TRUE(fs::create_directory("roots"));
    c.put();
    const ScriptRun r = run_set_up(c.dir, c.more, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      if (c.unsaid != nullptr) {
        EXPECT_EQ(r.err.find(c.unsaid), std::string::npos) << r.err;
      }
      EXPECT_EQ(r.out.find("made as"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("PIN"), std::string::npos) << "a PIN chosen for an HSM not made:\n" << r.out;
      for (const char* top : {"shared", "roots"}) {
        for (const auto& e : fs::recursive_directory_iterator(top)) {
          EXPECT_NE(e.path().filename(), "sw_hsm_list.txt") << e.path();
          EXPECT_NE(e.path().filename(), "SwHsm") << e.path();
        }
      }
      continue;
    }
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    if (c.made_as == 0) {
      EXPECT_EQ(r.out.find("made as"), std::string::npos) << r.out;
    }
    EXPECT_EQ(not_owned_by(c.dir, c.made_as), "");
  }
  fs::remove_all("shared");
}

}  // namespace
}  // namespace zt
