// What makes a change last: the folder synced after each rename and removal
// (in that order), a folder sync that fails named, and the change taken back
// and reported as a failure where it can be (else done), and a new object
// file that never writes over one already in its place. A sync that failed
// with EIO used to pass for a done write.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "swhsm/store/store_fixture.h"
#include "swhsm/testing.h"

namespace stt {
namespace {

std::string base(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// The store's renames, removals and folder syncs that took place, in order
// ("rename objlist.cfg", "unlink 3.obj", "sync Tkn01"), while it lives.
class CallLog {
 public:
  CallLog() {
    log().clear();
    swhsm::testing::set_store_calls(&kCalls);
  }
  ~CallLog() { swhsm::testing::set_store_calls(nullptr); }
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;
  const std::vector<std::string>& calls() const { return log(); }

 private:
  static std::vector<std::string>& log() {
    static std::vector<std::string> calls;
    return calls;
  }
  static int rename_logged(const char* from, const char* to) {
    const int rc = ::rename(from, to);
    if (rc == 0) log().push_back("rename " + base(to));
    return rc;
  }
  static int unlink_logged(const char* path) {
    const int rc = ::unlink(path);
    if (rc == 0) log().push_back("unlink " + base(path));
    return rc;
  }
  static int sync_logged(int fd, const char* dir) {
    const int rc = ::fsync(fd);
    if (rc == 0) log().push_back("sync " + base(dir));
    return rc;
  }
  static constexpr swhsm::testing::StoreCalls kCalls{rename_logged, unlink_logged, sync_logged, nullptr};
};

// Folder syncs fail with `err` while it lives.
class FolderSyncFails {
 public:
  explicit FolderSyncFails(int err) {
    error() = err;
    swhsm::testing::set_store_calls(&kCalls);
  }
  ~FolderSyncFails() { swhsm::testing::set_store_calls(nullptr); }
  FolderSyncFails(const FolderSyncFails&) = delete;
  FolderSyncFails& operator=(const FolderSyncFails&) = delete;

 private:
  static int& error() {
    static int e = 0;
    return e;
  }
  static int sync_fails(int, const char*) {
    errno = error();
    return -1;
  }
  static constexpr swhsm::testing::StoreCalls kCalls{nullptr, nullptr, sync_fails, nullptr};
};

using StoreDurability = StoreWithTwo;

// The list's rename reaches the disk before the creation or deletion is
// done, and a deleted object's file is gone for good before its record is
// cleared.
TEST_F(StoreDurability, CreateAndDestroySyncTheFolderAfterEachRenameAndRemoval) {
  CallLog log;
  uint32_t i = 0;
  ASSERT_EQ(create("third", "c", &i), STO_OK);
  ASSERT_EQ(Sto_DeleteObject(&in_, i), STO_OK);
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"rename objlist.cfg", "sync Tkn01",  // the creation
                                                    "rename objlist.cfg", "sync Tkn01", "unlink 3.obj",
                                                    "sync Tkn01"}));  // the deletion
}

// A folder sync that fails for want of support is no failure; any other
// answer, an I/O error above all, is named, and what the change answers is
// what the token holds once the disk is well again: a create or a delete,
// whose list found can be put back, is taken back and fails; an update,
// whose old object is gone once the new one is renamed over it, and a list
// saved whole stand and are done.
TEST_F(StoreDurability, FolderSyncFailureAnswersWhatTheTokenHolds) {
  const std::string folder = "./Store/HSM0000000000042/Tkn01";
  uint32_t objects_before = 0;  // as the change found them
  // Each on an object of its own, made before the disk fails.
  const struct {
    const char* name;
    std::function<uint32_t(uint32_t spare)> change;
    std::function<bool(uint32_t spare)> done;  // whether the token holds the change
    bool stands;
  } changes[] = {
      {"create",
       [&](uint32_t) {
         uint32_t i = 0;
         return create("third", "c", &i);
       },
       [&](uint32_t) { return load().ObjNum > objects_before; }, false},
      {"update in place", [&](uint32_t spare) { return update(spare, "SPARE", "s"); },
       [&](uint32_t spare) { return object(spare) == "SPARE"; }, true},
      {"recorded update", [&](uint32_t spare) { return update(spare, "spare, changed", "s"); },
       [&](uint32_t spare) { return object(spare) == "spare, changed"; }, true},
      {"delete", [&](uint32_t spare) { return Sto_DeleteObject(&in_, spare); },
       [&](uint32_t spare) { return object(spare).empty(); }, false},
      {"save the list",
       [&](uint32_t spare) {
         STO_SEOBJ_LIST l = load();
         for (auto& e : l.seobj_array) {
           if (e.ObjIndex == spare) e.ObjLabel[0] = 'S';
         }
         return Sto_SaveObjectList(&in_, &l);
       },
       [&](uint32_t spare) {
         const STO_SEOBJ_LIST l = load();
         for (const auto& e : l.seobj_array) {
           if (e.ObjIndex == spare) return e.ObjLabel[0] == 'S';
         }
         return false;
       },
       true},
  };
  const struct {
    int err;
    bool fails;
  } answers[] = {{EIO, true}, {ENOSPC, true}, {EINVAL, false}, {EROFS, false}, {ENOTSUP, false}};
  for (const auto& c : changes) {
    for (const auto& a : answers) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::strerror(a.err));
      uint32_t spare = 0;
      ASSERT_EQ(create("spare", "s", &spare), STO_OK);
      objects_before = load().ObjNum;
      oxlu_clear_file_error();
      uint32_t rv;
      {
        FolderSyncFails fails(a.err);
        rv = c.change(spare);
      }
      if (a.fails) {
        EXPECT_EQ(rv, c.stands ? STO_OK : STO_ERR_FAILED);
        EXPECT_EQ(file_error(), "cannot sync " + folder + ": " + std::strerror(a.err));
      } else {
        EXPECT_EQ(rv, STO_OK) << file_error();
      }
      // As a fresh process finds it.
      ASSERT_EQ(restart(), 0u);
      if (c.done) {
        EXPECT_EQ(c.done(spare), rv == STO_OK);
      }
      EXPECT_EQ(object(1), "first");
      uint32_t i = 0;
      EXPECT_EQ(create("next", "n", &i), STO_OK) << file_error();
      EXPECT_EQ(Sto_DeleteObject(&in_, i), STO_OK) << file_error();
    }
  }
}

