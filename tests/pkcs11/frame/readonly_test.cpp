// Start-up in an HSM folder the module may not write to (read-only for the
// user it runs as): C_Initialize fails, and says which file it could not
// write and why, as the tool does.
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

#include "support/p11_module.h"

namespace zt {
namespace {

constexpr uid_t kOtherUser = 65534;  // "nobody"

class ReadOnlyFolder : public P11Test {};

TEST_F(ReadOnlyFolder, StartUpNamesTheFileItCannotWrite) {
  if (testbed) GTEST_SKIP() << "the test bed keeps no login configuration of the module's";
  add_token();
  // The folder as its owner finds it: read-only. Root writes anywhere, so
  // root hands the HSM, and the run, to another user.
  const bool root = geteuid() == 0;
  if (root) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(".")) {
      ASSERT_EQ(::lchown(e.path().c_str(), kOtherUser, kOtherUser), 0) << e.path();
    }
    ASSERT_EQ(::chown(".", kOtherUser, kOtherUser), 0);
  }
  ASSERT_EQ(chmod(".", 0555), 0);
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
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_EQ(chmod(".", 0755), 0);
  const std::string said = read_file(err_file);
  std::remove(err_file.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 125 || WEXITSTATUS(st) == 126) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(said.substr(0, said.find('\x1b')),
            std::string("[C_Initialize] the login configuration cannot be written: cannot write ./HSM.cfg: ") +
                std::strerror(EACCES) + "\n");
}

}  // namespace
}  // namespace zt
