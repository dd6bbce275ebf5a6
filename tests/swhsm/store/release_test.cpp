// A token's store as a whole: made for a new token over nothing but a free
// folder, and released with a deleted, reset or taken-back token: the
// store's own files go, an operator's file stays, named, with its folder.
#include <sys/file.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "records.h"
#include "store_fixture.h"

namespace stt {
namespace {

namespace fs = std::filesystem;

using StoreRelease = Store;

const char* g_crash_at = nullptr;
void crash_hook(const char* step) {
  if (std::strcmp(step, g_crash_at) == 0) _exit(42);
}

constexpr uint8_t kSn[16] = {'H', 'S', 'M', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '4', '2'};

// A new token's store is made over a free folder only: one holding objects,
// an operator's file, a damaged list, a record or anything in its place is
// refused with the folder named, and nothing in it is removed or written.
// One holding the store as it was just made (a blank list) is the store.
TEST_F(StoreRelease, CreationMakesAStoreOverAFreeFolderOnly) {
  ASSERT_EQ(Sto_CreateTokenStorage(&in_), 0u);
  EXPECT_EQ(zt::read_file(dir() + "objlist.cfg"), std::string(40968, '\0'));
  const auto made = snapshot();
  ASSERT_EQ(Sto_CreateTokenStorage(&in_), 0u);  // the core asks again after the device made it
  EXPECT_EQ(snapshot(), made);

  const std::string refused = "./Store/HSM0000000000042/Tkn01 holds files that no deletion or reset of this HSM "
                              "released: no token's store is made over them";
  const std::string record_stays = "./Store/HSM0000000000042/Tkn01/update.pending is damaged";
  const struct {
    const char* name;
    std::function<void()> put;
    const std::string& says;
  } cases[] = {
      {"objects and their list",
       [this] {
         uint32_t idx = 0;
         ASSERT_EQ(Sto_CreateTokenStorage(&in_), 0u);
         ASSERT_EQ(create("o", "a", &idx), 0u);
       },
       refused},
      {"an object no list names", [this] { zt::write_file(dir() + "3.obj", "archived"); }, refused},
      {"an operator's file", [this] { zt::write_file(dir() + "notes.txt", "the operator's"); }, refused},
      {"a damaged list", [this] { zt::write_file(dir() + "objlist.cfg", "cut"); }, refused},
      {"a record of a change", [this] { zt::write_file(dir() + "update.pending", "whatever"); }, record_stays},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("./Store");
    fs::create_directories(dir());
    c.put();
    restart();
    const auto before = snapshot();
    oxlu_clear_file_error();
    EXPECT_EQ(Sto_CreateTokenStorage(&in_), STO_ERR_FAILED);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(file_error().rfind(c.says, 0), 0u) << file_error();
  }
  fs::remove_all("./Store");
  fs::create_directories("./Store");
  zt::write_file("./Store/HSM0000000000042", "in the way");
  EXPECT_EQ(Sto_CreateTokenStorage(&in_), STO_ERR_FAILED);
  EXPECT_EQ(zt::read_file("./Store/HSM0000000000042"), "in the way");
}

// What a new token's ID must skip: a store folder that holds anything, or
// anything in its place.
TEST_F(StoreRelease, AStoreFolderIsTakenWhenItHoldsAnything) {
  const struct {
    const char* name;
    std::function<void()> put;
    bool taken;
  } cases[] = {
      {"no folder", [] {}, false},
      {"an empty folder", [this] { fs::create_directories(dir()); }, false},
      {"a store", [this] { ASSERT_EQ(Sto_CreateTokenStorage(&in_), 0u); }, true},
      {"an operator's file", [this] {
         fs::create_directories(dir());
         zt::write_file(dir() + "notes.txt", "x");
       },
       true},
      {"a file in the folder's place", [] {
         fs::create_directories("./Store/HSM0000000000042");
         zt::write_file("./Store/HSM0000000000042/Tkn01", "x");
       },
       true},
      {"a file in the HSM's folder's place", [] {
         fs::create_directories("./Store");
         zt::write_file("./Store/HSM0000000000042", "x");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("./Store");
    c.put();
    EXPECT_EQ(sto::token_store_taken(kSn, "Tkn01"), c.taken);
  }
}

// A released token's store: its objects, list, lock and their companions go,
// and the folder with them; an operator's file stays, and so does the folder,
// named; objects a damaged list would name are not the store's to tell.
TEST_F(StoreRelease, AReleasedStoreGoesWithItsOwnFilesOnly) {
  const struct {
    const char* name;
    std::function<void()> put;  // besides a store of two objects
    std::vector<std::string> stays;
    uint32_t answer;  // the token's own objects left too: said as such
  } cases[] = {
      {"nothing else", [] {}, {}, STO_OK},
      {"an operator's file", [this] { zt::write_file(dir() + "notes.txt", "the operator's"); }, {"notes.txt"}, STO_OK},
      {"an object no list names", [this] { zt::write_file(dir() + "9.obj", "archived"); }, {"9.obj"}, STO_OK},
      {"a damaged list", [this] { zt::write_file(dir() + "objlist.cfg", "cut"); },
       {"objlist.cfg", "1.obj", "2.obj"}, STO_ERR_LEFT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("./Store");
    uint32_t idx = 0;
    ASSERT_EQ(Sto_CreateTokenStorage(&in_), 0u);
    ASSERT_EQ(create("o", "a", &idx), 0u);
    ASSERT_EQ(create("p", "b", &idx), 0u);
    c.put();
    restart();
    testing::internal::CaptureStderr();
    oxlu_clear_file_error();
    EXPECT_EQ(sto::release_token_store(kSn, "Tkn01"), c.answer);
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.answer == STO_ERR_LEFT) {
      char why[1024] = {};
      (void)oxlu_file_error(why, sizeof why);
      EXPECT_STREQ(why, "./Store/HSM0000000000042/Tkn01 is left as it is, objects and all: its objlist.cfg cannot be "
                        "read whole; remove the folder by hand once its objects are not wanted");
    }
    if (c.stays.empty()) {
      EXPECT_FALSE(fs::exists(dir()));
      EXPECT_TRUE(fs::exists("./Store/HSM0000000000042"));  // only the token's folder goes
      continue;
    }
    std::set<std::string> left;  // lock companions aside
    for (const auto& e : fs::directory_iterator(dir())) {
      if (e.path().extension() != ".lock") left.insert(e.path().filename().string());
    }
    EXPECT_EQ(left, std::set<std::string>(c.stays.begin(), c.stays.end()));
    EXPECT_NE(said.find("./Store/HSM0000000000042/Tkn01 is left as it is"), std::string::npos) << said;
  }
  EXPECT_EQ(sto::release_token_store(kSn, "Tkn09"), 0u);  // no folder: nothing of the store's left
}

// A release that meets the store lock held, or a killed writer's record,
// waits for the one (failing busy, to be tried again) and settles the other
// first: the objects the record names are the store's too.
TEST_F(StoreRelease, AReleaseSettlesARecordFirstAndFailsBusyWhileTheLockIsHeld) {
  uint32_t idx = 0;
  ASSERT_EQ(Sto_CreateTokenStorage(&in_), 0u);
  ASSERT_EQ(create("o", "a", &idx), 0u);
  {
    StoreLockHolder holder(dir() + "objlist.lock", LOCK_EX);
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(sto::release_token_store(kSn, "Tkn01"), STO_ERR_FAILED);
    EXPECT_TRUE(fs::exists(dir() + "1.obj"));
  }
  g_crash_at = "object written";
  ASSERT_EQ(in_child([&] {
              swhsm::testing::set_step_hook(crash_hook);
              uint32_t i = 0;
              return static_cast<int>(create("q", "c", &i));
            }),
            42);
  ASSERT_TRUE(slot_used(dir() + "objlist.lock"));
  restart();
  EXPECT_EQ(sto::release_token_store(kSn, "Tkn01"), 0u);
  EXPECT_FALSE(fs::exists(dir()));
}

// The store a token's creation made, taken back with it: only a store that
// holds no object goes.
TEST_F(StoreRelease, AWithdrawnNewStoreGoesOnlyWhenItHoldsNoObject) {
  ASSERT_EQ(Sto_CreateTokenStorage(&in_), 0u);
  EXPECT_EQ(sto::withdraw_new_token_store(kSn, "Tkn01"), 0u);
  EXPECT_FALSE(fs::exists(dir()));
  uint32_t idx = 0;
  ASSERT_EQ(Sto_CreateTokenStorage(&in_), 0u);
  ASSERT_EQ(create("o", "a", &idx), 0u);
  const auto before = snapshot();
  testing::internal::CaptureStderr();
  EXPECT_EQ(sto::withdraw_new_token_store(kSn, "Tkn01"), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("./Store/HSM0000000000042/Tkn01 is left as it is"),
            std::string::npos);
  EXPECT_EQ(snapshot(), before);
}

// A store's list removed, then its folder, once its token is gone (the
// calls the core makes of the table); a folder still holding the
// operator's files stays.
TEST_F(StoreRelease, ListAndFolderRemovedOnceEmpty) {
  ASSERT_EQ(Sto_CreateTokenStorage(&in_), 0u);
  uint32_t idx = 0;
  ASSERT_EQ(create("q", "c", &idx), 0u);
  zt::write_file(dir() + "notes.txt", "the operator's");
  ASSERT_EQ(Sto_DeleteObject(&in_, idx), 0u);
  ASSERT_EQ(Sto_DeleteObjList(&in_), 0u);
  EXPECT_EQ(Sto_DeleteObjDir(&in_), static_cast<uint32_t>(-1));  // the operator's file is still there
  EXPECT_NE(file_error().find("cannot remove ./Store/HSM0000000000042/Tkn01: "), std::string::npos) << file_error();
  ASSERT_EQ(std::remove((dir() + "notes.txt").c_str()), 0);
  ASSERT_EQ(Sto_DeleteObjDir(&in_), 0u);
  EXPECT_FALSE(fs::exists(dir()));
}

}  // namespace
}  // namespace stt