const char* g_in_the_way = nullptr;
void put_a_file_in_the_way(const char* step) {
  if (std::strcmp(step, "create recorded") == 0) zt::write_file(g_in_the_way, "the operator's");
}

// A file that turns up where the new object goes (after the look for
// existing files, before the write) is never written over: the creation
// fails, naming it, and leaves it and the list as they were.
TEST_F(StoreDurability, NewObjectFileNeverWritesOverAFileInItsPlace) {
  const std::string third = dir() + "3.obj";
  g_in_the_way = third.c_str();
  swhsm::testing::set_step_hook(put_a_file_in_the_way);
  uint32_t i = 0;
  EXPECT_EQ(create("third", "c", &i), STO_ERR_FAILED);
  swhsm::testing::set_step_hook(nullptr);
  EXPECT_EQ(file_error(), "cannot write " + third + ": " + std::strerror(EEXIST));
  EXPECT_EQ(zt::read_file(third), "the operator's");
  ASSERT_EQ(restart(), 0u);
  EXPECT_EQ(load().ObjNum, 2u);
  // Numbering goes on above it.
  ASSERT_EQ(create("third", "c", &i), STO_OK);
  EXPECT_EQ(i, 4u);
  EXPECT_EQ(zt::read_file(third), "the operator's");
}

// Folder syncs: the first fails with EIO, the others are made.
class FirstSyncFails {
 public:
  FirstSyncFails() {
    syncs() = 0;
    swhsm::testing::set_store_calls(&kCalls);
  }
  ~FirstSyncFails() { swhsm::testing::set_store_calls(nullptr); }
  FirstSyncFails(const FirstSyncFails&) = delete;
  FirstSyncFails& operator=(const FirstSyncFails&) = delete;

 private:
  static int& syncs() {
    static int n = 0;
    return n;
  }
  static int sync_first_fails(int fd, const char*) {
    if (++syncs() == 1) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
  static constexpr swhsm::testing::StoreCalls kCalls{nullptr, nullptr, sync_first_fails, nullptr};
};

void put_a_file_in_the_new_objects_place(const char* step) {
  if (std::strcmp(step, "object list saved") != 0) return;
  const std::string tmp = std::string(g_in_the_way) + ".operator";
  zt::write_file(tmp.c_str(), "the operator's");
  std::filesystem::rename(tmp, g_in_the_way);
}

// A creation taken back because its folder would not sync removes only the
// file it wrote: an operator's file renamed into its object's place
// meanwhile stays, and so does the list as the creation found it.
TEST_F(StoreDurability, ACreationTakenBackLeavesAnOperatorsFileInItsObjectsPlace) {
  const std::string third = dir() + "3.obj";
  g_in_the_way = third.c_str();
  uint32_t i = 0;
  {
    FirstSyncFails fails;
    swhsm::testing::set_step_hook(put_a_file_in_the_new_objects_place);
    EXPECT_EQ(create("third", "c", &i), STO_ERR_FAILED);
    swhsm::testing::set_step_hook(nullptr);
  }
  EXPECT_EQ(zt::read_file(third), "the operator's");
  ASSERT_EQ(restart(), 0u);
  EXPECT_EQ(load().ObjNum, 2u);
  EXPECT_EQ(zt::read_file(third), "the operator's");
  EXPECT_EQ(object(1), "first");
}

}  // namespace
}  // namespace stt
