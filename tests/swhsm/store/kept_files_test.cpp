// Reads of one object between changes, through the files a process keeps
// open in the token's folder with no lock taken: whatever another process
// or an operator did since the last read is read at the next one, a record
// a killed writer left is settled before it, and a child never reads
// through its parent's descriptors. Each case reads the object twice first,
// so that it is read through what the process keeps.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"
#include "zeb/swhsm_services.h"

namespace stt {
namespace {

namespace fs = std::filesystem;

const char* g_kill_at = nullptr;
void kill_hook(const char* step) {
  if (std::strcmp(step, g_kill_at) == 0) _exit(42);
}

// The descriptors this process has open (less the one that lists them).
std::set<int> open_descriptors() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) out.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  return out;
}

// The files of the store this process holds open that are no longer in
// its folders (removed, or replaced by a rename).
std::vector<std::string> removed_files_held() {
  std::vector<std::string> out;
  for (int fd : open_descriptors()) {
    std::error_code ec;
    const std::string target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (!ec && target.find("/Store/") != std::string::npos && target.find(" (deleted)") != std::string::npos) {
      out.push_back(target);
    }
  }
  return out;
}

class KeptFiles : public StoreWithTwo {
 protected:
  void SetUp() override {
    StoreWithTwo::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(object(1), "first");
    ASSERT_EQ(object(1), "first");
  }
};

