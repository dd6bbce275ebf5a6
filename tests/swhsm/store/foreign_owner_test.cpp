// A token's store in a folder another user owns, with root working in it
// (an administrator's tool or client in a service account's HSM). What the
// owner puts where the store's own files stand is refused at once, named,
// and nothing it points to is touched: a link at the lock used to make root
// create the file it named (or write the stamp and a change record into
// it), or make a root-owned file elsewhere 0600; a FIFO there was renamed
// over. What root writes belongs to the owner, who used to find the objects
// and folders root made owned by root, 0600, and could neither read nor
// delete them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/as_other_user.h"
#include "support/guarded_child.h"
#include "swhsm/store/store_fixture.h"

namespace stt {
namespace {

namespace fs = std::filesystem;

class StoreOfAnotherUser : public StoreWithTwo {
 protected:
  void SetUp() override {
    StoreWithTwo::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root; run as root to try it";
    ASSERT_TRUE(zt::give_tree_to_other_user());
    if (zt::as_other_user([] { return 0; }) != 0) GTEST_SKIP() << "cannot become user " << zt::kOtherUser << " here";
  }
  // Outside the HSM: beside the working directory.
  std::string outside(const char* name) const { return dir_->path() + "." + name; }
  std::string lock() const { return dir() + "objlist.lock"; }
  // A call's result and the line it named ("" when none), the line then
  // forgotten.
  std::string said_line(const char* call, uint32_t rv) {
    const std::string line = std::string(call) + " " + std::to_string(rv) + ": " + file_error() + "\n";
    oxlu_clear_file_error();
    return line;
  }
  // Root's store calls on the token, each as said_line() says it: what a
  // login, an object write, a read, a change and a deletion meet.
  std::string every_call() {
    std::string out;
    const auto said = [&](const char* call, uint32_t rv) { out += said_line(call, rv); };
    (void)restart();
    oxlu_clear_file_error();
    STO_SEOBJ_LIST l{};
    said("load", Sto_LoadObjectList(&in_, &l));
    uint32_t i = 0;
    said("create", create("third", "c", &i));
    std::vector<uint8_t> buf(64);
    uint32_t len = static_cast<uint32_t>(buf.size());
    said("read", Sto_GetObject(&in_, 1, buf.data(), &len));
    said("update", update(1, "changed", "a2"));
    said("delete", Sto_DeleteObject(&in_, 2));
    said("save", Sto_SaveObjectList(&in_, &l));
    said("make store", Sto_CreateTokenStorage(&in_));
    return out;
  }
  // The same, as every_call() says it, each refused with `why`: a read
  // too, which a refused lock stops as much as any change (it used to say
  // that the object was not there).
  static std::string every_call_refused(const std::string& why) {
    std::string out;
    for (const char* call : {"load", "create", "read", "update", "delete", "save", "make store"}) {
      out += std::string(call) + " " + std::to_string(STO_ERR_FAILED) + ": " + why + "\n";
    }
    return out;
  }
};

struct Seen {
  bool exists = false;
  std::string bytes;
  unsigned mode = 0;
  uid_t uid = 0;
  bool operator==(const Seen&) const = default;
  friend void PrintTo(const Seen& s, std::ostream* os) {
    if (!s.exists) {
      *os << "nothing";
      return;
    }
    *os << "mode " << std::oct << s.mode << std::dec << ", user " << s.uid << ", bytes \"" << s.bytes << "\"";
  }
};
Seen look(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode) ? zt::read_file(path) : "", static_cast<unsigned>(st.st_mode), st.st_uid};
}

