// Damaged files of a token's store: each is refused with the file and what
// is wrong named, and nothing writes over it, rebuilds it or removes it. A
// zero-filled or random list used to be read as an empty list or as 512
// entries; a record that did not hold together was dropped or applied.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "swhsm/store/records.h"
#include "swhsm/store/store_fixture.h"
#include "swhsm/testing.h"

namespace stt {
namespace {

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The list file as a record, to damage one field.
std::string with_list(const std::string& file, const std::function<void(STO_SEOBJ_LIST&)>& edit) {
  auto l = std::make_unique<STO_SEOBJ_LIST>();
  std::memcpy(l.get(), file.data(), sizeof *l);
  edit(*l);
  return std::string(reinterpret_cast<const char*>(l.get()), sizeof *l);
}

class StoreDamage : public StoreWithTwo {
 protected:
  // Every change of the token refused with `why` named; the store's files
  // as they were; each object still read.
  void expect_changes_refused(const std::string& why) {
    const auto before = snapshot();
    const std::string first = object(1), second = object(2);
    uint32_t i = 0;
    EXPECT_EQ(create("third", "c", &i), STO_ERR_FAILED);
    EXPECT_EQ(file_error(), why);
    EXPECT_EQ(update(1, "changed", "a"), STO_ERR_FAILED);
    EXPECT_EQ(Sto_DeleteObject(&in_, 2), STO_ERR_FAILED);
    EXPECT_EQ(file_error(), why);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(object(1), first);
    EXPECT_EQ(object(2), second);
  }
};

TEST_F(StoreDamage, DamagedListsAreRefusedNamedAndLeftAsTheyAre) {
  const std::string good = zt::read_file(dir() + "objlist.cfg");
  const std::string path = "./Store/HSM0000000000042/Tkn01/objlist.cfg";
  const struct {
    const char* name;
    std::string file;
    std::string why;  // after the path
  } cases[] = {
      {"emptied", "", " is damaged: 0 bytes, an object list has 40968"},
      {"cut short", good.substr(0, 1000), " is damaged: 1000 bytes, an object list has 40968"},
      {"cut by a byte", good.substr(0, 40967), " is damaged: 40967 bytes, an object list has 40968"},
      {"a byte more", good + "\n", " is damaged: 40969 bytes, an object list has 40968"},
      {"zero-filled", std::string(40968, '\0'),
       " is damaged: it is blank, yet its folder holds object files (1.obj, 2.obj)"},
      {"count off", with_list(good, [](STO_SEOBJ_LIST& l) { l.ObjNum = 3; }),
       " is damaged: it counts 3 objects and lists 2"},
      {"sequence zeroed", with_list(good, [](STO_SEOBJ_LIST& l) { l.ObjSeq = 0; }),
       " is damaged: entry 1 names object 1, above the last index given (0)"},
      {"sequence beyond any index", with_list(good, [](STO_SEOBJ_LIST& l) { l.ObjSeq = 0xFFFFFFFF; }),
       " is damaged: its last index given, 4294967295, is one no object can have"},
      {"entry without index", with_list(good, [](STO_SEOBJ_LIST& l) { l.seobj_array[1].ObjIndex = 0; }),
       " is damaged: entry 2 is in use but names no object"},
      {"object listed twice", with_list(good, [](STO_SEOBJ_LIST& l) { l.seobj_array[1].ObjIndex = 1; }),
       " is damaged: it lists object 1 twice"},
      {"free entry not blank", with_list(good, [](STO_SEOBJ_LIST& l) { l.seobj_array[5].ObjLabel[3] = 'x'; }),
       " is damaged: entry 6 is free but not blank"},
  };
  ASSERT_EQ(object(1), "first");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::write_file(path, c.file);
    ASSERT_EQ(restart(), 0u);
    oxlu_clear_file_error();
    STO_SEOBJ_LIST l;
    EXPECT_EQ(Sto_LoadObjectList(&in_, &l), STO_ERR_FAILED);
    EXPECT_EQ(file_error(), path + c.why);
    EXPECT_EQ(Sto_SaveObjectList(&in_, &l), STO_ERR_FAILED);
    EXPECT_EQ(Sto_DeleteObjList(&in_), STO_ERR_FAILED);
    EXPECT_EQ(Sto_CreateTokenStorage(&in_), STO_ERR_FAILED);
    expect_changes_refused(path + c.why);
    EXPECT_EQ(zt::read_file(path), c.file);
  }
}

// Random bytes of a list's size: refused, whatever they happen to hold.
TEST_F(StoreDamage, RandomListsAreRefused) {
  const std::string path = dir() + "objlist.cfg";
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const std::string junk = random_bytes(40968, seed);
    zt::write_file(path, junk);
    ASSERT_EQ(restart(), 0u);
    STO_SEOBJ_LIST l;
    EXPECT_EQ(Sto_LoadObjectList(&in_, &l), STO_ERR_FAILED);
    EXPECT_EQ(file_error().rfind("./Store/HSM0000000000042/Tkn01/objlist.cfg is damaged: ", 0), 0u) << file_error();
    uint32_t i = 0;
    EXPECT_EQ(create("third", "c", &i), STO_ERR_FAILED);
    EXPECT_EQ(zt::read_file(path), junk);
    EXPECT_FALSE(std::filesystem::exists(dir() + "3.obj"));
  }
}

