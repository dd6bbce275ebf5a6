// `delete token` and `reset` that the HSM commits but cannot finish (a
// token's file or store that cannot be removed, a reset's HSM record that
// cannot be put in place): the tool says that the change is recorded but
// not finished and what the next start-up finishes, names the first
// failure's file and reason, and exits non-zero; the next command finishes
// it, and a reset run again then makes the default token.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "support/file_faults.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

// The tool run in a child of this process (whose file calls meet `fault`
// for `file`), as its command line would run it.
ToolRun run_meeting(Fault fault, const char* file, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen(".fault-out", "w", stdout) == nullptr || std::freopen(".fault-err", "w", stderr) == nullptr) {
      _exit(127);
    }
    const FileFault f(fault, file);
    std::vector<std::string> a{"VELM_Tool"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    const int status = velm::velm_main(static_cast<int>(argv.size()), argv.data());
    std::fflush(nullptr);
    _exit(FileFault::met() ? status : 125);
  }
  ToolRun r;
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = read_file(".fault-out");
  r.err = read_file(".fault-err");
  std::remove(".fault-out");
  std::remove(".fault-err");
  return r;
}

TEST_F(VelmTool, ADeletionOrResetLeftUnfinishedSaysSoAndTheNextStartUpFinishesIt) {
  const std::string store = std::string("Store/") + kSn;
  const std::string deletion =
      "VELM_Tool: the deletion of token Tkn02 is recorded but not finished: the HSM no longer lists it, and the"
      " next start-up (any VELM_Tool command or application on this HSM) removes what is left of its files and"
      " store\n";
  const std::string reset =
      "VELM_Tool: the reset is recorded but not finished: the HSM lists no token any more, and the next start-up"
      " (any VELM_Tool command or application on this HSM) resets the HSM record and removes what is left of the"
      " tokens' files and stores; then run VELM_Tool reset again for the default token\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    Fault fault;
    const char* file;
    std::string says;   // the tool's line of what is left
    std::string first;  // the first failure, as the error line names it
    std::vector<std::string> left;  // the tokens listed after it
  } cases[] = {
      {"deletion, a token file", {"delete", "token", kAdminPin, "Tkn02"}, Fault::unlink_fails, "TknUser.cfg",
       deletion, "cannot remove ./SwHsm/Tkn02/TknUser.cfg: Input/output error", {"Tkn01"}},
      {"deletion, a store", {"delete", "token", kAdminPin, "Tkn02"}, Fault::unlink_fails, "objlist.cfg", deletion,
       "cannot remove ./" + store + "/Tkn02/objlist.cfg: Input/output error", {"Tkn01"}},
      {"reset, the HSM record", {"reset"}, Fault::rename_fails, "HsmAdmin.cfg", reset,
       "cannot replace ./SwHsm/HsmAdmin.cfg: Input/output error", {}},
      {"reset, a token file", {"reset"}, Fault::unlink_fails, "TknUser.cfg", reset,
       "cannot remove ./SwHsm/Tkn01/TknUser.cfg: Input/output error", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    make_software_hsm();
    ASSERT_EQ(create_token(), "Tkn01");
    ASSERT_EQ(create_token(), "Tkn02");

    const ToolRun r = run_meeting(c.fault, c.file, c.args);
    EXPECT_EQ(r.status, velm::exit_status(VRK_ERR_CHANGE_UNFINISHED)) << r.out << r.err;
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, c.says + "VELM_Tool: failed with err = 0x00000530 (" + c.first + ")\n");
    EXPECT_EQ(r.out.find("success"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("deleted"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists("SwHsm/TknUser.pending"));

    // The next start-up finishes it.
    const ToolRun list = run_tool({"list", "token"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_FALSE(fs::exists("SwHsm/TknUser.pending"));
    EXPECT_FALSE(fs::exists("SwHsm/Tkn02"));
    EXPECT_FALSE(fs::exists(store + "/Tkn02"));
    for (const std::string& id : c.left) EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
    if (c.args[0] == "reset") {
      EXPECT_FALSE(fs::exists("SwHsm/Tkn01"));
      const ToolRun again = run_tool({"reset"});
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_NE(again.out.find("Reset success!"), std::string::npos) << again.out;
      VRK_TKN_USER_LIST tokens{};
      VRK_HANDLE hsm = 0;
      ASSERT_EQ(VRK_Initialize(&hsm), 0u);
      EXPECT_EQ(VRK_ListTokens(hsm, &tokens), 0u);
      EXPECT_EQ(tokens.TknNum, 1);
      EXPECT_EQ(VRK_Finalize(hsm), 0u);
    }
  }
}

// A creation whose list is renamed in place but whose folder cannot be
// synced: the token is listed and usable, but the command fails, saying so
// with the token's ID, never "created" alone.
TEST_F(VelmTool, ACreationWhoseListCannotBeSyncedSaysSoWithItsToken) {
  ASSERT_EQ(create_token(), "Tkn01");
  const ToolRun r =
      run_meeting(Fault::folder_sync_fails, "TknUser.list", {"create", "token", kAdminPin, kSuPin, kUserPin});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.status, 125) << "the fault was not met";
  EXPECT_NE(r.out.find("token id : Tkn02"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("token Tkn02 was created, but"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(cannot sync the folder of ./SwHsm/TknUser.list: Input/output error)"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists("SwHsm/TknUser.pending"));
  const ToolRun list = run_tool({"list", "token"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("Tkn02"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace zt