// The owner puts a link or a FIFO where the store lock stands; root's calls
// then are each refused at once, the lock named, and neither what stands
// there nor anything it points to changes.
TEST_F(StoreOfAnotherUser, LockReplacedByALinkOrAFifoIsRefusedAndNothingItNamesIsTouched) {
  const std::string absent = outside("absent");
  const std::string foreign = outside("foreign");
  const std::string link_named = lock() + " is not a regular file: a symbolic link stands there";
  const auto as_owner = [&](const std::function<int()>& put) {
    return zt::as_other_user([&] { return ::unlink(lock().c_str()) == 0 ? put() : 1; });
  };
  const auto link_to = [&](const std::string& target) {
    return [&, target] { return ::symlink(target.c_str(), lock().c_str()); };
  };
  const struct {
    const char* name;
    const char* foreign_bytes;  // a root-owned 0644 file outside, when not null
    std::function<int()> put;   // as the folder's owner
    std::string why;
  } cases[] = {
      {"a link to a path that does not exist", nullptr, link_to(absent), link_named},
      {"a link to an empty root-owned file", "", link_to(foreign), link_named},
      {"a link to a root-owned file of 8 bytes", "12345678", link_to(foreign), link_named},
      {"a link to a root-owned file of text", "root's own settings\n", link_to(foreign), link_named},
      {"a FIFO", nullptr, [&] { return ::mkfifo(lock().c_str(), 0600); },
       lock() + " is not a regular file: a FIFO stands there"},
      {"a FIFO open to all", nullptr, [&] { return ::mkfifo(lock().c_str(), 0666) == 0 ? ::chmod(lock().c_str(), 0666) : 1; },
       lock() + " is not a regular file: a FIFO stands there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign_bytes != nullptr) {
      zt::write_file(foreign, c.foreign_bytes);
      ASSERT_EQ(chmod(foreign.c_str(), 0644), 0);
    }
    const std::string held = zt::read_file(lock());
    ASSERT_EQ(as_owner(c.put), 0);
    const Seen at_lock = look(lock()), at_foreign = look(foreign);
    const auto before = snapshot();
    const zt::GuardedRun run = zt::run_guarded_text([&] { return every_call(); });
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.text, every_call_refused(c.why));
    EXPECT_FALSE(look(absent).exists);
    EXPECT_EQ(look(foreign), at_foreign);
    EXPECT_EQ(look(lock()), at_lock);
    EXPECT_EQ(snapshot(), before);
    // Put back, the token is served again.
    fs::remove(lock());
    fs::remove(foreign);
    zt::write_file(lock(), held);
    ASSERT_EQ(lchown(lock().c_str(), zt::kOtherUser, zt::kOtherUser), 0);
    ASSERT_EQ(chmod(lock().c_str(), 0600), 0);
    EXPECT_EQ(restart(), 0u);
    EXPECT_EQ(object(2), "second");
  }
}

// A hard link to a root-owned file outside the HSM where the lock stands
// (the owner can make one where the system does not protect hard links):
// root's file, yet not the store's; refused, named, untouched.
TEST_F(StoreOfAnotherUser, LockThatIsAHardLinkOfRootsFileIsRefused) {
  const std::string foreign = outside("foreign");
  zt::write_file(foreign, "12345678");
  ASSERT_EQ(chmod(foreign.c_str(), 0644), 0);
  ASSERT_EQ(unlink(lock().c_str()), 0);
  ASSERT_EQ(link(foreign.c_str(), lock().c_str()), 0);
  const Seen at_foreign = look(foreign);
  const zt::GuardedRun run = zt::run_guarded_text([&] { return every_call(); });
  fs::remove(foreign);
  EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.text,
            every_call_refused(lock() + " is refused: it has 2 names (hard links), where a file of the store has one"));
  EXPECT_EQ(look(lock()), at_foreign);
}

