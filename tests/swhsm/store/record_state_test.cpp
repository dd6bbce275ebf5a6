// A change record settles only the state its own change left: the list it
// found (back) or the list it wrote (forward). Put back from a backup,
// copied from another token, or left beside an older or newer list, it is
// named and left, every file stays as it is, no object of the token
// changes, and reads go on. A change reported as failed is undone, never
// finished later. Records of earlier versions settle only where the list
// proves their state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support/full_disk.h"
#include "support/hex.h"
#include "swhsm/store/records.h"
#include "swhsm/store/store_fixture.h"
#include "swhsm/testing.h"

namespace stt {
namespace {

const char* g_kill_at = nullptr;
void kill_hook(const char* step) {
  if (std::strcmp(step, g_kill_at) == 0) _exit(42);
}

using Files = std::map<std::string, std::string>;

// Every file of a folder (lock files included) with its bytes.
Files folder_files(const std::string& dir) {
  Files out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = zt::read_file(e.path().string());
  }
  return out;
}

// The same, short enough to print: each file's size and SHA-256.
std::map<std::string, std::string> digests(const Files& files) {
  std::map<std::string, std::string> out;
  for (const auto& [name, bytes] : files) out[name] = std::to_string(bytes.size()) + " " + zt::hex(reinterpret_cast<const uint8_t*>(sha256(bytes).data()), 32);
  return out;
}

// The folder as `files` had it, and nothing else.
void put_back(const std::string& dir, const Files& files) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
  for (const auto& [name, bytes] : files) zt::write_file(dir + name, bytes);
}

class StoreRecords : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    uint32_t i = 0;
    ASSERT_EQ(create("first", "a", &i), STO_OK);
    one_ = zt::read_file(dir() + "objlist.cfg");
    ASSERT_EQ(create("second", "b", &i), STO_OK);
  }
  // Runs `change` in a child killed at `step`.
  void kill_at(const char* step, const std::function<uint32_t()>& change) {
    g_kill_at = step;
    ASSERT_EQ(in_child([&] {
                swhsm::testing::set_step_hook(kill_hook);
                return static_cast<int>(change());
              }),
              42);
  }
  uint32_t create_third() {
    uint32_t i = 0;
    return create("third", "c", &i);
  }
  // The record stays, named with `why`; every change is refused; every
  // file stays as it is; the listed objects read.
  void expect_left(const std::string& why) {
    const Files before = folder_files(dir());
    ASSERT_EQ(restart(), 0u);
    oxlu_clear_file_error();
    const STO_SEOBJ_LIST l = load();
    for (const STO_SEOBJ& e : l.seobj_array) {
      const std::string name = std::to_string(e.ObjIndex) + ".obj";
      if (e.ObjIndex != 0 && before.count(name) != 0) {
        EXPECT_EQ(object(e.ObjIndex), before.at(name)) << name;
      }
    }
    uint32_t i = 0;
    EXPECT_EQ(create("fourth", "d", &i), STO_ERR_FAILED);
    EXPECT_EQ(file_error().rfind(why, 0), 0u) << file_error();
    EXPECT_EQ(update(1, "changed", "a2"), STO_ERR_FAILED);
    EXPECT_EQ(Sto_DeleteObject(&in_, 1), STO_ERR_FAILED);
    EXPECT_EQ(digests(folder_files(dir())), digests(before));
  }
  std::string lock() const { return dir() + "objlist.lock"; }
  std::string one_;  // the list with the first object alone
};

const std::string kSlot = "./Store/HSM0000000000042/Tkn01/objlist.lock holds the record of a change ";
const std::string kNoState = kSlot + "that does not match objlist.cfg: the list is neither the one that change found "
                                     "nor the one it wrote";