// ---- Records ---------------------------------------------------------------------

const char* g_kill_at = nullptr;
void kill_hook(const char* step) {
  if (std::strcmp(step, g_kill_at) == 0) _exit(42);
}

const std::string kBlocks =
    "; it is left as it is, and no object of this token changes until the list it was written for is put back or "
    "the record is cleared (remove that file)";

// A record of an update as earlier versions left it in update.pending (its
// list not yet saved), then damaged: cut before each of its parts, emptied,
// random. None is applied or removed; every change is refused, naming it;
// reads go on.
TEST_F(StoreDamage, DamagedRecordsAreNamedAndBlockChangesOnly) {
  STO_SEOBJ e = load().seobj_array[0];
  e.ObjLabel[0] = 'N';
  const std::string record = sealed_record(2, {{1, e, ""}}, "an update never committed");
  const std::string pending = dir() + "update.pending";
  // Head 16, one item 116, the object, the seal 48.
  ASSERT_EQ(record.size(), 16u + 116u + 25u + 48u);
  const std::string path = "./Store/HSM0000000000042/Tkn01/update.pending";
  const std::string damaged = " is damaged: ";
  const struct {
    const char* name;
    std::string file;
    std::string why;  // after the path
  } cases[] = {
      {"emptied", "", damaged + "it is neither sealed nor a whole record of the earlier form (cut short)"},
      {"cut in its head", record.substr(0, 10), damaged + "it is shorter than its seal (cut short)"},
      {"cut before its item", record.substr(0, 16), damaged + "it is shorter than its seal (cut short)"},
      {"cut before its object", record.substr(0, 132),
       damaged + "it does not end in its seal (cut short or overwritten)"},
      {"cut before its seal", record.substr(0, 157),
       damaged + "it does not end in its seal (cut short or overwritten)"},
      {"cut in its seal", record.substr(0, record.size() - 1),
       damaged + "it does not end in its seal (cut short or overwritten)"},
      {"a byte of the object changed",
       record.substr(0, 140) + static_cast<char>(record[140] ^ 1) + record.substr(141),
       damaged + "its bytes do not match its seal"},
      {"random after its first word", record.substr(0, 4) + random_bytes(record.size() - 4, 7),
       damaged + "its head is not that of a record"},
      {"random", random_bytes(record.size(), 8),
       " is damaged or does not match objlist.cfg: it is not sealed, and the object it would update is not listed "
       "as it says"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::write_file(pending, c.file);
    ASSERT_EQ(restart(), 0u);
    oxlu_clear_file_error();
    expect_changes_refused(path + c.why + kBlocks);
    EXPECT_EQ(load().ObjNum, 2u);
    EXPECT_EQ(zt::read_file(pending), c.file);
  }
  // Once the operator takes it away, changes go on.
  ASSERT_EQ(std::remove(pending.c_str()), 0);
  EXPECT_EQ(update(1, "changed", "a"), STO_OK);
  EXPECT_EQ(object(1), "changed");
}

// A record file that cannot be read (a folder in its place, a file without
// read access) is named as such at the first opening of the token, a login
// included, and blocks changes only.
TEST_F(StoreDamage, RecordThatCannotBeReadIsNamed) {
  const std::string pending = dir() + "update.pending";
  const std::string path = "./Store/HSM0000000000042/Tkn01/update.pending";
  std::filesystem::create_directory(pending);
  ASSERT_EQ(restart(), 0u);
  testing::internal::CaptureStderr();
  STO_SEOBJ_LIST l;
  EXPECT_EQ(Sto_LoadObjectList(&in_, &l), STO_OK);  // as a login loads it
  const std::string why = path + " cannot be read: Is a directory" + kBlocks;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), why + "\n");
  expect_changes_refused(why);
  EXPECT_TRUE(std::filesystem::is_directory(pending));
  std::filesystem::remove(pending);
  uint32_t i = 0;
  EXPECT_EQ(create("third", "c", &i), STO_OK);
}

