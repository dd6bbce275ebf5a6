// VELM_Tool with few descriptors: each command, under each limit from the
// loader's one beside the standard streams up to one it works with, either
// does its work or fails with CKR_FUNCTION_FAILED (exit 6), naming the file
// it could not open and "Too many open files"; never as though the HSM or a
// token were missing ("Device not found!", "no such token", exit 224) or a
// token file busy (exit 32).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/sanitizer.h"
#include "support/swapped_folder.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

// The tool on `args` with at most `limit` descriptors, its standard streams
// among them and no other open.
ToolRun run_tool_with_limit(const std::vector<std::string>& args, rlim_t limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(".tool-out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(".tool-err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    if (close_range(3, ~0U, 0) != 0) _exit(125);  // what the test's runner left open
    const rlimit low{limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(126);
    exec_tool(args);
  }
  ToolRun r;
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = read_file(".tool-out");
  r.err = read_file(".tool-err");
  unlink(".tool-out");
  unlink(".tool-err");
  return r;
}

class ToolOutOfDescriptors : public VelmTool {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<MemoryWorkDir>();  // a synced write costs nothing there
    VelmTool::SetUp();
    ASSERT_EQ(create_token(), "Tkn01");
    fs::create_directory(kFound);
    for (const auto& e : fs::directory_iterator(".")) {
      if (e.path().filename() != kFound) fs::copy(e.path(), fs::path(kFound) / e.path().filename(), kCopy);
    }
  }
  // The HSM as it was before any command ran.
  void put_back() {
    for (const auto& e : fs::directory_iterator(".")) {
      if (e.path().filename() != kFound) fs::remove_all(e.path());
    }
    for (const auto& e : fs::directory_iterator(kFound)) fs::copy(e.path(), e.path().filename(), kCopy);
  }
  std::unique_ptr<MemoryWorkDir> memory_;
  static constexpr const char* kFound = "as-found";
  static constexpr auto kCopy = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
};

TEST_F(ToolOutOfDescriptors, EachCommandSaysThatDescriptorsRanOut) {
  if (kTypeChecksWantDescriptors) GTEST_SKIP() << "the sanitizer's type checks want descriptors of their own";
  const std::vector<std::vector<std::string>> commands = {
      {"list", "hsm"},
      {"list", "token"},
      {"get", "hsm", "info"},
      {"get", "token", "info", "Tkn01"},
      {"create", "token", kAdminPin, kSuPin, kUserPin},
      {"change", "token_nu", "pin", "Tkn01", kUserPin, "user-pin-9999"},
      {"change", "token_su", "pin", "Tkn01", kSuPin, "super-pin-9999"},
      {"delete", "token", kAdminPin, "Tkn01"},
      {"reset"},
  };
  for (const auto& args : commands) {
    std::string name;
    for (const auto& a : args) name += (name.empty() ? "" : " ") + a;
    bool worked = false;
    for (rlim_t limit = 4; limit <= 32 && !worked; ++limit) {
      SCOPED_TRACE(name + ", RLIMIT_NOFILE " + std::to_string(limit));
      put_back();
      const ToolRun r = run_tool_with_limit(args, limit);
      worked = r.status == 0;
      if (worked) continue;
      EXPECT_EQ(r.status, 6) << r.err;
      EXPECT_NE(r.err.find("VELM_Tool: failed with err = 0x00000006 ("), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(": Too many open files)"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Device not found!"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(worked) << name << " did not work with 32 descriptors";
  }
}

}  // namespace
}  // namespace zt
