// A token the list no longer names is gone, for its sessions and for new
// ones, whatever its folder still holds. Another process deletes a token
// whose folder is a link (the deletion leaves the file behind it): the held
// sessions, logged in with the keys kept or not, are refused at their next
// use, and no session opens on it. The open asks the list each time, and
// keeps its answer only while the list's file is the one it read: an edit
// of the list by hand, in place (of the same size, within the tick of the
// file system's clock that stamped the list) or renamed over it, is seen at
// the next open, whether the list was written just before or long ago, and
// on a file system whose change times are whole seconds.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "swhsm/device/keycache_fixture.h"
#include "swhsm/store/places.h"

namespace swt {
namespace {

namespace fs = std::filesystem;

using Listed = KeyCache;

uint32_t try_open(ZEB_DEVICE_HANDLE hsm, const std::string& id) {
  uint8_t tid[16] = {};
  std::memcpy(tid, id.data(), id.size());
  ZEB_DEVICE_HANDLE h = 0;
  const uint32_t rc = SWD_OpenTokenSession(hsm, tid, &h);
  if (rc == 0) {
    EXPECT_EQ(SWD_CloseTokenSession(h), 0u);
  }
  return rc;
}

// Waits until the list's change time lies further in the past than any
// file system's clock tick (two seconds): from then on an edit shows in it.
void let_the_list_settle() {
  struct stat st{};
  ASSERT_EQ(::stat("SwHsm/TknUser.list", &st), 0);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec > st.st_ctim.tv_sec + 2) return;
    ::usleep(100 * 1000);
  }
}

TEST_F(Listed, ATokenDeletedBehindALinkedFolderServesNoSession) {
  const ZEB_DEVICE_HANDLE idle = open_token(id_);
  (void)mac_key();  // the logged-in session keeps the keys
  fs::create_directory("keep");
  fs::rename("SwHsm/" + id_, "keep/" + id_);
  fs::create_directory_symlink(fs::absolute("keep/" + id_), "SwHsm/" + id_);
  ASSERT_EQ(try_open(hsm_, id_), 0u) << "served through the link";

  const pid_t pid = fork();
  if (pid == 0) {
    ZEB_DEVICE_HANDLE a = 0;
    if (SWD_OpenHsmSession(hsm_, &a) != 0 || SWD_LoginHsmByPin(a, u8(kAdminPin), std::strlen(kAdminPin)) != 0) _exit(1);
    uint8_t tid[16] = {};
    std::memcpy(tid, id_.data(), id_.size());
    _exit(SWD_DeleteToken(a, tid) == SWD_ERR_FILES_LEFT ? 0 : 1);
  }
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ASSERT_TRUE(fs::exists("keep/" + id_ + "/TknUser.cfg"));

  expect_refused();
  EXPECT_EQ(SWD_CheckTokenSession(s_), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWD_CheckTokenSession(idle), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(try_open(hsm_, id_), SWD_ERR_TKN_LIST);
}

TEST_F(Listed, AnOpenSeesEveryEditOfTheListByHand) {
  const std::string other = create_token();
  ASSERT_EQ(try_open(hsm_, id_), 0u);
  const std::string list = zt::read_file("SwHsm/TknUser.list");
  // The entry of id_ names another ID of the same length: the list's size
  // stays as it was.
  const std::string renamed = std::regex_replace(list, std::regex("TknID=" + id_ + "\n"), "TknID=Tkn77\n");
  ASSERT_NE(renamed, list);
  ASSERT_EQ(renamed.size(), list.size());
  const std::string dropped = std::regex_replace(list, std::regex("TknID=" + id_ + "\n[^\n]*\n[^\n]*\n"), "");
  ASSERT_NE(dropped, list);
  const struct {
    const char* name;
    std::function<void(const std::string&)> put;
    const std::string& without;
  } cases[] = {
      {"entry renamed in place, same size", [](const std::string& t) { zt::write_file("SwHsm/TknUser.list", t); },
       renamed},
      {"entry removed in place", [](const std::string& t) { zt::write_file("SwHsm/TknUser.list", t); }, dropped},
      {"entry removed, renamed over the list",
       [](const std::string& t) {
         zt::write_file("SwHsm/TknUser.list.new", t);
         fs::rename("SwHsm/TknUser.list.new", "SwHsm/TknUser.list");
       },
       dropped},
  };
  for (const bool settled : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (settled ? ", the list written long before" : ", the list just written"));
      if (settled) let_the_list_settle();
      // The answer kept (and, long after the list's write, settled).
      for (int i = 0; i < 2; ++i) ASSERT_EQ(try_open(hsm_, id_), 0u);
      c.put(c.without);
      EXPECT_EQ(try_open(hsm_, id_), SWD_ERR_TKN_LIST);
      EXPECT_EQ(try_open(hsm_, other), 0u);
      c.put(list);
      EXPECT_EQ(try_open(hsm_, id_), 0u);
    }
  }
}

// On a file system whose change times are whole seconds, an edit of the
// list in place, of the same size, within the second of the list's last
// write leaves its file, size and change time as they were: the open sees
// it all the same. The list is rewritten until an edit lands in the second
// of the write before it (a few tries).
TEST_F(Listed, AnEditInPlaceWithinTheSecondOfTheListsWriteIsSeen) {
  const std::string work = fs::current_path().string();
  (void)SWD_Finalize(hsm_);  // started anew on the file system mounted
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string report = stt::enter(stt::Place::Ext4WholeSeconds, work);
    if (report.empty()) {
      fs::create_directory("./SwHsm");
      zt::write_file("./SwHsm/HsmAdmin.cfg", zt::admin_cfg_text({kHsmSn, kAdminPin}));
      if (SWD_Initialize(u8(kHsmSn), &hsm_) != 0) report = "the device did not start";
    }
    if (report.empty()) {
      const std::string id = create_token();
      const std::string list = zt::read_file("SwHsm/TknUser.list");
      const std::string edited = std::regex_replace(list, std::regex("TknID=" + id + "\n"), "TknID=Tkn77\n");
      const auto ctime_now = [] {
        struct stat st{};
        return ::stat("SwHsm/TknUser.list", &st) == 0 ? st.st_ctim.tv_sec : -1;
      };
      int within = 0;
      for (int round = 0; report.empty() && within == 0 && round < 10; ++round) {
        zt::write_file("SwHsm/TknUser.list", list);  // in place: the same file, a new change time
        const time_t written = ctime_now();
        if (try_open(hsm_, id) != 0) report = "the listed token did not open";
        zt::write_file("SwHsm/TknUser.list", edited);
        if (ctime_now() != written) continue;  // the second turned: another round
        ++within;
        if (try_open(hsm_, id) != SWD_ERR_TKN_LIST) report = "a token the list no longer names opened";
      }
      if (report.empty() && within == 0) report = "no edit landed within its list's second";
      zt::write_file("SwHsm/TknUser.list", list);
      if (report.empty() && try_open(hsm_, id) != 0) report = "the token listed again did not open";
      (void)SWD_Finalize(hsm_);
    }
    if (::chdir(work.c_str()) != 0) report += "\ncannot leave the mount";
    const bool written =
        report.empty() || write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    _exit(written ? 0 : 1);
  }
  close(out[1]);
  const std::string report = stt::read_to_end(out[0]);
  close(out[0]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_EQ(SWD_Initialize(u8(kHsmSn), &hsm_), 0u);
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
}  // namespace swt
