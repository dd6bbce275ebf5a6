// Root's commands in an HSM folder another user (uid 65534) owns, while the
// owner swaps one of its folders with his link to a copy of root's
// (support/swapped_folder.h): the HSM set up with token Tkn01 and handed to
// the owner, kept whole aside so that every try starts from it, and the
// tool's commands run in a child of this process as its command line would
// run them (fresh, with nothing held from an earlier try), under a
// watchdog.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "support/as_other_user.h"
#include "support/swapped_folder.h"
#include "support/workdir.h"
#include "velm_fixture.h"

namespace zt {

// The tool's command line run by its own main (in the child).
inline int tool_main(const std::vector<std::string>& args) {
  std::vector<std::string> a{"VELM_Tool"};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  return velm::velm_main(static_cast<int>(a.size()), argv.data());
}

// What is wrong with a command's answer: "" for success, or for a refusal
// whose error line names a file (a path: "./SwHsm/Tkn01 leads to ...").
inline std::string bad_answer(const ChildRun& r) {
  if (r.hung) return "hung (still running after the watchdog's seconds)";
  if (r.signaled) return "ended by signal " + std::to_string(r.status);
  if (r.status == 0) return "";
  const std::string key = "VELM_Tool: failed with err = ";
  const size_t at = r.text.find(key);
  if (at == std::string::npos) return "exit " + std::to_string(r.status) + " with no error line";
  const size_t open = r.text.find(" (", at);
  const size_t end = r.text.find('\n', at);
  if (open == std::string::npos || open > end || r.text.substr(open, end - open).find('/') == std::string::npos) {
    return "a refusal that names no file";
  }
  return "";
}

// The HSM with Tkn01, the owner's, kept aside; the tests name the folder
// to swap.
class OwnersHsm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can hand the HSM to another user";
    if (as_other_user([] { return 0; }) != 0) GTEST_SKIP() << "cannot become user " << kOtherUser << " here";
    dir_ = std::make_unique<MemoryWorkDir>();
    make_software_hsm();
    ASSERT_FALSE(HasFatalFailure());
    const ToolRun made = run_tool({"create", "token", kAdminPin, kSuPin, kUserPin});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(created_id(made), "Tkn01");
    const ToolRun list = run_tool({"list", "token"});  // every companion there
    ASSERT_EQ(list.status, 0) << list.err;
    ASSERT_TRUE(give_tree_to_other_user());
    bed_ = std::make_unique<SwapBed>();
    ASSERT_TRUE(bed_->keep());
  }
  void TearDown() override {
    bed_.reset();
    dir_.reset();
  }

  std::unique_ptr<MemoryWorkDir> dir_;
  std::unique_ptr<SwapBed> bed_;
};

// A change of root's and the owner's folder swapped beside it.
struct SwapCase {
  const char* name;
  const char* folder;  // swapped
  std::vector<std::string> args;
};

inline const std::vector<SwapCase>& tool_swap_cases() {
  static const std::vector<SwapCase> cases = {
      {"PinChange", "SwHsm/Tkn01", {"change", "token_nu", "pin", "Tkn01", kUserPin, "user-pin-9999"}},
      {"TokenDeletion", "SwHsm/Tkn01", {"delete", "token", kAdminPin, "Tkn01"}},
      {"TokenDeletionStore", "Store/HSM0000000000042/Tkn01", {"delete", "token", kAdminPin, "Tkn01"}},
      {"Reset", "SwHsm", {"reset"}},
      {"Creation", "SwHsm", {"create", "token", kAdminPin, kSuPin, kUserPin}},
      {"CreationStore", "Store/HSM0000000000042", {"create", "token", kAdminPin, kSuPin, kUserPin}},
  };
  return cases;
}

inline void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name << ", " << c.folder << " swapped"; }

inline std::string swap_case_name(const ::testing::TestParamInfo<SwapCase>& info) { return info.param.name; }

}  // namespace zt