// Files the store only reads, replaced by the owner with a FIFO or a link
// to a device: refused at once, named, and left as they are.
TEST_F(StoreOfAnotherUser, FilesTheStoreReadsAreRefusedUnlessRegularFiles) {
  const std::string list = dir() + "objlist.cfg";
  const std::string object1 = dir() + "1.obj";
  const struct {
    const char* name;
    std::string path;
    bool fifo;  // else a link to /dev/zero
    std::string named;    // by a read, which follows a link
    std::string written;  // by a write, which replaces the link itself
  } cases[] = {
      {"the list, a FIFO", list, true, list + " is not a regular file: a FIFO stands there",
       list + " is not a regular file: a FIFO stands there"},
      {"the list, a link to /dev/zero", list, false,
       list + " is not a regular file: a link to a character device stands there",
       list + " is not a regular file: a link to a character device stands there"},
      {"an object, a FIFO", object1, true, object1 + " is not a regular file: a FIFO stands there",
       object1 + " is not a regular file: a FIFO stands there"},
      {"an object, a link to /dev/zero", object1, false,
       object1 + " is not a regular file: a link to a character device stands there",
       object1 + " is not a regular file: a symbolic link stands there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string held = zt::read_file(c.path);
    ASSERT_EQ(zt::as_other_user([&] {
                if (::unlink(c.path.c_str()) != 0) return 1;
                return c.fifo ? ::mkfifo(c.path.c_str(), 0600) : ::symlink("/dev/zero", c.path.c_str());
              }),
              0);
    const Seen there = look(c.path);
    const zt::GuardedRun run = zt::run_guarded_text([&] {
      std::string out;
      const auto said = [&](const char* call, uint32_t rv) { out += said_line(call, rv); };
      (void)restart();
      oxlu_clear_file_error();
      STO_SEOBJ_LIST l{};
      said("load", Sto_LoadObjectList(&in_, &l));
      std::vector<uint8_t> buf(64);
      uint32_t len = static_cast<uint32_t>(buf.size());
      said("read", Sto_GetObject(&in_, 1, buf.data(), &len));
      said("size", Sto_GetObjectSize(&in_, 1, &len));
      said("update", update(1, "FIRST", "a"));
      return out;
    });
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 0);
    const std::string failed = std::to_string(STO_ERR_FAILED) + ": " + c.named + "\n";
    const std::string not_written = "update " + std::to_string(STO_ERR_FAILED) + ": " + c.written + "\n";
    if (c.path == list) {
      // A single object reads without the list; a change loads it first.
      EXPECT_EQ(run.text, "load " + failed + "read 0: \nsize 0: \nupdate " + failed);
    } else {
      EXPECT_EQ(run.text, "load 0: \nread " + std::to_string(STO_ERR_NOT_FOUND) + ": " + c.named + "\nsize " + failed +
                              not_written);
    }
    EXPECT_EQ(look(c.path), there);
    fs::remove(c.path);
    zt::write_file(c.path, held);
    ASSERT_EQ(lchown(c.path.c_str(), zt::kOtherUser, zt::kOtherUser), 0);
  }
}

// What stands at each of the store's files replaced by a node that opening
// can act on (a FIFO, a device, a link to one): every call is refused, and
// the node is never opened, not even to be refused (an open is what a
// watchdog, a tape or a serial line acts on). The lock used to be opened
// first and refused afterwards.
TEST_F(StoreOfAnotherUser, NodesAtTheStoresFilesAreNeverOpened) {
  const std::string device = outside("device");
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // as /dev/null
  const struct {
    const char* name;
    std::string path;
    bool link;  // a link to the device, else a node in its place
    mode_t node;
  } cases[] = {
      {"the lock, a FIFO", lock(), false, S_IFIFO},
      {"the lock, a device", lock(), false, S_IFCHR},
      {"the list, a device", dir() + "objlist.cfg", false, S_IFCHR},
      {"the list, a link to a device", dir() + "objlist.cfg", true, 0},
      {"an object, a device", dir() + "1.obj", false, S_IFCHR},
      {"an object, a link to a device", dir() + "1.obj", true, 0},
      {"an earlier version's record, a link to a device", dir() + "update.pending", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool had = fs::exists(c.path);
    const std::string held = had ? zt::read_file(c.path) : "";
    if (had) {
      ASSERT_EQ(unlink(c.path.c_str()), 0);
    }
    if (c.link) {
      ASSERT_EQ(symlink(device.c_str(), c.path.c_str()), 0);
    } else {
      ASSERT_EQ(mknod(c.path.c_str(), c.node | 0666, c.node == S_IFCHR ? makedev(1, 3) : 0), 0);
    }
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, c.link ? device.c_str() : c.path.c_str(), IN_OPEN), 0);
    const zt::GuardedRun run = zt::run_guarded_text([&] { return every_call(); });
    EXPECT_FALSE(run.hung);
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "opened";
    close(watch);
    ASSERT_EQ(unlink(c.path.c_str()), 0);
    if (had) {
      zt::write_file(c.path, held);
      ASSERT_EQ(lchown(c.path.c_str(), zt::kOtherUser, zt::kOtherUser), 0);
      ASSERT_EQ(chmod(c.path.c_str(), 0600), 0);
    }
  }
  fs::remove(device);
}

