// Whose lock companion a file named by a path from the working directory
// may have (the path files and the HSM list, in a working directory that may
// be open to all): its folder's owner's, the running user's or root's. A
// third user's, held locked by him, is refused at once and named by every
// call that takes the file's lock, never waited on, never changed; the
// companion of the folder's owner or of the user running is used as before.
// Each call runs in a child under a watchdog.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "oxlu/file.h"
#include "oxlu/locking_calls.h"
#include "support/as_other_user.h"
#include "support/guarded_child.h"
#include "support/workdir.h"

namespace {

using zt::kOtherUser;
using zt::LockingCall;
using zt::kThirdUser;
using zt::read_file;
using zt::write_file;

constexpr char kFile[] = "./f.cfg";
constexpr char kCompanion[] = "./f.cfg.lock";
constexpr char kOld[] = "old content\n";

const auto& kCalls = zt::kLockingCalls<kFile>;

// What stands at `path`: kind, mode, owner, inode and bytes.
std::string as_it_stands(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return "nothing";
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ino " + std::to_string(st.st_ino) + ", " +
         read_file(path);
}

using CompanionOwners = zt::WorkDirTest;

TEST_F(CompanionOwners, OnlyTheFolderOwnersTheRunningUsersOrRootsIsUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand files to other users";
  if (zt::as_other_user([] { return 0; }) != 0 || zt::as_other_user([] { return 0; }, kThirdUser) != 0) {
    GTEST_SKIP() << "cannot become users " << kOtherUser << " and " << kThirdUser << " here";
  }
  struct Row {
    const char* name;
    uid_t folder;     // the working directory's owner
    mode_t mode;      // and its mode
    uid_t companion;  // the companion's owner
    uid_t runner;     // who calls
    bool used;        // else refused, named
  };
  const Row rows[] = {
      {"a third user's, held, in root's folder at 1777, root runs", 0, 01777, kThirdUser, 0, false},
      {"a third user's, held, in root's folder at 3777, root runs", 0, 03777, kThirdUser, 0, false},
      {"a third user's, held, in the account's folder at 1777, root runs", kOtherUser, 01777, kThirdUser, 0, false},
      {"a third user's, held, in the account's folder at 1777, the account runs", kOtherUser, 01777, kThirdUser,
       kOtherUser, false},
      {"a third user's, held, in root's folder at 0755, root runs", 0, 0755, kThirdUser, 0, false},
      {"the account's, in root's folder at 1777, the account runs", 0, 01777, kOtherUser, kOtherUser, true},
      {"the account's, in the account's folder at 1777, root runs", kOtherUser, 01777, kOtherUser, 0, true},
      {"root's, in the account's folder at 1777, root runs", kOtherUser, 01777, 0, 0, true},
  };
  for (const Row& row : rows) {
    for (const LockingCall& c : kCalls) {
      SCOPED_TRACE(std::string(row.name) + ", " + c.name);
      ASSERT_EQ(::chown(".", row.folder, row.folder), 0);
      ASSERT_EQ(::chmod(".", row.mode), 0);
      ::unlink(kCompanion);
      ::unlink(kFile);
      write_file(kFile, kOld);
      ASSERT_EQ(::chown(kFile, row.runner, row.runner), 0);
      write_file(kCompanion, "");
      ASSERT_EQ(::chown(kCompanion, row.companion, row.companion), 0);
      ASSERT_EQ(::chmod(kCompanion, row.used ? 0600 : 0644), 0);
      std::unique_ptr<zt::LockedByUser> holder;
      if (!row.used) {
        holder = std::make_unique<zt::LockedByUser>(kCompanion, row.companion, false);
        ASSERT_TRUE(holder->held());
      }
      const std::string his = as_it_stands(kCompanion);

      const zt::GuardedRun r = zt::run_guarded([&](int fd) {
        if (row.runner != 0 && !zt::drop_to_other_user(row.runner)) return zt::kCannotBecomeOtherUser;
        const bool ok = c.call();
        char text[1024];
        const size_t n = oxlu_file_error(text, sizeof text);
        const std::string line = ok ? std::string("ok") : std::string(text, n);
        (void)!::write(fd, line.data(), line.size());
        return ok ? 0 : 1;
      });
      ASSERT_FALSE(r.hung) << "still waiting after the watchdog's seconds";
      if (row.used) {
        EXPECT_EQ(r.text, "ok");
        continue;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.text, std::string(kCompanion) + " belongs to uid 65533, neither its folder's owner (uid " +
                            std::to_string(row.folder) + ") nor the user running: not used");
      EXPECT_EQ(read_file(kFile), kOld);
      EXPECT_EQ(as_it_stands(kCompanion), his);
    }
  }
}

}  // namespace