// The record in the token's lock as a kill can leave it: its head whole
// (written with the lock file's first bytes), the rest cut short or mixed
// with an older record's bytes. Nothing of its change was done: it is
// cleared and changes go on. Bytes that are no record head are named and
// left.
TEST_F(StoreDamage, RecordsInTheLockCutShortAreClearedOthersLeft) {
  g_kill_at = "delete recorded";
  ASSERT_EQ(in_child([&] {
              swhsm::testing::set_step_hook(kill_hook);
              return static_cast<int>(Sto_DeleteObject(&in_, 2));
            }),
            42);
  const std::string lock = dir() + "objlist.lock";
  const std::string whole = zt::read_file(lock);
  ASSERT_GT(whole.size(), 8u + 120u + 88u);
  std::string mixed = whole;
  mixed[8 + 130] = static_cast<char>(mixed[8 + 130] ^ 1);
  const struct {
    const char* name;
    std::string file;
    bool cleared;
  } cases[] = {
      {"cut after its head", whole.substr(0, 8 + 120), true},
      {"cut inside its seal", whole.substr(0, whole.size() - 1), true},
      {"mixed with an older record's bytes", mixed, true},
      {"random bytes after the stamp", whole.substr(0, 8) + random_bytes(200, 9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::write_file(lock, c.file);
    ASSERT_EQ(restart(), 0u);
    oxlu_clear_file_error();
    if (c.cleared) {
      EXPECT_EQ(load().ObjNum, 2u);
      EXPECT_FALSE(slot_used(lock));
      EXPECT_EQ(object(2), "second");
      EXPECT_EQ(update(1, "first", "a"), STO_OK);
    } else {
      expect_changes_refused(
          "./Store/HSM0000000000042/Tkn01/objlist.lock is damaged: after its stamp it holds no record this store "
          "writes; it is left as it is, and no object of this token changes until the list it was written for is "
          "put back or the record is cleared (cut that file to its first 8 bytes, with no program using the token: "
          "truncate -s 8)");
      EXPECT_EQ(zt::read_file(lock), c.file);
    }
  }
}

// A whole record that matches neither state of the list (the list edited
// while the record waited): named and left, never applied.
TEST_F(StoreDamage, RecordThatMatchesNoStateOfTheListIsLeft) {
  g_kill_at = "delete recorded";
  ASSERT_EQ(in_child([&] {
              swhsm::testing::set_step_hook(kill_hook);
              return static_cast<int>(Sto_DeleteObject(&in_, 2));
            }),
            42);
  const std::string list = dir() + "objlist.cfg";
  zt::write_file(list, with_list(zt::read_file(list), [](STO_SEOBJ_LIST& l) { l.seobj_array[1].ObjLabel[0] = 'X'; }));
  const std::string slot = record_slot(dir() + "objlist.lock");
  ASSERT_TRUE(slot_used(dir() + "objlist.lock"));
  ASSERT_EQ(restart(), 0u);
  expect_changes_refused(
      "./Store/HSM0000000000042/Tkn01/objlist.lock holds the record of a change that does not match objlist.cfg: "
      "the list is neither the one that change found nor the one it wrote; it is left as it is, and no object of "
      "this token changes until the list it was written for is put back or the record is cleared (cut that file to "
      "its first 8 bytes, with no program using the token: truncate -s 8)");
  EXPECT_EQ(record_slot(dir() + "objlist.lock"), slot);
  // Cleared as the message says, changes go on.
  std::filesystem::resize_file(dir() + "objlist.lock", 8);
  EXPECT_EQ(Sto_DeleteObject(&in_, 2), STO_OK);
}

// A record of the earlier form (index, entry, object; no seal), as an update
// of an earlier version leaves it: still finished when the list holds its
// entry; left, named, when it does not.
TEST_F(StoreDamage, RecordOfTheEarlierFormIsStillFinished) {
  STO_SEOBJ_LIST l = load();
  STO_SEOBJ e = l.seobj_array[0];
  e.ObjLabel[0] = 'N';
  l.seobj_array[0] = e;
  ASSERT_EQ(Sto_SaveObjectList(&in_, &l), STO_OK);  // the list saved, the object not yet written
  zt::write_file(dir() + "update.pending", earlier_record(1, e, "new first"));
  ASSERT_EQ(restart(), 0u);
  EXPECT_EQ(object(1), "new first");
  EXPECT_FALSE(std::filesystem::exists(dir() + "update.pending"));

  e.ObjLabel[0] = 'Z';  // an entry the list does not hold
  zt::write_file(dir() + "update.pending", earlier_record(1, e, "newer first"));
  ASSERT_EQ(restart(), 0u);
  expect_changes_refused(
      "./Store/HSM0000000000042/Tkn01/update.pending is damaged or does not match objlist.cfg: it is not sealed, and "
      "the object it would update is not listed as it says" +
      kBlocks);
  EXPECT_EQ(object(1), "new first");
}

// A change that finds the store lock held past the wait is refused, named,
// with nothing changed.
TEST_F(StoreDamage, BusyStoreLockRefusesChangesWithNothingChanged) {
  const StoreLockHolder holder(dir() + "objlist.lock", LOCK_EX);
  ASSERT_TRUE(holder.ok());
  const auto before = snapshot();
  uint32_t i = 0;
  EXPECT_EQ(create("third", "c", &i), STO_ERR_FAILED);
  EXPECT_EQ(file_error(), "./Store/HSM0000000000042/Tkn01/objlist.lock is locked by another process (waited 10 s)");
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace stt
