// What stands where the file utilities' files should be. A link (even one to
// nowhere), a FIFO or a folder in a lock companion's place is refused at
// once and named, never followed, made, written or changed; a file read may
// be a link, but only to a regular file, and never one to /dev/zero or a
// FIFO; a replacement takes no FIFO's place. Whatever root makes in another
// user's folder belongs to that user, and a folder sync that fails with an
// I/O error fails the write. Each call runs in a child under a watchdog: a
// wait for ever fails the case instead of the suite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "oxlu/file.h"
#include "oxlu/locking_calls.h"
#include "oxlu/testing.h"
#include "support/as_other_user.h"
#include "support/guarded_child.h"
#include "support/workdir.h"

namespace {

namespace fs = std::filesystem;
using zt::kOtherUser;
using zt::LockingCall;
using zt::read_file;
using zt::write_file;

constexpr char kFile[] = "./f.cfg";
constexpr char kCompanion[] = "./f.cfg.lock";
constexpr char kOld[] = "old content\n";
constexpr char kForeignBytes[] = "a file of someone else's\n";

// A working directory, and beside it a folder "elsewhere" holding a file
// that is none of the utilities' business (root's, 0644, when root runs).
class Places : public zt::WorkDirTest {
 protected:
  void SetUp() override {
    zt::WorkDirTest::SetUp();
    char tmpl[] = "/tmp/zeb-elsewhere-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    elsewhere_ = tmpl;
    foreign_ = elsewhere_ / "foreign";
    nothing_ = elsewhere_ / "nothing";
    write_file(foreign_, kForeignBytes);
    ASSERT_EQ(chmod(foreign_.c_str(), 0644), 0);
    ASSERT_EQ(stat(foreign_.c_str(), &foreign_was_), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(elsewhere_, ec);
    zt::WorkDirTest::TearDown();
  }
  // The file elsewhere as it was, and nothing made where the link to
  // nowhere pointed.
  void expect_nothing_elsewhere_touched() {
    EXPECT_FALSE(fs::exists(fs::symlink_status(nothing_))) << "made through a link to nowhere";
    struct stat now {};
    ASSERT_EQ(stat(foreign_.c_str(), &now), 0);
    EXPECT_EQ(read_file(foreign_), kForeignBytes);
    EXPECT_EQ(now.st_mode, foreign_was_.st_mode);
    EXPECT_EQ(now.st_uid, foreign_was_.st_uid);
    EXPECT_EQ(now.st_gid, foreign_was_.st_gid);
  }

 public:
  fs::path elsewhere_, foreign_, nothing_;

 protected:
  struct stat foreign_was_ {};
};

// What a call in the child reports: its file error, or "ok".
int report(int fd, bool ok) {
  char text[1024];
  const size_t n = oxlu_file_error(text, sizeof text);
  const std::string line = ok ? std::string("ok") : std::string(text, n);
  (void)!write(fd, line.data(), line.size());
  return ok ? 0 : 1;
}

const auto& kLockingCalls = zt::kLockingCalls<kFile>;

// Something in the companion's place, and how the refusal names it.
struct Stranger {
  const char* what;
  std::function<void(const Places&)> put;
  const char* named;
};

TEST_F(Places, ACompanionThatIsNotARegularFileIsRefusedAndNamed) {
  const Stranger strangers[] = {
      {"a link to nowhere", [](const Places& t) { fs::create_symlink(t.nothing_, kCompanion); },
       "./f.cfg.lock is a symbolic link, not a file the HSM made"},
      {"a link to a file elsewhere", [](const Places& t) { fs::create_symlink(t.foreign_, kCompanion); },
       "./f.cfg.lock is a symbolic link, not a file the HSM made"},
      {"a FIFO", [](const Places&) { ASSERT_EQ(mkfifo(kCompanion, 0600), 0); },
       "./f.cfg.lock is a FIFO, not a file the HSM made"},
      {"a folder", [](const Places&) { fs::create_directory(kCompanion); },
       "./f.cfg.lock is a folder, not a file the HSM made"},
  };
  for (const Stranger& s : strangers) {
    for (const LockingCall& c : kLockingCalls) {
      SCOPED_TRACE(std::string(s.what) + ", " + c.name);
      fs::remove_all(kCompanion);
      write_file(kFile, kOld);
      s.put(*this);
      const fs::file_type stood = fs::symlink_status(kCompanion).type();
      const zt::GuardedRun r = zt::run_guarded([&](int fd) { return report(fd, c.call()); });
      ASSERT_FALSE(r.hung) << "still waiting after the watchdog's seconds";
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.text, s.named);
      EXPECT_EQ(read_file(kFile), kOld);
      EXPECT_EQ(fs::symlink_status(kCompanion).type(), stood);
      expect_nothing_elsewhere_touched();
    }
  }
}

// A file read may be an operator's link, to a regular file; a FIFO, or a
// link to a device or a FIFO, is refused at once, named, and read no
// further.
TEST_F(Places, AFileReadMustLeadToARegularFile) {
  const char* kFifo = "./a-fifo";
  ASSERT_EQ(mkfifo(kFifo, 0600), 0);
  struct Row {
    const char* what;
    std::function<void()> put;
    const char* named;  // null: read as the file it leads to
  };
  const Row rows[] = {
      {"a FIFO", [] { ASSERT_EQ(mkfifo(kFile, 0600), 0); }, "./f.cfg is a FIFO, not a regular file"},
      {"a link to /dev/zero", [] { fs::create_symlink("/dev/zero", kFile); },
       "./f.cfg is a symbolic link to a character device, not to a regular file"},
      {"a link to a FIFO", [&] { fs::create_symlink(kFifo, kFile); },
       "./f.cfg is a symbolic link to a FIFO, not to a regular file"},
      {"a link to a file elsewhere", [&] { fs::create_symlink(foreign_, kFile); }, nullptr},
  };
  const LockingCall reads[] = {
      kLockingCalls[0], kLockingCalls[1],
      {"read under the writer's lock", [] {
         oxlu::WriteLock lock;
         char buf[64];
         size_t len = 0;
         return lock.acquire(kFile) == OXLU_OK && lock.read(buf, sizeof buf, &len) == OXLU_OK &&
                std::string(buf, len) == kForeignBytes;
       }},
  };
  for (const Row& row : rows) {
    for (const LockingCall& c : reads) {
      SCOPED_TRACE(std::string(row.what) + ", " + c.name);
      fs::remove(kFile);
      row.put();
      const zt::GuardedRun r = zt::run_guarded([&](int fd) { return report(fd, c.call()); });
      ASSERT_FALSE(r.hung) << "still reading after the watchdog's seconds";
      EXPECT_EQ(r.text, row.named != nullptr ? row.named : "ok");
      expect_nothing_elsewhere_touched();
    }
  }
}

// A replacement renames its file over a link (never writing what the link
// names), but a FIFO or a folder in the file's place is not the system's
// to replace: refused, named, left.
TEST_F(Places, AReplacementTakesNoFifosPlace) {
  ASSERT_EQ(mkfifo(kFile, 0600), 0);
  zt::GuardedRun r = zt::run_guarded([](int fd) {
    return report(fd, oxlu_write_file_atomic(kFile, "new\n", 4, OXLU_PERM_PUBLIC) == OXLU_OK);
  });
  ASSERT_FALSE(r.hung);
  EXPECT_EQ(r.text, "./f.cfg is a FIFO, not a file the HSM made");
  EXPECT_EQ(fs::symlink_status(kFile).type(), fs::file_type::fifo);

  ASSERT_TRUE(fs::remove(kFile));
  fs::create_symlink(foreign_, kFile);
  r = zt::run_guarded([](int fd) {
    return report(fd, oxlu_write_file_atomic(kFile, "new\n", 4, OXLU_PERM_PUBLIC) == OXLU_OK);
  });
  ASSERT_FALSE(r.hung);
  EXPECT_EQ(r.text, "ok");
  EXPECT_EQ(fs::symlink_status(kFile).type(), fs::file_type::regular);
  EXPECT_EQ(read_file(kFile), "new\n");
  expect_nothing_elsewhere_touched();
}

// Root working in a folder of another user: every file, replacement,
// companion and folder it makes is that user's, with the modes of today,
// and that user goes on using them; a link the user put in a file's place
// is replaced by a file of the link's owner. A companion with another name
// (a hard link to a file elsewhere) is not narrowed.
TEST_F(Places, WhatRootMakesInAnotherUsersFolderIsThatUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes files for another user";
  ASSERT_EQ(chmod(".", 0755), 0);
  ASSERT_EQ(chown(".", kOtherUser, kOtherUser), 0);
  const mode_t mask = umask(0);
  umask(mask);

  ASSERT_EQ(oxlu_write_file_atomic("./secret.cfg", "pin\n", 4, OXLU_PERM_SECRET), OXLU_OK);
  FILE* f = fopen_safe("./public.cfg", "w");
  ASSERT_NE(f, nullptr);
  std::fputs("text\n", f);
  ASSERT_EQ(fclose_safe(f), 0);
  ASSERT_EQ(cross_mkdir("./folder"), 0);
  ASSERT_EQ(cross_mkdir("./folder2/"), 0);
  {
    oxlu::WriteLock lock;  // the companion of a file not yet there
    ASSERT_EQ(lock.acquire("./later.cfg"), OXLU_OK);
  }
  write_file("./theirs.cfg", "theirs\n");
  ASSERT_EQ(chown("./theirs.cfg", kOtherUser, kOtherUser), 0);
  ASSERT_EQ(chmod("./theirs.cfg", 0640), 0);
  ASSERT_EQ(oxlu_write_file_atomic("./theirs.cfg", "again\n", 6, OXLU_PERM_PUBLIC), OXLU_OK);
  fs::create_symlink(foreign_, "./linked.cfg");
  ASSERT_EQ(lchown("./linked.cfg", kOtherUser, kOtherUser), 0);
  ASSERT_EQ(oxlu_write_file_atomic("./linked.cfg", "mine\n", 5, OXLU_PERM_SECRET), OXLU_OK);

  struct Want {
    const char* path;
    unsigned mode;
  };
  const Want wants[] = {
      {"./secret.cfg", 0600},          {"./secret.cfg.lock", 0600},  {"./public.cfg", 0666 & ~mask},
      {"./public.cfg.lock", 0600},     {"./folder", 0777 & ~mask},   {"./folder2", 0777 & ~mask},
      {"./later.cfg.lock", 0600},      {"./theirs.cfg", 0640},       {"./theirs.cfg.lock", 0600},
      {"./linked.cfg", 0600},          {"./linked.cfg.lock", 0600},
  };
  for (const Want& w : wants) {
    struct stat st {};
    ASSERT_EQ(lstat(w.path, &st), 0) << w.path;
    EXPECT_EQ(st.st_uid, kOtherUser) << w.path;
    EXPECT_EQ(st.st_gid, kOtherUser) << w.path;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
  }
  expect_nothing_elsewhere_touched();

  // The user goes on: reads and replaces what root wrote.
  const zt::GuardedRun r = zt::run_guarded([](int fd) {
    if (!zt::drop_to_other_user()) return zt::kCannotBecomeOtherUser;
    char buf[64];
    size_t len = 0;
    const bool ok = oxlu_read_file("./secret.cfg", buf, sizeof buf, &len) == OXLU_OK &&
                    oxlu_write_file_atomic("./secret.cfg", "pin2\n", 5, OXLU_PERM_SECRET) == OXLU_OK &&
                    oxlu_write_file_atomic("./later.cfg", "x\n", 2, OXLU_PERM_SECRET) == OXLU_OK &&
                    oxlu_write_file_atomic("./folder/inside.cfg", "x\n", 2, OXLU_PERM_SECRET) == OXLU_OK;
    return report(fd, ok);
  });
  if (r.status == zt::kCannotBecomeOtherUser) GTEST_SKIP() << "cannot drop to user " << kOtherUser << " here";
  ASSERT_FALSE(r.hung);
  EXPECT_EQ(r.text, "ok");

  // A companion that is a hard link to a file elsewhere: locked, not narrowed.
  ASSERT_EQ(link(foreign_.c_str(), "./hard.cfg.lock"), 0);
  {
    oxlu::WriteLock lock;
    ASSERT_EQ(lock.acquire("./hard.cfg"), OXLU_OK);
  }
  expect_nothing_elsewhere_touched();
}

// A folder sync after the rename that fails with an I/O error fails the
// write and names it; the answers that mean the file system cannot sync a
// folder do not.
int g_sync_errno = 0;
int failing_sync(int /*fd*/) {
  errno = g_sync_errno;
  return -1;
}

TEST_F(Places, AFolderSyncThatFailsFailsTheWrite) {
  struct Row {
    int err;
    bool fails;
  };
  const Row rows[] = {{EIO, true}, {ENOSPC, true}, {EINVAL, false}, {EROFS, false}, {EOPNOTSUPP, false}};
  oxlu::testing::set_folder_sync_function(failing_sync);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::strerror(row.err));
    g_sync_errno = row.err;
    oxlu_clear_file_error();
    EXPECT_EQ(oxlu_write_file_atomic(kFile, "new\n", 4, OXLU_PERM_SECRET), row.fails ? OXLU_E_IO : OXLU_OK);
    {
      oxlu::WriteLock lock;
      ASSERT_EQ(lock.acquire(kFile), OXLU_OK);
      ASSERT_EQ(lock.prepare("two\n", 4, OXLU_PERM_SECRET), OXLU_OK);
      EXPECT_EQ(lock.install(), row.fails ? OXLU_E_IO : OXLU_OK);
    }
    char text[256];
    const size_t n = oxlu_file_error(text, sizeof text);
    EXPECT_EQ(std::string(text, n),
              row.fails ? std::string("cannot sync the folder of ./f.cfg: ") + std::strerror(row.err) : "");
    FILE* f = fopen_safe(kFile, "w");
    ASSERT_NE(f, nullptr);
    std::fputs("three\n", f);
    EXPECT_EQ(fclose_safe(f), row.fails ? -1 : 0);
  }
  oxlu::testing::set_folder_sync_function(nullptr);
}

}  // namespace
