// Change records the store did not write, met by root in a token's store of
// another user's. A record a third user put in a folder open to all (sticky,
// 1777), and a deletion record its own deletion could not have left, are
// named and left: root used to finish them, writing the third user's bytes
// over an object, or removing objects the list still names. And the list,
// which names every object's label and ID, private keys' included, is
// owner-only like the object files (it was 0644 in 0755 folders).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/as_other_user.h"
#include "support/guarded_child.h"
#include "swhsm/store/records.h"
#include "swhsm/store/store_fixture.h"

namespace stt {
namespace {

namespace fs = std::filesystem;

class RecordsRootDidNotWrite : public StoreWithTwo {
 protected:
  void SetUp() override {
    StoreWithTwo::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "dropping to other users needs root; run as root to try it";
    ASSERT_TRUE(zt::give_tree_to_other_user());
    if (zt::as_other_user([] { return 0; }) != 0 || zt::as_other_user([] { return 0; }, zt::kThirdUser) != 0) {
      GTEST_SKIP() << "cannot become users " << zt::kOtherUser << " and " << zt::kThirdUser << " here";
    }
  }
  std::string lock() const { return dir() + "objlist.lock"; }
  // Root's opening of the token, a read and a change, as "<call> <code>"
  // lines, in a new process.
  std::string root_uses() {
    const zt::GuardedRun run = zt::run_guarded_text([&] {
      (void)restart();
      STO_SEOBJ_LIST l{};
      const uint32_t loaded = Sto_LoadObjectList(&in_, &l);
      std::string out = "load " + std::to_string(loaded) + " " + std::to_string(l.ObjNum) + "\n";
      out += "read " + object(1) + " " + object(2) + "\n";
      uint32_t i = 0;
      const uint32_t rv = create("third", "c", &i);
      return out + "create " + std::to_string(rv) + ": " + file_error() + "\n";
    });
    EXPECT_FALSE(run.hung);
    return run.text;
  }
};

// What a third user can put in a sticky token folder open to all: an
// update.pending (the record file of earlier versions) of its own, and,
// where the folder has no lock file, an objlist.lock of its own, each
// holding a record that would change an object. Neither is acted on: each
// is named, the objects stay as they are, reads go on.
TEST_F(RecordsRootDidNotWrite, AThirdUsersRecordIsNamedAndLeft) {
  ASSERT_EQ(chmod(dir().c_str(), 01777), 0);
  STO_SEOBJ_LIST l = load();
  const STO_SEOBJ first = *std::find_if(l.seobj_array, l.seobj_array + STO_MAX_OBJECTS,
                                        [](const STO_SEOBJ& e) { return e.ObjIndex == 1; });
  const std::string list = zt::read_file(dir() + "objlist.cfg");
  const struct {
    const char* name;
    std::string file;
    std::string bytes;
    std::string said;  // by the change the record stops
  } cases[] = {
      {"an update.pending rewriting object 1", dir() + "update.pending", earlier_record(1, first, "forged"),
       dir() + "update.pending belongs to user 65533, neither its folder's owner nor the user running: it is not "
               "acted on; it is left as it is, and no object of this token changes until the list it was written for "
               "is put back or the record is cleared (remove that file)"},
      {"an objlist.lock recording object 1 rewritten", lock(),
       std::string(8, '\x01') + slot_record(2, in_, sha256(list), sha256(list), {{1, first, "forged"}}),
       lock() + " is refused: it belongs to user 65533, neither its folder's owner nor the user running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string held = zt::read_file(lock());
    if (c.file == lock()) {
      ASSERT_EQ(unlink(lock().c_str()), 0);
    }
    ASSERT_EQ(zt::as_other_user(
                  [&] {
                    zt::write_file(c.file, c.bytes);
                    return ::chmod(c.file.c_str(), 0644);
                  },
                  zt::kThirdUser),
              0);
    const auto before = snapshot();
    const bool lock_refused = c.file == lock();
    EXPECT_EQ(root_uses(), lock_refused ? "load 6 0\nread  \ncreate 6: " + c.said + "\n"
                                        : "load 0 2\nread first second\ncreate 6: " + c.said + "\n");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(zt::read_file(c.file), c.bytes);
    fs::remove(c.file);
    if (lock_refused) {
      zt::write_file(lock(), held);
      ASSERT_EQ(chown(lock().c_str(), zt::kOtherUser, zt::kOtherUser), 0);
      ASSERT_EQ(chmod(lock().c_str(), 0600), 0);
    }
    EXPECT_EQ(restart(), 0u);
    EXPECT_EQ(object(1), "first");
  }
}

// A deletion record in the lock (its owner's, who can write it) whose
// states its own deletion could not have left: the list it says it wrote
// still names the object it deletes (found: zeros), or the list it says it
// found does not name it. Named and left: no object file goes.
TEST_F(RecordsRootDidNotWrite, ADeletionRecordItsDeletionCouldNotHaveLeftIsNamedAndLeft) {
  STO_SEOBJ_LIST l = load();
  const STO_SEOBJ second = *std::find_if(l.seobj_array, l.seobj_array + STO_MAX_OBJECTS,
                                         [](const STO_SEOBJ& e) { return e.ObjIndex == 2; });
  STO_SEOBJ unlisted = second;
  unlisted.ObjIndex = 9;
  const std::string list = sha256(zt::read_file(dir() + "objlist.cfg"));
  const std::string zeros(32, '\0');
  const std::string tail =
      "; it is left as it is, and no object of this token changes until the list it was written for is put back or "
      "the record is cleared (cut that file to its first 8 bytes, with no program using the token: truncate -s 8)";
  const struct {
    const char* name;
    std::string record;
    std::string said;
  } cases[] = {
      {"it wrote the list as it stands, which names object 2", slot_record(3, in_, zeros, list, {{2, second, ""}}),
       lock() + " holds the record of a deletion that does not match objlist.cfg: the list it says it wrote names "
                "some of the objects it deletes" +
           tail},
      {"it found the list as it stands, which does not name object 9", slot_record(3, in_, list, zeros, {{9, unlisted, ""}}),
       lock() + " holds the record of a deletion that does not match objlist.cfg: the list it says it found does not "
                "name all of the objects it deletes" +
           tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stamp = zt::read_file(lock()).substr(0, 8);
    ASSERT_EQ(zt::as_other_user([&] {
                zt::write_file(lock(), stamp + c.record);
                return 0;
              }),
              0);
    const auto before = snapshot();
    EXPECT_EQ(root_uses(), "load 0 2\nread first second\ncreate 6: " + c.said + "\n");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(record_slot(lock()), c.record);
    zt::write_file(lock(), stamp);
  }
}

// The list is owner-only, as the object files are: a new token's, and an
// old one left open to all by an earlier version, at its next rewrite.
TEST_F(RecordsRootDidNotWrite, TheListIsOwnerOnly) {
  const mode_t mask = umask(022);
  const PERSISTENCY_INPUT second = input("HSM0000000000042", "Tkn02");
  make_store(second);
  EXPECT_EQ(zt::file_mode("./Store/HSM0000000000042/Tkn02/objlist.cfg"), 0600u);
  const std::string list = dir() + "objlist.cfg";
  ASSERT_EQ(chmod(list.c_str(), 0644), 0);
  uint32_t i = 0;
  ASSERT_EQ(create("third", "c", &i), STO_OK) << file_error();
  EXPECT_EQ(zt::file_mode(list), 0600u);
  struct stat st {};
  ASSERT_EQ(stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, zt::kOtherUser);
  umask(mask);
}

}  // namespace
}  // namespace stt
