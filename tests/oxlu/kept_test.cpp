// Descriptors kept between calls (oxlu/kept.h). A kept number that the host
// closed and gave to a file, pipe or folder of its own is forgotten, never
// used or closed; a child's copy is closed as the child begins (fork()) or
// at its first call (_Fork(), a raw fork system call), and the child never
// closes the number again once it is its own; no more than the share of the
// limit is kept; and an open that fails for want of descriptors lets go of
// what is kept and tries once more. Anything that changes the process's
// limit or fills its table runs in a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "oxlu/held_locks.h"
#include "oxlu/kept.h"
#include "support/guarded_child.h"
#include "support/workdir.h"

namespace {

// A file opened as the module opens what it keeps: read-only, with what it
// names.
int open_named(const std::string& name, struct stat* st) {
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fstat(fd, st) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// `kept` made to keep a copy of the file `name` (made with `bytes`).
bool keep(oxlu::KeptFd& kept, const std::string& name, const std::string& bytes = "kept") {
  zt::write_file(name, bytes);
  struct stat st {};
  const int fd = open_named(name, &st);
  if (fd < 0) return false;
  const bool ok = kept.keep_copy_of(fd, st);
  close(fd);
  return ok;
}

bool names(int fd, const struct stat& st) {
  struct stat now {};
  return fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

class Kept : public zt::WorkDirTest {};

// ---- A number the host closed and reused -----------------------------------------

struct Reuse {
  const char* name;
  // Opens something of the host's at `at`; false when it cannot.
  std::function<bool(int at)> open;
};
void PrintTo(const Reuse& r, std::ostream* os) { *os << r.name; }

bool put_at(int fd, int at) {
  if (fd < 0) return false;
  if (fd == at) return true;
  const bool ok = dup2(fd, at) == at;
  close(fd);
  return ok;
}

class KeptNumberReused : public Kept, public ::testing::WithParamInterface<Reuse> {};

TEST_P(KeptNumberReused, IsForgottenNotClosed) {
  oxlu::KeptFd kept;
  ASSERT_TRUE(keep(kept, "kept"));
  const int at = kept.number();
  ASSERT_EQ(kept.fd(), at);
  ASSERT_EQ(close(at), 0);  // behind its back
  ASSERT_TRUE(GetParam().open(at));
  struct stat host {};
  ASSERT_EQ(fstat(at, &host), 0);

  EXPECT_EQ(kept.fd(), -1) << "the host's descriptor taken for the file kept";
  EXPECT_FALSE(kept.kept());
  kept.release();
  EXPECT_TRUE(names(at, host)) << "the host's descriptor closed";
  close(at);
}

TEST_P(KeptNumberReused, IsNeitherUsedNorClosedWhenReleased) {
  oxlu::KeptFd kept;
  ASSERT_TRUE(keep(kept, "kept"));
  const int at = kept.number();
  ASSERT_EQ(close(at), 0);
  ASSERT_TRUE(GetParam().open(at));
  struct stat host {};
  ASSERT_EQ(fstat(at, &host), 0);
  {
    oxlu::KeptFd moved(std::move(kept));  // released as it goes
  }
  EXPECT_TRUE(names(at, host)) << "the host's descriptor closed";
  close(at);
}

INSTANTIATE_TEST_SUITE_P(
    Reuses, KeptNumberReused,
    ::testing::Values(Reuse{"another_file",
                            [](int at) {
                              zt::write_file("host's", "the host's");
                              return put_at(open("host's", O_RDWR | O_CLOEXEC), at);
                            }},
                      Reuse{"a_copy_of_the_file_kept_renamed_over_it",
                            [](int at) {
                              zt::rename_copy_over("kept", "kept");  // the same name and bytes, another file
                              return put_at(open("kept", O_RDONLY | O_CLOEXEC), at);
                            }},
                      Reuse{"a_pipe",
                            [](int at) {
                              int p[2];
                              if (pipe(p) != 0) return false;
                              close(p[1]);
                              return put_at(p[0], at);
                            }},
                      Reuse{"a_folder", [](int at) { return put_at(open(".", O_RDONLY | O_DIRECTORY), at); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Closed and found so: forgotten for good, even should the host open the
// very file kept at that number again later.
TEST_F(Kept, NumberClosedIsForgottenForGood) {
  oxlu::KeptFd kept;
  ASSERT_TRUE(keep(kept, "kept"));
  const int at = kept.number();
  ASSERT_EQ(close(at), 0);
  EXPECT_EQ(kept.fd(), -1);
  EXPECT_FALSE(kept.kept());
  ASSERT_TRUE(put_at(open("kept", O_RDONLY | O_CLOEXEC), at));
  EXPECT_EQ(kept.fd(), -1);
  kept.release();
  EXPECT_GE(fcntl(at, F_GETFD), 0) << "the host's descriptor closed";
  close(at);
}

// ---- A child's copy ----------------------------------------------------------------

pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }

struct Maker {
  const char* name;
  pid_t (*make)();
  bool handlers;  // runs the C library's fork handlers
};
void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }

class KeptInAChildProcess : public Kept, public ::testing::WithParamInterface<Maker> {};

// The child's exit codes.
enum ChildCode : int { kNoneOfIt = 0, kCopyOpen = 2, kUsed, kOwnClosed, kCannotOpen };

TEST_P(KeptInAChildProcess, IsClosedAndTheNumberLeftToTheChild) {
  oxlu::KeptFd kept;
  ASSERT_TRUE(keep(kept, "kept"));
  const int at = kept.number();
  const pid_t pid = GetParam().make();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!GetParam().handlers) oxlu::close_inherited_locks();  // what its first call into the module does
    if (fcntl(at, F_GETFD) >= 0) _exit(kCopyOpen);
    // The number is the child's own now: the record it copied neither
    // closes nor uses it.
    zt::write_file("child's", "the child's");
    const int own = open("child's", O_RDONLY | O_CLOEXEC);
    if (own < 0 || (own != at && dup2(own, at) != at)) _exit(kCannotOpen);
    struct stat st {};
    if (fstat(at, &st) != 0) _exit(kCannotOpen);
    if (kept.fd() != -1) _exit(kUsed);
    kept.release();
    _exit(names(at, st) ? kNoneOfIt : kOwnClosed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), kCopyOpen) << "the child holds a copy of what its parent keeps";
  EXPECT_NE(WEXITSTATUS(status), kUsed) << "the child used its parent's kept descriptor";
  EXPECT_NE(WEXITSTATUS(status), kOwnClosed) << "the child's own descriptor closed";
  EXPECT_EQ(WEXITSTATUS(status), kNoneOfIt);
  EXPECT_EQ(kept.fd(), at) << "the parent's kept descriptor went";
}

INSTANTIATE_TEST_SUITE_P(Makers, KeptInAChildProcess,
                         ::testing::Values(Maker{"fork", fork, true}, Maker{"glibc_Fork", _Fork, false},
                                           Maker{"raw_fork_syscall", raw_fork, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The share -----------------------------------------------------------------------

// Lowers the soft limit of this process to `limit`.
bool lower_limit(rlim_t limit) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  rl.rlim_cur = limit;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

struct Share {
  rlim_t limit;
  size_t share;
};
void PrintTo(const Share& s, std::ostream* os) { *os << s.limit; }

class KeptShare : public Kept, public ::testing::WithParamInterface<Share> {};

// In a child (a fork keeps none of its parent's): exactly the share is
// kept; past it, the descriptor stays the caller's; one let go of, or
// forgotten, makes room for another.
TEST_P(KeptShare, ProcessKeepsNoMoreThanItsShareOfTheLimit) {
  const Share c = GetParam();
  const zt::GuardedRun run = zt::run_guarded_text([&]() -> std::string {
    if (!lower_limit(c.limit)) return "setrlimit failed";
    if (oxlu::kept_share() != c.share) return "share " + std::to_string(oxlu::kept_share());
    std::vector<oxlu::KeptFd> kept(c.share + 1);
    for (size_t i = 0; i < c.share; ++i) {
      if (!keep(kept[i], "f" + std::to_string(i))) return "not kept within the share: " + std::to_string(i);
    }
    struct stat st {};
    zt::write_file("past", "past");
    const int past = open_named("past", &st);
    if (past < 0) return "cannot open";
    if (kept[c.share].keep_copy_of(past, st)) return "kept past the share";
    // adopt: the descriptor stays the caller's when refused.
    struct stat listed {};
    const int own = oxlu::open_held_lock(&listed, [&](struct stat* s) { return open_named("past", s); });
    if (own < 0) return "cannot open";
    if (kept[c.share].adopt(own, listed)) return "adopted past the share";
    if (fcntl(own, F_GETFD) < 0) return "a descriptor refused was closed";
    oxlu::close_held_lock(own);
    kept[0].release();
    if (!kept[c.share].keep_copy_of(past, st)) return "no room after one let go";
    // A number the host closed is forgotten, and its room given back.
    if (close(kept[1].number()) != 0 || kept[1].fd() != -1) return "not forgotten";
    if (!kept[0].keep_copy_of(past, st)) return "no room after one forgotten";
    close(past);
    return "";
  });
  ASSERT_FALSE(run.hung);
  EXPECT_EQ(run.text, "");
  EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, KeptShare,
                         ::testing::Values(Share{24, 3}, Share{64, 8}, Share{400, 50}, Share{808, 100},
                                           Share{4096, 100}),
                         [](const auto& info) { return "limit_" + std::to_string(info.param.limit); });

// A child of a process that keeps descriptors under a higher limit lowers
// its own before its first keep: it keeps no more than its own limit's
// share (the parent's share once stayed the child's, until the child's
// count of keeps, copied from the parent's, next came to a look). Two
// children, the parent keeping eight more in between: whatever the count
// the parent had reached, one of them would have kept by the parent's share.
TEST_F(Kept, ChildProcessKeepsByItsOwnLimitNotItsParents) {
  constexpr rlim_t kChildLimit = 24;
  constexpr size_t kChildShare = 3;
  oxlu::KeptFd parents[3];
  ASSERT_TRUE(keep(parents[0], "parent0"));
  ASSERT_TRUE(keep(parents[1], "parent1"));
  ASSERT_GT(oxlu::kept_share(), kChildShare);
  for (int child = 0; child < 2; ++child) {
    SCOPED_TRACE(child);
    const zt::GuardedRun run = zt::run_guarded_text([&]() -> std::string {
      if (!lower_limit(kChildLimit)) return "setrlimit failed";
      std::vector<oxlu::KeptFd> kept(kChildShare + 1);
      for (size_t i = 0; i < kChildShare; ++i) {
        if (!keep(kept[i], "child" + std::to_string(i))) return "not kept within the share: " + std::to_string(i);
      }
      return keep(kept[kChildShare], "past") ? "kept past the child's share" : "";
    });
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.text, "");
    EXPECT_EQ(run.status, 0);
    for (int i = 0; child == 0 && i < 8; ++i) {
      ASSERT_TRUE(keep(parents[2], "parent2"));
      parents[2].release();
    }
  }
}

// ---- An open out of descriptors ---------------------------------------------------

// What the let-go below lets go of, and how it was called.
oxlu::KeptFd g_kept;
int g_all_calls = 0;
int g_moved_calls = 0;
void let_go(bool all) noexcept {
  ++(all ? g_all_calls : g_moved_calls);
  if (all) g_kept.release();
}

struct OutOfRoom {
  const char* name;
  bool keeps;           // one descriptor kept
  bool fill;            // the table filled to the limit before the open
  const char* file;     // what is opened
  int opens;            // the opens tried
  bool opened;
  int err;              // errno when not opened
  int let_go_calls;
};
void PrintTo(const OutOfRoom& o, std::ostream* os) { *os << o.name; }

class OpenWithRoom : public Kept, public ::testing::WithParamInterface<OutOfRoom> {};

// In a child whose table is filled with dup() to its limit, or not.
TEST_P(OpenWithRoom, InAProcessOutOfDescriptorsLetsGoOfWhatIsKeptAndTriesOnceMore) {
  const OutOfRoom c = GetParam();
  zt::write_file("wanted", "wanted");
  const zt::GuardedRun run = zt::run_guarded_text([&]() -> std::string {
    if (!lower_limit(64) || !oxlu::on_let_go(let_go)) return "no set-up";
    if (c.keeps && !keep(g_kept, "kept")) return "nothing kept";
    if (c.fill) {
      while (dup(0) >= 0) {
      }
      if (errno != EMFILE) return "the table not filled";
    }
    int opens = 0;
    errno = 0;
    const int fd = oxlu::open_with_room([&] {
      ++opens;
      return open(c.file, O_RDONLY | O_CLOEXEC);
    });
    const int err = errno;
    std::string out;
    if (opens != c.opens) out += " opens " + std::to_string(opens) + ";";
    if ((fd >= 0) != c.opened) out += fd >= 0 ? " opened;" : " not opened;";
    if (fd < 0 && err != c.err) out += " errno " + std::to_string(err) + ";";
    if (g_all_calls != c.let_go_calls) out += " let go of all " + std::to_string(g_all_calls) + " times;";
    if (g_moved_calls != 0) out += " let go of what moved;";
    if (g_kept.kept() != (c.keeps && c.let_go_calls == 0)) out += " kept after it;";
    return out;
  });
  ASSERT_FALSE(run.hung);
  EXPECT_EQ(run.text, "");
  EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenWithRoom,
    ::testing::Values(OutOfRoom{"one_kept_is_let_go_of", true, true, "wanted", 2, true, 0, 1},
                      OutOfRoom{"nothing_kept_fails_after_a_second_try", false, true, "wanted", 2, false, EMFILE, 1},
                      OutOfRoom{"a_missing_file_is_tried_once", true, false, "missing", 1, false, ENOENT, 0},
                      OutOfRoom{"room_left_is_tried_once", true, false, "wanted", 1, true, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
