// Root's work in an HSM folder that belongs to another user (uid 65534, the
// service account of the README's set-up): whatever the tool and the
// module make or put in place there (files, replacements, folders, lock
// companions, the module's log) belongs to the owner of the file it
// replaces, or of the folder it goes into, with the modes of today; the
// owner then uses all of it. The module's log is never written through a
// link, nor waited on as a FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "module_child.h"
#include "support/as_other_user.h"
#include "support/guarded_child.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

TEST_F(VelmTool, RootsWorkInAnotherUsersHsmStaysTheOwnersWhoUsesAllOfIt) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes files for another user";
  ASSERT_TRUE(give_tree_to_other_user());
  // Root on the fresh HSM: its login configuration, two tokens, a PIN of each.
  ASSERT_FALSE(fs::exists("HSM.cfg"));
  ToolRun r = run_tool({"list", "hsm"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string first = create_token();
  const std::string second = create_token();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_EQ((r = run_tool({"change", "token_nu", "pin", first, kUserPin, "user-pin-9999"})).status, 0) << r.err;
  ASSERT_EQ((r = run_tool({"change", "token_su", "pin", second, kSuPin, "super-pin-9999"})).status, 0) << r.err;

  // Everything is the owner's, with today's modes.
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser) << e.path();
    EXPECT_EQ(st.st_gid, kOtherUser) << e.path();
  }
  const mode_t mask = umask(0);
  umask(mask);
  const std::pair<std::string, unsigned> modes[] = {
      {"HSM.cfg", 0600},
      {"SwHsm/TknUser.list", 0666 & ~mask},
      {"SwHsm/TknUser.stamp", 0600},
      {"SwHsm/" + first, 0777 & ~mask},
      {"SwHsm/" + first + "/TknUser.cfg", 0600},
      {"SwHsm/" + second + "/TknUser.cfg", 0600},
      {std::string("Store/") + kSn + "/" + second, 0777 & ~mask},
  };
  for (const auto& [path, mode] : modes) EXPECT_EQ(file_mode(path), mode) << path;

  // The owner lists both tokens and logs in to each, through the tool...
  r = run_tool({"list", "token"}, static_cast<int>(kOtherUser));
  if (r.status == 126 || r.status == 127) GTEST_SKIP() << "the tool cannot run as another user here";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(first), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(second), std::string::npos) << r.out;
  r = run_tool({"list", "hsm"}, static_cast<int>(kOtherUser));
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_tool({"change", "token_nu", "pin", first, "user-pin-9999", "user-pin-9999"}, static_cast<int>(kOtherUser));
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_tool({"change", "token_su", "pin", second, "super-pin-9999", "super-pin-9999"}, static_cast<int>(kOtherUser));
  EXPECT_EQ(r.status, 0) << r.err;
  // ... and through the module.
  const GuardedRun m = run_guarded([&](int fd) {
    if (!drop_to_other_user()) return kCannotBecomeOtherUser;
    return with_module(fd, [&](CK_FUNCTION_LIST* p11) { return log_in_everywhere(p11, {"user-pin-9999", kUserPin}); });
  });
  ASSERT_FALSE(m.hung);
  EXPECT_EQ(m.status, 0) << m.text;
}

std::string todays_log() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return std::string("ZEBP11-") + date + ".log";
}

// Root's application with logging on, in the owner's folder.
int logging_start_up(int fd) {
  return with_module(fd, [](CK_FUNCTION_LIST* p11) {
    if (!set_module_log_level(0)) return 125;
    return start_and_list(p11);
  });
}

// The log file: made for the folder's owner; a link (to nowhere or to a file
// elsewhere), a FIFO or a hard link in its place is never written, and named.
TEST_F(VelmTool, TheModulesLogIsTheOwnersAndNeverWrittenThroughALink) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes files for another user";
  create_token();
  ASSERT_TRUE(give_tree_to_other_user());
  const std::string log = todays_log();
  GuardedRun r = run_guarded(logging_start_up);
  ASSERT_FALSE(r.hung);
  ASSERT_EQ(r.status, 0) << r.text;
  struct stat st {};
  ASSERT_EQ(lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kOtherUser);
  ASSERT_TRUE(fs::remove(log));

  char tmpl[] = "/tmp/zeb-elsewhere-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path elsewhere = tmpl;
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> gone(&elsewhere, [](const fs::path* p) {
    std::error_code ec;
    fs::remove_all(*p, ec);
  });
  const fs::path foreign = elsewhere / "foreign", nothing = elsewhere / "nothing";
  write_file(foreign, "root's own file\n");
  ASSERT_EQ(chmod(foreign.c_str(), 0644), 0);
  struct Row {
    const char* what;
    std::function<int()> put;  // as the owner, but for the hard link
    bool as_owner;
    const char* named;
  };
  const Row rows[] = {
      {"a link to nowhere", [&] { return symlink(nothing.c_str(), log.c_str()); }, true, "is a symbolic link"},
      {"a link to a file elsewhere", [&] { return symlink(foreign.c_str(), log.c_str()); }, true,
       "is a symbolic link"},
      {"a FIFO", [&] { return mkfifo(log.c_str(), 0600); }, true, "is a FIFO"},
      {"a hard link to a file elsewhere", [&] { return link(foreign.c_str(), log.c_str()); }, false,
       "is a file with another name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const GuardedRun put = run_guarded([&](int) {
      if (row.as_owner && !drop_to_other_user()) return kCannotBecomeOtherUser;
      return row.put() == 0 ? 0 : 1;
    });
    if (put.status == zt::kCannotBecomeOtherUser) GTEST_SKIP() << "cannot drop to user " << kOtherUser << " here";
    ASSERT_EQ(put.status, 0);
    const fs::file_type stood = fs::symlink_status(log).type();
    r = run_guarded(logging_start_up);
    ASSERT_FALSE(r.hung) << "still running after the watchdog's seconds";
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_NE(r.text.find(log + " " + row.named), std::string::npos) << r.text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(nothing)));
    EXPECT_EQ(read_file(foreign), "root's own file\n");
    EXPECT_EQ(file_mode(foreign), 0644u);
    EXPECT_EQ(fs::symlink_status(log).type(), stood);
    fs::remove(log);
  }
}

}  // namespace
}  // namespace zt