// Changes by another process: an update that leaves the object's list entry
// as it is (one rename, no new stamp), one that changes it (recorded), a
// deletion, and an object created meanwhile.
TEST_F(KeptFiles, AnotherProcesssChangeIsReadAtTheNextRead) {
  const struct {
    const char* name;
    std::function<uint32_t(uint32_t index)> change;
    const char* now;  // the object afterwards ("": gone)
  } cases[] = {
      {"update in place", [&](uint32_t index) { return update(index, "THIRD", "c"); }, "THIRD"},
      {"recorded update", [&](uint32_t index) { return update(index, "third, longer", "c2"); }, "third, longer"},
      {"delete", [&](uint32_t index) { return Sto_DeleteObject(&in_, index); }, ""},
      {"create", [&](uint32_t) {
         uint32_t i = 0;
         return create("fourth", "d", &i);
       },
       "third"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t index = 0;
    ASSERT_EQ(create("third", "c", &index), STO_OK);
    ASSERT_EQ(object(index), "third");
    ASSERT_EQ(object(index), "third");
    EXPECT_EQ(in_child([&] { return c.change(index) == STO_OK ? 0 : 1; }), 0);
    EXPECT_EQ(object(index), c.now);
    EXPECT_EQ(object(1), "first");
    // What was replaced or removed is let go of, not held.
    EXPECT_EQ(removed_files_held(), std::vector<std::string>{});
  }
}

// Changes by hand: a copy written over the file in place, of the same
// size, its modification time given back; a copy renamed over it, with and
// without a link to the old file kept elsewhere; the file moved to another
// name; the file cut short; the file removed.
TEST_F(KeptFiles, HandChangeIsReadAtTheNextRead) {
  const std::string file = dir() + "1.obj";
  const struct {
    const char* name;
    std::function<void()> change;
    const char* now;
  } cases[] = {
      {"copy written over it in place, times kept", [&] { zt::write_in_place_keeping_mtime(file, "FIRST"); }, "FIRST"},
      {"copy renamed over it", [&] { zt::rename_copy_over(file, "first, restored"); }, "first, restored"},
      {"linked elsewhere, a copy renamed over it",
       [&] {
         fs::remove(file + ".bak");
         fs::create_hard_link(file, file + ".bak");
         zt::rename_copy_over(file, "first, restored");
       },
       "first, restored"},
      {"moved to another name", [&] { fs::rename(file, file + ".moved"); }, ""},
      {"cut short", [&] { fs::resize_file(file, 3); }, "fir"},
      {"removed", [&] { fs::remove(file); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::rename_copy_over(file, "first");
    ASSERT_EQ(object(1), "first");
    ASSERT_EQ(object(1), "first");
    c.change();
    EXPECT_EQ(object(1), c.now);
  }
}

// A writer killed mid-change leaves its record in the lock: the next read
// settles it first, forward (an update whose list was saved: the object is
// written from the record) or back (a create whose list was not: its file
// goes), as a read under the lock always did.
TEST_F(KeptFiles, RecordOfAKilledWriterIsSettledBeforeTheNextRead) {
  g_kill_at = "object list saved";
  EXPECT_EQ(in_child([&] {
              swhsm::testing::set_step_hook(kill_hook);
              (void)update(1, "first, committed", "a2");
              return 0;
            }),
            42);
  EXPECT_EQ(zt::read_file(dir() + "1.obj"), "first");  // not yet renamed into place
  EXPECT_EQ(object(1), "first, committed");
  g_kill_at = "object written";
  EXPECT_EQ(in_child([&] {
              swhsm::testing::set_step_hook(kill_hook);
              uint32_t i = 0;
              (void)create("third", "c", &i);
              return 0;
            }),
            42);
  ASSERT_TRUE(fs::exists(dir() + "3.obj"));
  EXPECT_EQ(object(1), "first, committed");
  EXPECT_FALSE(fs::exists(dir() + "3.obj"));  // the create taken back
}

// The lock file replaced (a copy renamed over it, as a writer does with a
// lock an earlier version made open to all): what is written into the new
// one is seen, not the old one's bytes still held.
TEST_F(KeptFiles, LockReplacedIsReadAgain) {
  zt::rename_copy_over(dir() + "objlist.lock", zt::read_file(dir() + "objlist.lock"));
  ASSERT_EQ(::chmod((dir() + "objlist.lock").c_str(), 0600), 0);
  g_kill_at = "object list saved";
  EXPECT_EQ(in_child([&] {
              swhsm::testing::set_step_hook(kill_hook);
              (void)update(1, "first, committed", "a2");
              return 0;
            }),
            42);
  EXPECT_EQ(object(1), "first, committed");
  EXPECT_EQ(removed_files_held(), std::vector<std::string>{});
}

// A child keeps none of its parent's kept files (a destroyed object's would
// hold its disk space for the child's whole life): its copies are closed as
// it begins. The numbers then given to files of its own (as a daemon does)
// stay open, and the child reads the object through files of its own.
TEST_F(KeptFiles, ChildNeverUsesItsParentsKeptFiles) {
  ASSERT_EQ(restart(), 0u);
  const std::set<int> cleared = open_descriptors();
  ASSERT_EQ(object(1), "first");
  ASSERT_EQ(object(1), "first");
  std::vector<int> kept;
  for (int fd : open_descriptors()) {
    if (cleared.count(fd) == 0) kept.push_back(fd);
  }
  ASSERT_EQ(kept.size(), 3u) << "the folder, the lock and the object";
  zt::write_file("decoy", "DECOY-BYTES-0123456789");
  EXPECT_EQ(in_child([&] {
              for (int fd : kept) {
                if (::fcntl(fd, F_GETFD) != -1) return 9;  // inherited, still open
              }
              for (int fd : kept) {
                const int own = ::open("decoy", O_RDONLY);
                if (own < 0 || ::dup2(own, fd) != fd) return 10;
                if (own != fd) ::close(own);
              }
              Sto_ForgetParentState();
              if (object(1) != "first") return 11;
              for (int fd : kept) {
                char c = 0;
                if (::pread(fd, &c, 1, 0) != 1 || c != 'D') return 12;  // still its own
              }
              return 0;
            }),
            0);
}

// Threads reading while another thread replaces the object again and again:
// each read is one whole version, never a mix or a failure.
TEST_F(KeptFiles, ThreadsReadingBesideChangesSeeWholeVersions) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string got = object(1);
        if (got != "AAAAAAAA" && got != "BBBBBBBB" && got != "first") bad.fetch_add(1);
      }
    });
  }
  for (int n = 0; n < 200; ++n) EXPECT_EQ(update(1, n % 2 == 0 ? "AAAAAAAA" : "BBBBBBBB", "a"), STO_OK);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(object(1), "BBBBBBBB");
}

}  // namespace
}  // namespace stt