// Records left by kills, then lists and records put back or copied: left,
// named, nothing removed or written.
TEST_F(StoreRecords, RecordsAgainstListsOfOtherStatesAreLeft) {
  const Files two = folder_files(dir());  // objects 1 and 2
  const struct {
    const char* name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"a committed create beside an older list put back",
       [&] {
         kill_at("object list saved", [&] { return create_third(); });
         zt::write_file(dir() + "objlist.cfg", one_);  // before object 2
       },
       kNoState},
      {"a create not committed beside a list of a later change put back",
       [&] {
         kill_at("object written", [&] { return create_third(); });
         const Files killed = folder_files(dir());
         put_back(dir(), two);
         ASSERT_EQ(Sto_DeleteObject(&in_, 1), STO_OK);  // a later change
         const std::string later = zt::read_file(dir() + "objlist.cfg");
         put_back(dir(), killed);
         zt::write_file(dir() + "objlist.cfg", later);
       },
       kNoState},
      {"a delete not committed beside a list older than the object",
       [&] {
         uint32_t i = 0;
         ASSERT_EQ(create("third", "c", &i), STO_OK);
         const std::string older = zt::read_file(dir() + "objlist.cfg");
         ASSERT_EQ(Sto_DeleteObject(&in_, 3), STO_OK);
         ASSERT_EQ(create("fourth", "d", &i), STO_OK);
         kill_at("delete recorded", [&] { return Sto_DeleteObject(&in_, 4); });
         // A list from before object 4 and with object 3: neither state.
         zt::write_file(dir() + "objlist.cfg", older);
       },
       kNoState},
      {"a delete committed beside the list it found put back, with an object of its own edited",
       [&] {
         const std::string found = zt::read_file(dir() + "objlist.cfg");
         kill_at("object list saved", [&] { return Sto_DeleteObject(&in_, 2); });
         STO_SEOBJ_LIST l{};
         std::memcpy(&l, found.data(), sizeof l);
         l.seobj_array[0].ObjLabel[0] = 'X';
         zt::write_file(dir() + "objlist.cfg", raw(l));
       },
       kNoState},
      {"a record put back from a backup after the store moved on",
       [&] {
         kill_at("delete recorded", [&] { return Sto_DeleteObject(&in_, 2); });
         const std::string saved = zt::read_file(lock());
         ASSERT_EQ(restart(), 0u);
         ASSERT_EQ(load().ObjNum, 2u);  // settled: not committed
         ASSERT_EQ(create_third(), STO_OK);
         zt::write_file(lock(), saved);
       },
       kNoState},
      {"a record copied from another token",
       [&] {
         PERSISTENCY_INPUT other = input("HSM0000000000042", "Tkn02");
         make_store(other);
         uint32_t i = 0;
         STO_SEOBJ e = entry("x");
         uint8_t b[] = {'x'};
         ASSERT_EQ(Sto_CreateObject(&other, &i, b, 1, &e), STO_OK);
         kill_at("delete recorded", [&] { return Sto_DeleteObject(&other, 1); });
         const std::string theirs = "./Store/HSM0000000000042/Tkn02/";
         // Both lists blank but for the one object: the copy finds its state.
         zt::write_file(lock(), zt::read_file(theirs + "objlist.lock"));
       },
       kSlot + "of another token: it names another HSM or token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_back(dir(), two);
    ASSERT_EQ(restart(), 0u);
    c.make();
    ASSERT_TRUE(slot_used(lock()));
    expect_left(c.why);
  }
}