// Files and folders under `root` that do not belong to the other user.
std::vector<std::string> not_the_owners(const std::string& root = "./Store") {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0 || st.st_uid != zt::kOtherUser || st.st_gid != zt::kOtherUser) {
      out.push_back(e.path().string() + " (user " + std::to_string(st.st_uid) + ")");
    }
  }
  return out;
}

// Root writes in the owner's store: new tokens' stores in a known and in a
// new HSM folder, objects and pairs created, updated in place and through a
// record, deleted, the list saved; and uses the lock root made there before
// (as earlier versions left it). Every file and folder is then the owner's,
// with the modes of today, and the owner reads and deletes every object.
TEST_F(StoreOfAnotherUser, WhatRootWritesBelongsToTheOwner) {
  ASSERT_EQ(lchown(lock().c_str(), 0, 0), 0);  // root's, from an earlier version
  const PERSISTENCY_INPUT second = input("HSM0000000000042", "Tkn02");
  const PERSISTENCY_INPUT other_hsm = input("HSM0000000000043", "Tkn01");
  const auto make_with_objects = [&](PERSISTENCY_INPUT in) {
    make_store(in);
    STO_SEOBJ e = entry("x", "lab", 1, 0, 3);
    uint32_t i = 0;
    ASSERT_EQ(Sto_CreateObject(&in, &i, reinterpret_cast<uint8_t*>(const_cast<char*>("abc")), 3, &e), STO_OK)
        << file_error();
  };
  make_with_objects(second);
  make_with_objects(other_hsm);
  uint32_t i = 0, j = 0;
  ASSERT_EQ(create("third", "c", &i), STO_OK) << file_error();
  STO_SEOBJ pub = entry("pub"), priv = entry("priv");
  ASSERT_EQ(Sto_CreateObjectPair(&in_, reinterpret_cast<uint8_t*>(const_cast<char*>("public")), 6, &pub,
                                 reinterpret_cast<uint8_t*>(const_cast<char*>("private")), 7, &priv, &i, &j),
            STO_OK)
      << file_error();
  ASSERT_EQ(update(1, "FIRST", "a"), STO_OK) << file_error();  // the same entry: in place
  ASSERT_EQ(update(2, "second, changed", "b"), STO_OK) << file_error();  // a new entry: recorded
  ASSERT_EQ(Sto_DeleteObject(&in_, 3), STO_OK) << file_error();
  STO_SEOBJ_LIST l = load();
  ASSERT_EQ(Sto_SaveObjectList(&in_, &l), STO_OK) << file_error();

  EXPECT_EQ(not_the_owners(), std::vector<std::string>{});
  EXPECT_EQ(zt::file_mode(lock()), 0600u);
  EXPECT_EQ(zt::file_mode(dir() + "1.obj"), 0600u);
  EXPECT_EQ(zt::file_mode(dir() + "4.obj"), 0600u);

  // The owner reads and deletes every object of every token.
  const int owner = zt::as_other_user([&] {
    int token = 0;
    for (PERSISTENCY_INPUT in : {in_, second, other_hsm}) {
      (void)restart();
      STO_SEOBJ_LIST list{};
      if (Sto_LoadObjectList(&in, &list) != STO_OK || list.ObjNum == 0) return 10 + token;
      for (const STO_SEOBJ& e : list.seobj_array) {
        if (e.ObjIndex == 0) continue;
        std::vector<uint8_t> buf(64);
        uint32_t len = static_cast<uint32_t>(buf.size());
        if (Sto_GetObject(&in, e.ObjIndex, buf.data(), &len) != STO_OK) return 20 + token;
        if (Sto_DeleteObject(&in, e.ObjIndex) != STO_OK) return 30 + token;
      }
      ++token;
    }
    return 0;
  });
  EXPECT_EQ(owner, 0) << "10+n: a list, 20+n: a read, 30+n: a deletion of the n-th token failed";
}

}  // namespace
}  // namespace stt
