// Start-up in an HSM folder the module may not write to (read-only for the
// user it runs as): one that must record the HSM in HSM.cfg fails, and says
// which file it could not write and why, as the tool does; one whose HSM.cfg
// records it already writes nothing, and starts.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "support/p11_module.h"

namespace zt {
namespace {

constexpr uid_t kOtherUser = 65534;  // "nobody"

class ReadOnlyFolder : public P11Test {
 protected:
  // C_Initialize as the folder's owner finds it: read-only. Root writes
  // anywhere, so root hands the HSM, and the run, to another user. Its exit
  // status (0: started, 1: failed; 125, 126: could not run so) and what it
  // said on standard error, up to the colour codes.
  std::pair<int, std::string> start_read_only() {
    const bool root = geteuid() == 0;
    if (root) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(".")) {
        EXPECT_EQ(::lchown(e.path().c_str(), kOtherUser, kOtherUser), 0) << e.path();
      }
      EXPECT_EQ(::chown(".", kOtherUser, kOtherUser), 0);
    }
    EXPECT_EQ(chmod(".", 0555), 0);
    const std::string err_file = dir.path() + ".err";  // beside the folder, which stays read-only
    const pid_t pid = fork();
    if (pid == 0) {
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (err < 0 || dup2(err, 2) < 0) _exit(125);
      if (root && (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)) _exit(126);
      const CK_RV rv = p11->C_Initialize(nullptr);
      std::fflush(stderr);
      _exit(rv == CKR_OK ? 0 : 1);
    }
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(chmod(".", 0755), 0);
    const std::string said = read_file(err_file);
    std::remove(err_file.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, said.substr(0, said.find('\x1b'))};
  }
};

TEST_F(ReadOnlyFolder, StartUpNamesTheFileItCannotWrite) {
  if (testbed) GTEST_SKIP() << "the test bed keeps no login configuration of the module's";
  add_token();
  write_file("HSM.cfg", "HSMType=1\nHSMSn=ANOTHER\n");  // another HSM recorded: start-up must write
  const auto [status, said] = start_read_only();
  if (status == 125 || status == 126) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(status, 1);
  EXPECT_EQ(said, std::string("[C_Initialize] the login configuration cannot be updated: cannot write ./HSM.cfg: ") +
                      std::strerror(EACCES) + "\n");
  EXPECT_EQ(read_file("HSM.cfg"), "HSMType=1\nHSMSn=ANOTHER\n");
}

TEST_F(ReadOnlyFolder, StartUpThatChangesNothingWritesNothing) {
  if (testbed) GTEST_SKIP() << "the test bed keeps no login configuration of the module's";
  add_token();
  initialize();  // records the HSM
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  const std::string recorded = read_file("HSM.cfg");
  const auto [status, said] = start_read_only();
  if (status == 125 || status == 126) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
  EXPECT_EQ(read_file("HSM.cfg"), recorded);
}

}  // namespace
}  // namespace zt