// The same records beside the list they were written for are settled: a
// record is not left for the operator only because it waited.
TEST_F(StoreRecords, RecordsBesideTheirOwnListsAreSettled) {
  const Files two = folder_files(dir());
  const struct {
    const char* step;
    std::function<uint32_t()> change;
    std::map<uint32_t, std::string> after;
  } cases[] = {
      {"object written", [&] { return create_third(); }, {{1, "first"}, {2, "second"}}},
      {"object list saved", [&] { return create_third(); },
       {{1, "first"}, {2, "second"}, {3, "third"}}},
      {"delete recorded", [&] { return Sto_DeleteObject(&in_, 2); }, {{1, "first"}, {2, "second"}}},
      {"object list saved", [&] { return Sto_DeleteObject(&in_, 2); }, {{1, "first"}}},
      {"update recorded", [&] { return update(2, "second, longer", "b2"); },
       {{1, "first"}, {2, "second"}}},
      {"object list saved", [&] { return update(2, "second, longer", "b2"); },
       {{1, "first"}, {2, "second, longer"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    put_back(dir(), two);
    ASSERT_EQ(restart(), 0u);
    kill_at(c.step, [&] { return c.change(); });
    // Waited through other openings that only read.
    ASSERT_EQ(restart(), 0u);
    std::map<uint32_t, std::string> got;
    for (const STO_SEOBJ& e : load().seobj_array) {
      if (e.ObjIndex != 0) got[e.ObjIndex] = object(e.ObjIndex);
    }
    EXPECT_EQ(got, c.after);
    EXPECT_FALSE(slot_used(lock()));
    uint32_t i = 0;
    EXPECT_EQ(create("fourth", "d", &i), STO_OK);
  }
}

// A disk that fills up at each write of a change: the change is either
// reported done, and stays done, or reported failed, and stays undone after
// the next opening; never failed and then finished.
TEST_F(StoreRecords, ChangeReportedFailedIsNeverFinishedLater) {
  const Files two = folder_files(dir());
  const struct {
    const char* name;
    std::function<uint32_t()> change;
    std::map<uint32_t, std::string> done;
  } cases[] = {
      {"create", [&] { return create_third(); }, {{1, "first"}, {2, "second"}, {3, "third"}}},
      {"update", [&] { return update(2, std::string(3000, 'u'), "b2"); },
       {{1, "first"}, {2, std::string(3000, 'u')}}},
      {"delete", [&] { return Sto_DeleteObject(&in_, 2); }, {{1, "first"}}},
  };
  const std::map<uint32_t, std::string> untouched = {{1, "first"}, {2, "second"}};
  for (const auto& c : cases) {
    for (size_t budget = 0; budget < 46000; budget += 700) {
      SCOPED_TRACE(std::string(c.name) + " with room for " + std::to_string(budget) + " bytes");
      put_back(dir(), two);
      ASSERT_EQ(restart(), 0u);
      uint32_t rv = 0;
      {
        const zt::FullDisk disk(budget);
        rv = c.change();
      }
      ASSERT_EQ(restart(), 0u);
      std::map<uint32_t, std::string> got;
      for (const STO_SEOBJ& e : load().seobj_array) {
        if (e.ObjIndex != 0) got[e.ObjIndex] = object(e.ObjIndex);
      }
      EXPECT_EQ(got, rv == STO_OK ? c.done : untouched) << "reported " << rv;
      EXPECT_FALSE(slot_used(lock()));
      EXPECT_FALSE(std::filesystem::exists(dir() + "update.pending"));
    }
  }
}

// ---- Records of earlier versions (update.pending) ------------------------------------

// Settled where the list proves their state, else left: a create's file is
// removed only beside a list whose sequence stops just below it (an older
// list put back, or one that gave the index out, leaves it), a delete's
// only beside a list that gave the index out.
TEST_F(StoreRecords, EarlierRecordsSettleOnlyWhereTheListProvesTheirState) {
  const Files two = folder_files(dir());
  const STO_SEOBJ_LIST listed = load();
  STO_SEOBJ third = entry("c", "lab", 1, 0, 5);
  third.ObjIndex = 3;
  const std::string file_record =
      "./Store/HSM0000000000042/Tkn01/update.pending does not match objlist.cfg: ";
  const struct {
    const char* name;
    std::string record;
    std::function<void()> lists;  // the list and files beside it
    bool settled;
    std::map<uint32_t, std::string> files;  // object files afterwards
  } cases[] = {
      {"a create not committed, the list it found", sealed_record(1, {{3, third, "third"}}),
       [&] { zt::write_file(dir() + "3.obj", "third"); }, true,
       {{1, "first"}, {2, "second"}}},
      {"a create not committed, other bytes in its place", sealed_record(1, {{3, third, "third"}}),
       [&] { zt::write_file(dir() + "3.obj", "not what it wrote"); }, true,
       {{1, "first"}, {2, "second"}, {3, "not what it wrote"}}},
      {"a create beside a list that gave its index out", sealed_record(1, {{3, third, "third"}}),
       [&] {
         STO_SEOBJ_LIST l = listed;
         l.ObjSeq = 4;  // 3 and 4 were given out and deleted since
         zt::write_file(dir() + "objlist.cfg", raw(l));
         zt::write_file(dir() + "3.obj", "third");
       },
       false, {{1, "first"}, {2, "second"}, {3, "third"}}},
      {"a create beside an older list put back", sealed_record(1, {{3, third, "third"}}),
       [&] {
         STO_SEOBJ_LIST l = listed;  // the list before object 2
         std::memset(&l.seobj_array[1], 0, sizeof l.seobj_array[1]);
         l.ObjNum = 1;
         l.ObjSeq = 1;
         zt::write_file(dir() + "objlist.cfg", raw(l));
         zt::write_file(dir() + "3.obj", "third");
       },
       false, {{1, "first"}, {2, "second"}, {3, "third"}}},
      {"a delete committed", sealed_record(3, {{2, listed.seobj_array[1], ""}}),
       [&] {
         STO_SEOBJ_LIST l = listed;
         std::memset(&l.seobj_array[1], 0, sizeof l.seobj_array[1]);
         l.ObjNum = 1;
         zt::write_file(dir() + "objlist.cfg", raw(l));
       },
       true, {{1, "first"}}},
      {"a delete beside a list older than its object", sealed_record(3, {{2, listed.seobj_array[1], ""}}),
       [&] {
         STO_SEOBJ_LIST l = listed;
         std::memset(&l.seobj_array[1], 0, sizeof l.seobj_array[1]);
         l.ObjNum = 1;
         l.ObjSeq = 1;
         zt::write_file(dir() + "objlist.cfg", raw(l));
       },
       false, {{1, "first"}, {2, "second"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_back(dir(), two);
    c.lists();
    zt::write_file(dir() + "update.pending", c.record);
    ASSERT_EQ(restart(), 0u);
    oxlu_clear_file_error();
    // A change that writes nothing new: refused while the record stays.
    const uint32_t rv = update(1, "first", "a");
    EXPECT_EQ(rv, c.settled ? STO_OK : STO_ERR_FAILED) << file_error();
    if (!c.settled) {
      EXPECT_EQ(file_error().rfind(file_record, 0), 0u) << file_error();
    }
    EXPECT_EQ(std::filesystem::exists(dir() + "update.pending"), !c.settled);
    std::map<uint32_t, std::string> files;
    for (const auto& [name, bytes] : folder_files(dir())) {
      uint32_t index = 0;
      if (std::sscanf(name.c_str(), "%u.obj", &index) == 1 && name == std::to_string(index) + ".obj") {
        files[index] = bytes;
      }
    }
    EXPECT_EQ(files, c.files);
  }
}

}  // namespace
}  // namespace stt
