// `delete token` and `reset` that the HSM commits but cannot finish (a
// token's file or store that cannot be removed, a reset's HSM record that
// cannot be put in place, its default token that cannot be made): the tool
// says what is done and what the next start-up finishes, names the first
// failure's file and reason, and exits non-zero; the next command finishes
// it, and a reset run again then makes the default token. Every other
// failure after a change (a folder sync of a creation or deletion, a PIN
// written whose sync fails, a token's files left for the operator) is said
// as what it is, never as success.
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
// for `file`, the nth such call when given), as its command line would run
// it. `syncs`: how many syncs of the folder an nth_folder_sync_fails fault
// names the command made.
ToolRun run_meeting(Fault fault, const char* file, const std::vector<std::string>& args, unsigned nth = 0,
                    unsigned* syncs = nullptr) {
  std::fflush(nullptr);
  int counted[2];
  if (pipe(counted) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen(".fault-out", "w", stdout) == nullptr || std::freopen(".fault-err", "w", stderr) == nullptr) {
      _exit(127);
    }
    const FileFault f(fault, file, nth);
    std::vector<std::string> a{"VELM_Tool"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    const int status = velm::velm_main(static_cast<int>(argv.size()), argv.data());
    std::fflush(nullptr);
    const unsigned n = FileFault::folder_syncs();
    (void)!write(counted[1], &n, sizeof n);
    _exit(FileFault::met() || (fault == Fault::nth_folder_sync_fails && nth == 0) ? status : 125);
  }
  close(counted[1]);
  ToolRun r;
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  unsigned n = 0;
  if (read(counted[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n) && syncs != nullptr) *syncs = n;
  close(counted[0]);
  r.out = read_file(".fault-out");
  r.err = read_file(".fault-err");
  std::remove(".fault-out");
  std::remove(".fault-err");
  return r;
}

// The HSM as set up, with tokens Tkn01 and Tkn02.
void two_tokens() {
  for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
  make_software_hsm();
  for (const char* id : {"Tkn01", "Tkn02"}) {
    const ToolRun r = run_tool({"create", "token", kAdminPin, kSuPin, kUserPin});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(created_id(r), id);
  }
}

// The IDs `list token` shows.
std::vector<std::string> listed_ids(const ToolRun& list) {
  std::vector<std::string> ids;
  for (size_t at = list.out.find("Tkn"); at != std::string::npos; at = list.out.find("Tkn", at + 1)) {
    ids.push_back(list.out.substr(at, 5));
  }
  return ids;
}

const std::string kStore = std::string("Store/") + kSn;

TEST_F(VelmTool, ADeletionOrResetLeftUnfinishedSaysSoAndTheNextStartUpFinishesIt) {
  const std::string& store = kStore;
  const std::string deletion =
      "VELM_Tool: the deletion of token Tkn02 is recorded but not finished: the HSM no longer lists it, and the"
      " next start-up (any VELM_Tool command or application on this HSM) removes what is left of its files and"
      " store\n";
  const std::string reset =
      "VELM_Tool: the reset is recorded but not finished: the HSM lists no token any more, and the next start-up"
      " (any VELM_Tool command or application on this HSM) resets the HSM record and removes what is left of the"
      " tokens' files and stores, where any of that is left; its default token is not made: run VELM_Tool reset"
      " again for it\n";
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

std::string failed(const char* code, const std::string& why) {
  return std::string("VELM_Tool: failed with err = ") + code + " (" + why + ": Input/output error)\n";
}

// Every sync of the HSM's folder that `create token` and `delete token`
// make, failing in turn: the command fails, said as what it is (nothing
// changed, before the commit; what stands, after it), and the next start-up
// leaves the HSM whole.
TEST_F(VelmTool, EverySyncOfTheHsmsFolderThatFailsFailsTheCommandSaidAsWhatItIs) {
  const std::string so_pin_left =
      "VELM_Tool: token Tkn03 was created, but its user PIN is still its SO PIN: set it with VELM_Tool change"
      " token_nu pin Tkn03 <so_pin> <user_pin>, or remove the token with VELM_Tool delete token <admin_pin> Tkn03\n";
  const std::string made =
      "VELM_Tool: token Tkn03 was created and its user PIN set, but the disk did not confirm the last write"
      " (below): the token stands as created\n";
  const std::string deletion =
      "VELM_Tool: the deletion of token Tkn02 is recorded but not finished: the HSM no longer lists it, and the"
      " next start-up (any VELM_Tool command or application on this HSM) removes what is left of its files and"
      " store\n";
  struct Row {
    int status;
    bool listed;       // the created token is listed (creation), the doomed one is (deletion)
    const char* pin;   // creation: the new token's user PIN after it
    std::string err;
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<Row> rows;  // by the sync that fails, from the first
  } commands[] = {
      {"create token",
       {"create", "token", kAdminPin, kSuPin, kUserPin},
       {
           {32, false, nullptr, failed("0x00000520", "cannot sync the folder of ./SwHsm/TknUser.pending")},
           {32, false, nullptr, failed("0x00000520", "cannot sync the folder of ./SwHsm/TknUser.stamp")},
           {32, false, nullptr, failed("0x00000520", "cannot sync the folder of ./SwHsm/TknUser.stamp")},
           {48, true, kSuPin, so_pin_left + failed("0x00000530", "cannot sync the folder of ./SwHsm/TknUser.list")},
           {48, true, kSuPin, so_pin_left + failed("0x00000530", "cannot sync the folder of ./SwHsm/HsmAdmin.cfg")},
           {6, true, kSuPin, so_pin_left + failed("0x00000006", "cannot sync the folder of ./SwHsm/TknUser.stamp")},
           {48, true, kUserPin, made + failed("0x00000530", "cannot sync the folder of ./SwHsm/TknUser.stamp")},
       }},
      {"delete token",
       {"delete", "token", kAdminPin, "Tkn02"},
       {
           {32, true, nullptr, failed("0x00000520", "cannot sync the folder of ./SwHsm/TknUser.stamp")},
           {32, true, nullptr, failed("0x00000520", "cannot sync the folder of ./SwHsm/TknUser.pending")},
           {48, false, nullptr, deletion + failed("0x00000530", "cannot sync the folder of ./SwHsm/TknUser.list")},
           {48, false, nullptr, deletion + failed("0x00000530", "cannot sync the folder of ./SwHsm/TknUser.stamp")},
           {48, false, nullptr, deletion + failed("0x00000530", "cannot sync the folder of ./SwHsm/HsmAdmin.cfg")},
       }},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    two_tokens();
    unsigned count = 0;
    const ToolRun clean = run_meeting(Fault::nth_folder_sync_fails, "SwHsm", c.args, 0, &count);
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(count, c.rows.size()) << "every sync of the HSM's folder has its row";
    for (size_t n = 1; n <= c.rows.size(); ++n) {
      const Row& row = c.rows[n - 1];
      SCOPED_TRACE("the sync failing: " + std::to_string(n));
      two_tokens();
      const ToolRun r = run_meeting(Fault::nth_folder_sync_fails, "SwHsm", c.args, static_cast<unsigned>(n));
      EXPECT_EQ(r.status, row.status) << r.out << r.err;
      EXPECT_EQ(r.err, row.err);
      EXPECT_EQ(r.out.find("deleted"), std::string::npos) << r.out;
      const bool creation = c.args[0] == "create";
      EXPECT_EQ(r.out.find("token id : Tkn03") != std::string::npos, creation && row.listed) << r.out;

      // The next start-up leaves the HSM whole.
      const ToolRun list = run_tool({"list", "token"});
      EXPECT_EQ(list.status, 0) << list.err;
      EXPECT_EQ(list.err, "");
      EXPECT_FALSE(fs::exists("SwHsm/TknUser.pending"));
      std::vector<std::string> want{"Tkn01", "Tkn02"};
      if (creation && row.listed) want.push_back("Tkn03");
      if (!creation && !row.listed) want.pop_back();
      EXPECT_EQ(listed_ids(list), want) << list.out;
      for (const std::string& id : want) {
        EXPECT_TRUE(fs::exists("SwHsm/" + id + "/TknUser.cfg")) << id;
        EXPECT_TRUE(fs::exists(kStore + "/" + id + "/objlist.cfg")) << id;
      }
      EXPECT_EQ(fs::exists("SwHsm/Tkn03") || fs::exists(kStore + "/Tkn03"), creation && row.listed);
      EXPECT_EQ(fs::exists("SwHsm/Tkn02") || fs::exists(kStore + "/Tkn02"), creation || row.listed);
      if (row.pin != nullptr) {
        EXPECT_EQ(core_login("Tkn03", row.pin, false), 0u);
      }
    }
  }
}

// A reset whose second step, its default token, fails (a rename of its
// record, of its token file or of the list; a sync of the HSM's folder on
// the way): every token is gone and the HSM record reset, and the tool says
// the reset is unfinished (exit 48) and what holds: with no default token
// listed, that reset must run again; with one listed, that it stands.
TEST_F(VelmTool, AResetWhoseDefaultTokenFailsIsSaidUnfinished) {
  const std::string none =
      "VELM_Tool: the reset is recorded but not finished: the HSM lists no token any more, and the next start-up"
      " (any VELM_Tool command or application on this HSM) resets the HSM record and removes what is left of the"
      " tokens' files and stores, where any of that is left; its default token is not made: run VELM_Tool reset"
      " again for it\n";
  const std::string made =
      "VELM_Tool: the reset is done and its default token Tkn01 made, but a write of it failed on the way (below):"
      " the token stands as made\n";
  // The reset's own syncs of the HSM's folder: its announcement, record,
  // list, HSM record and settled stamp; the default token's follow.
  constexpr unsigned kReset = 5;
  const struct {
    const char* name;
    Fault fault;
    const char* file;
    unsigned nth;
    std::string err;
  } cases[] = {
      {"its record's rename", Fault::rename_fails, "TknUser.pending", 2,
       none + failed("0x00000530", "cannot replace ./SwHsm/TknUser.pending")},
      {"its token file's rename", Fault::rename_fails, "TknUser.cfg", 1,
       none + failed("0x00000530", "cannot replace ./SwHsm/Tkn01/TknUser.cfg")},
      {"the list's rename", Fault::rename_fails, "TknUser.list", 2,
       none + failed("0x00000530", "cannot replace ./SwHsm/TknUser.list")},
      {"its record's sync", Fault::nth_folder_sync_fails, "SwHsm", kReset + 1,
       none + failed("0x00000530", "cannot sync the folder of ./SwHsm/TknUser.pending")},
      {"the stamp's sync announcing its file", Fault::nth_folder_sync_fails, "SwHsm", kReset + 2,
       none + failed("0x00000530", "cannot sync the folder of ./SwHsm/TknUser.stamp")},
      {"the stamp's sync settling its file", Fault::nth_folder_sync_fails, "SwHsm", kReset + 3,
       none + failed("0x00000530", "cannot sync the folder of ./SwHsm/TknUser.stamp")},
      {"the list's sync", Fault::nth_folder_sync_fails, "SwHsm", kReset + 4,
       made + failed("0x00000530", "cannot sync the folder of ./SwHsm/TknUser.list")},
      {"the HSM record's sync", Fault::nth_folder_sync_fails, "SwHsm", kReset + 5,
       made + failed("0x00000530", "cannot sync the folder of ./SwHsm/HsmAdmin.cfg")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    two_tokens();
    const ToolRun r = run_meeting(c.fault, c.file, {"reset"}, c.nth);
    EXPECT_EQ(r.status, 48) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("success"), std::string::npos) << r.out;
    const bool listed = c.err.rfind(made, 0) == 0;

    const ToolRun list = run_tool({"list", "token"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_FALSE(fs::exists("SwHsm/TknUser.pending"));
    EXPECT_FALSE(fs::exists("SwHsm/Tkn02"));
    EXPECT_FALSE(fs::exists(kStore + "/Tkn02"));
    VRK_HSM_INFO info{};
    VRK_HANDLE hsm = 0;
    ASSERT_EQ(VRK_Initialize(&hsm), 0u);
    EXPECT_EQ(VRK_GetHsmInfo(hsm, &info), 0u);
    EXPECT_EQ(info.HsmStatus, VRK_HSM_UNINIT);
    EXPECT_EQ(VRK_Finalize(hsm), 0u);
    if (listed) {
      EXPECT_EQ(listed_ids(list), std::vector<std::string>{"Tkn01"}) << list.out;
      EXPECT_EQ(core_login("Tkn01", kSn, true), 0u) << "the default token's SO PIN is the HSM's serial number";
      continue;
    }
    EXPECT_EQ(listed_ids(list), std::vector<std::string>{}) << list.out;
    EXPECT_FALSE(fs::exists("SwHsm/Tkn01"));
    EXPECT_FALSE(fs::exists(kStore + "/Tkn01"));
    const ToolRun again = run_tool({"reset"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(listed_ids(run_tool({"list", "token"})), std::vector<std::string>{"Tkn01"});
  }
}

// A PIN change or an unlock written whose sync fails: the tool says the new
// PIN (the unlock) stands, and exits 48; the new PIN serves, and a retry
// with the old one would be a wrong PIN.
TEST_F(VelmTool, APinChangeWrittenWhoseSyncFailsSaysTheNewPinStands) {
  constexpr char kNewPin[] = "new-pin-98765";
  const struct {
    const char* name;
    std::vector<std::string> args;
    Fault fault;
    const char* file;
    unsigned nth;
    std::string err;
    const char* pin;  // the user's (or with `so`, the SO's) PIN after it
    bool so;
  } cases[] = {
      {"user PIN, its file's folder",
       {"change", "token_nu", "pin", "Tkn01", kUserPin, kNewPin},
       Fault::folder_sync_fails,
       "TknUser.cfg",
       0,
       "VELM_Tool: the new user PIN of token Tkn01 is in place: use it, not the old one, but the disk did not"
       " confirm its write (below)\n" +
           failed("0x00000530", "cannot sync the folder of ./SwHsm/Tkn01/TknUser.cfg"),
       kNewPin,
       false},
      {"user PIN, the stamp settled after it",
       {"change", "token_nu", "pin", "Tkn01", kUserPin, kNewPin},
       Fault::nth_folder_sync_fails,
       "SwHsm",
       2,
       "VELM_Tool: the new user PIN of token Tkn01 is in place: use it, not the old one, but the disk did not"
       " confirm its write (below)\n" +
           failed("0x00000530", "cannot sync the folder of ./SwHsm/TknUser.stamp"),
       kNewPin,
       false},
      {"user PIN, the stamp announcing it: nothing written",
       {"change", "token_nu", "pin", "Tkn01", kUserPin, kNewPin},
       Fault::nth_folder_sync_fails,
       "SwHsm",
       1,
       failed("0x00000006", "cannot sync the folder of ./SwHsm/TknUser.stamp"),
       kUserPin,
       false},
      {"SO PIN, its file's folder",
       {"change", "token_su", "pin", "Tkn01", kSuPin, kNewPin},
       Fault::folder_sync_fails,
       "TknUser.cfg",
       0,
       "VELM_Tool: the new SO PIN of token Tkn01 is in place: use it, not the old one, but the disk did not"
       " confirm its write (below)\n" +
           failed("0x00000530", "cannot sync the folder of ./SwHsm/Tkn01/TknUser.cfg"),
       kNewPin,
       true},
      {"unlock, its file's folder",
       {"unlock", "token_nu", "Tkn01", kSuPin},
       Fault::folder_sync_fails,
       "TknUser.cfg",
       0,
       "VELM_Tool: the user PIN of token Tkn01 is unlocked, but the disk did not confirm its write (below)\n" +
           failed("0x00000530", "cannot sync the folder of ./SwHsm/Tkn01/TknUser.cfg"),
       kUserPin,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    two_tokens();
    if (c.args[0] == "unlock") {
      for (int i = 0; i < 10; ++i) (void)core_login("Tkn01", "wrong-pin-0000", false);
      ASSERT_NE(core_login("Tkn01", kUserPin, false), 0u) << "locked";
    }
    const ToolRun r = run_meeting(c.fault, c.file, c.args, c.nth);
    EXPECT_EQ(r.status, c.err.rfind("VELM_Tool: failed", 0) == 0 ? 6 : 48) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("changed"), std::string::npos) << r.out;
    EXPECT_EQ(core_login("Tkn01", c.pin, c.so), 0u);
  }
}

// A deletion that leaves what is not the HSM's to remove (the token's file
// behind a link in its folder's place, a store holding the record of an
// object change it cannot settle) is done, and says what it left, named,
// and what the operator does: never "Token deleted." alone.
TEST_F(VelmTool, ADeletionThatLeavesATokensFilesSaysWhatItLeft) {
  two_tokens();
  fs::create_directory("elsewhere");
  fs::rename("SwHsm/Tkn02", "elsewhere/Tkn02");
  fs::create_directory_symlink("../elsewhere/Tkn02", "SwHsm/Tkn02");
  ASSERT_EQ(core_login("Tkn02", kUserPin, false), 0u) << "served through the link";
  const std::string behind = fs::canonical("elsewhere/Tkn02").string() + "/TknUser.cfg";
  const std::string cfg = read_file(behind);
  const ToolRun r = run_tool({"delete", "token", kAdminPin, "Tkn02"});
  EXPECT_EQ(r.status, velm::exit_status(VRK_ERR_FILES_LEFT)) << r.out << r.err;
  EXPECT_EQ(r.out.find("deleted"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("VELM_Tool: token Tkn02 is deleted: the HSM no longer lists it, but some of its files are left"
                       " as they are, not the HSM's to remove (below)\n"
                       "VELM_Tool: failed with err = 0x00000531 (./SwHsm/Tkn02 is a symbolic link: the token's file"
                       " behind it, " +
                       behind +
                       ", is left as it is, and so is the link; remove them by hand once they are not wanted)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(behind), cfg);
  EXPECT_TRUE(fs::is_symlink("SwHsm/Tkn02"));
  EXPECT_FALSE(fs::exists("SwHsm/TknUser.pending"));
  EXPECT_FALSE(fs::exists(kStore + "/Tkn02"));
  const ToolRun list = run_tool({"list", "token"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(listed_ids(list), std::vector<std::string>{"Tkn01"}) << list.out;
}

// An operator's file in a deleted token's folder, or in its store's: the
// token's own files all go, so the deletion succeeds ("Token deleted.",
// exit 0), and the operator's file stays, with its folder, named on
// standard error.
TEST_F(VelmTool, ADeletionLeavesAnOperatorsFileNamedAndSucceeds) {
  const struct {
    const char* name;
    std::string folder;
    std::string said;
  } cases[] = {
      {"in the token's folder", "SwHsm/Tkn02",
       "./SwHsm/Tkn02 is left as it is: it holds files of its own (Directory not empty)\n"},
      {"in the token's store", kStore + "/Tkn02",
       "./" + kStore + "/Tkn02 is left as it is: it holds files that are not the store's own, or that it cannot tell"
       " its own (Directory not empty)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    two_tokens();
    write_file(c.folder + "/notes.txt", "the operator's");
    const ToolRun r = run_tool({"delete", "token", kAdminPin, "Tkn02"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kBanner) + "Token deleted.\n");
    EXPECT_EQ(r.err, c.said);
    EXPECT_EQ(read_file(c.folder + "/notes.txt"), "the operator's");
    EXPECT_FALSE(fs::exists("SwHsm/Tkn02/TknUser.cfg"));
    EXPECT_FALSE(fs::exists(kStore + "/Tkn02/objlist.cfg"));
    const ToolRun list = run_tool({"list", "token"});
    EXPECT_EQ(listed_ids(list), std::vector<std::string>{"Tkn01"}) << list.out;
  }
}

}  // namespace
}  // namespace zt
