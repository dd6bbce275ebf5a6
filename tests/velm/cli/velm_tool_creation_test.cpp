// `create token` stopped at any moment says which token it left: the ID is
// printed the moment the HSM lists the token, and a creation that fails
// after that either takes its token back whole or says which token stays
// and how to finish or remove it, naming the first failure's file and
// reason.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "mt_api.h"
#include "support/file_faults.h"
#include "support/full_disk.h"
#include "swhsm/testing.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
using zt::Fault;

const char* g_kill_at = nullptr;
void kill_hook(const char* step) {
  if (std::strcmp(step, g_kill_at) == 0) _exit(42);
}

// The tokens the HSM lists, by a fresh start-up of the core.
std::vector<std::string> listed_tokens() {
  std::vector<std::string> ids;
  VRK_HANDLE hsm = 0;
  EXPECT_EQ(VRK_Initialize(&hsm), 0u);
  VRK_TKN_USER_LIST list{};
  EXPECT_EQ(VRK_ListTokens(hsm, &list), 0u);
  for (const auto& id : list.TknId) {
    if (id[0] != 0) ids.emplace_back(reinterpret_cast<const char*>(id), strnlen(reinterpret_cast<const char*>(id), 16));
  }
  EXPECT_EQ(VRK_Finalize(hsm), 0u);
  return ids;
}

std::set<std::string> folders(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_directory()) out.insert(e.path().filename().string());
  }
  return out;
}

// The command line of a creation, as the tool gets it.
std::vector<std::string> create_line() { return {"create", "token", kAdminPin, kSuPin, kUserPin}; }
int run_in_process(const std::vector<std::string>& args) {
  std::vector<std::string> a{"VELM_Tool"};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  return velm::velm_main(static_cast<int>(argv.size()), argv.data());
}

// Killed at each step of the HSM's creation, and right after the rename
// that lists the token (before that rename's folder sync): a token the HSM
// lists after the kill had its ID printed, and finishing it as the README
// says works; a token it does not list left nothing behind (its ID printed
// at most when the kill fell between the telling and the rename).
TEST_F(VelmTool, AKilledCreationHasPrintedTheIdOfAnyTokenItLeft) {
  const std::string first = create_token();
  const struct {
    const char* step;  // or, null, right after the list's rename
    bool listed;
    bool printed;
  } cases[] = {{"change recorded", false, false},
               {"token file written", false, false},
               {"token store made", false, false},
               {"token list prepared", false, true},
               {nullptr, true, true},
               {"token list saved", true, true},
               {"count saved", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step != nullptr ? c.step : "the list renamed");
    const std::vector<std::string> before = listed_tokens();
    g_kill_at = c.step;
    const pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen(".killed-out", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr) {
        _exit(127);
      }
      if (c.step != nullptr) swhsm::testing::set_step_hook(kill_hook);
      const zt::FileFault kill(c.step != nullptr ? Fault::none : Fault::exit_after_rename, "TknUser.list");
      _exit(run_in_process(create_line()));
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 42);
    const std::string out = read_file(".killed-out");
    std::remove(".killed-out");
    const std::vector<std::string> after = listed_tokens();
    ToolRun printed;
    printed.out = out;
    const std::string id = created_id(printed);
    if (c.listed) {
      ASSERT_EQ(after.size(), before.size() + 1);
      EXPECT_EQ(after.back(), id) << out;
      ASSERT_EQ(run_tool({"change", "token_nu", "pin", id, kSuPin, kUserPin}).status, 0);
      EXPECT_EQ(core_login(id, kUserPin, false), 0u);
      ASSERT_EQ(run_tool({"delete", "token", kAdminPin, id}).status, 0);
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(!id.empty(), c.printed) << out;
    }
    EXPECT_EQ(folders("SwHsm"), std::set<std::string>{first});
    EXPECT_EQ(folders(std::string("Store/") + kSn), std::set<std::string>{first});
  }
}

// A creation that meets a full disk at each of its writes in turn: it is
// done, or it fails naming the first failure's file and reason and leaves
// either nothing (no ID printed, no file or folder of a new token) or the
// token whose ID it printed, with the words that finish or remove it; one
// whose user PIN was written before the full disk (the change stamp not
// settled after it) says the token stands as created, its user PIN serving.
TEST_F(VelmTool, ACreationMeetingAFullDiskSaysWhatItLeftAndWhy) {
  const std::string first = create_token();
  int outcomes_with_a_token = 0;
  int full_from = 0;
  for (; full_from < 64; ++full_from) {
    SCOPED_TRACE("the disk full from write " + std::to_string(full_from));
    const std::vector<std::string> before = listed_tokens();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    VRK_RV rv;
    {
      const DiskFullFrom disk(full_from);
      rv = velm::cli_create_token_by_pin(reinterpret_cast<const VRK_UCHAR*>(kAdminPin), std::strlen(kAdminPin),
                                         reinterpret_cast<const VRK_UCHAR*>(kSuPin), std::strlen(kSuPin),
                                         reinterpret_cast<const VRK_UCHAR*>(kUserPin), std::strlen(kUserPin));
    }
    ToolRun r;
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    if (rv == 0) break;
    // What the tool prints of a failure, as its dispatcher does.
    const std::string reason = velm::mt_failure_reason() != nullptr ? velm::mt_failure_reason() : "";
    EXPECT_NE(reason.find(": No space left on device"), std::string::npos) << reason;
    const std::vector<std::string> after = listed_tokens();
    const std::string id = created_id(r);
    if (after.size() == before.size()) {
      EXPECT_EQ(after, before);
      EXPECT_TRUE(id.empty() || r.err.find("VELM_Tool: token " + id + " was taken back") != std::string::npos)
          << r.out << r.err;
      EXPECT_EQ(folders("SwHsm"), std::set<std::string>{first});
      EXPECT_EQ(folders(std::string("Store/") + kSn), std::set<std::string>{first});
      EXPECT_FALSE(fs::exists("SwHsm/TknUser.pending"));
      continue;
    }
    ++outcomes_with_a_token;
    ASSERT_EQ(after.size(), before.size() + 1);
    ASSERT_FALSE(id.empty()) << "a token left whose ID was never printed";
    EXPECT_EQ(after.back(), id);
    if (rv == VRK_ERR_CHANGE_UNFINISHED) {
      EXPECT_NE(r.err.find("VELM_Tool: token " + id + " was created and its user PIN set, but the disk did not confirm"
                           " the last write (below): the token stands as created\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(core_login(id, kUserPin, false), 0u);
    } else {
      EXPECT_NE(r.err.find("VELM_Tool: token " + id + " was created, but its user PIN is still its SO PIN: set it with"
                           " VELM_Tool change token_nu pin " + id + " <so_pin> <user_pin>, or remove the token with"
                           " VELM_Tool delete token <admin_pin> " + id + "\n"),
                std::string::npos)
          << r.err;
    }
    ASSERT_EQ(run_tool({"delete", "token", kAdminPin, id}).status, 0);
  }
  EXPECT_LT(full_from, 64) << "never done";
  EXPECT_GT(outcomes_with_a_token, 0);
}

}  // namespace
}  // namespace zt
