// A token's store folder, with the store bound: made with the token before
// the list names it, released with a deleted or reset token (its own files
// only), never taken over when it holds anything no deletion or reset
// released, and a token whose store cannot be made is taken back whole.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "swhsm/device/kill_fixture.h"

namespace swt {
namespace {

namespace fs = std::filesystem;

class StoreFolders : public StoredKillDevice {
 protected:
  // Stores an object in token `id`'s store; its file's path.
  std::string store_object(const std::string& id, const std::string& bytes) {
    PERSISTENCY_INPUT in{};
    std::memcpy(in.HsmSn, kHsmSn, 16);
    std::memcpy(in.TknId, id.data(), id.size());
    STO_SEOBJ e{};
    std::memcpy(e.TknId, id.data(), id.size());
    std::memcpy(e.ObjId, "obj", 3);
    e.ObjType = 1;
    e.u32DataLen = static_cast<uint32_t>(bytes.size());
    uint32_t idx = 0;
    EXPECT_EQ(Sto_CreateObject(&in, &idx, reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                               static_cast<uint32_t>(bytes.size()), &e),
              0u);
    return store_dir() + "/" + id + "/" + std::to_string(idx) + ".obj";
  }
};

// A token folder moved to an archive and a list from before that token put
// back: the next token's ID skips the archived token's store, whose objects
// stay as they were.
TEST_F(StoreFolders, ANewTokenNeverTakesOverAStoreItsHsmDidNotRelease) {
  create();
  const std::string older_list = zt::read_file("./SwHsm/TknUser.list");
  const std::string archived = create();
  const std::string object = store_object(archived, "the archived token's object");
  const std::string list = zt::read_file(store_dir() + "/" + archived + "/objlist.cfg");
  fs::create_directory("./archive");
  fs::rename("./SwHsm/" + archived, "./archive/" + archived);
  zt::write_file("./SwHsm/TknUser.list", older_list);
  restart();
  const std::string next = create();
  EXPECT_NE(next, archived);
  EXPECT_EQ(zt::read_file(object), "the archived token's object");
  EXPECT_EQ(zt::read_file(store_dir() + "/" + archived + "/objlist.cfg"), list);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Tkn01", next}));
  EXPECT_EQ(folders(store_dir()), (std::set<std::string>{"Tkn01", archived, next}));
}

// Deletions and resets release their tokens' stores: rounds of creation and
// deletion beside a kept token leave the kept token's store alone; a file
// of the operator's in a deleted token's store stays, with its folder, named,
// and that token's ID is not handed out again.
TEST_F(StoreFolders, DeletionsAndResetsReleaseTheirTokensStores) {
  const std::string kept = create();
  store_object(kept, "kept");
  const ZEB_DEVICE_HANDLE admin = admin_session();
  for (int round = 0; round < 12; ++round) {
    uint8_t id[16] = {};
    ASSERT_EQ(SWD_CreateTokenByPin(admin, u8(kPin), std::strlen(kPin), id), 0u);
    store_object(reinterpret_cast<char*>(id), "gone with its token");
    ASSERT_EQ(SWD_DeleteToken(admin, id), 0u);
  }
  EXPECT_EQ(folders(store_dir()), std::set<std::string>{kept});
  EXPECT_EQ(folders("./SwHsm"), std::set<std::string>{kept});
  restart();

  const std::string noted = create();
  store_object(noted, "gone with its token");
  zt::write_file(store_dir() + "/" + noted + "/notes.txt", "the operator's");
  testing::internal::CaptureStderr();
  ASSERT_EQ(remove(noted), 0u);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(store_dir() + "/" + noted + " is left as it is"), std::string::npos) << said;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(store_dir() + "/" + noted)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"notes.txt"});
  EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));  // settled: what is left is not the store's

  const std::string second = create();
  store_object(second, "gone with the reset");
  ASSERT_EQ(SWD_ResetVrk(admin_session()), 0u);
  EXPECT_EQ(folders(store_dir()), std::set<std::string>{noted});
  // After the reset IDs start again, past the folder the operator's file keeps.
  const ZEB_DEVICE_HANDLE a = open_hsm_session();
  ASSERT_EQ(SWD_LoginHsmByPin(a, u8(kHsmSn), 16), 0u);
  for (int i = 0; i < 3; ++i) {
    uint8_t id[16] = {};
    ASSERT_EQ(SWD_CreateTokenByPin(a, u8(kPin), std::strlen(kPin), id), 0u);
    EXPECT_NE(std::string(reinterpret_cast<char*>(id)), noted);
  }
  EXPECT_EQ(zt::read_file(store_dir() + "/" + noted + "/notes.txt"), "the operator's");
}

// A store held by another process when its token is deleted: the deletion
// is committed (the token is no longer listed, its file gone) but not
// finished, and says so naming the store; its record stays until the store
// is released, which the next settling does.
TEST_F(StoreFolders, AStoreHeldAtADeletionIsReleasedLater) {
  create();
  const std::string doomed = create();
  store_object(doomed, "gone with its token");
  {
    // Another process holds the store's lock until told.
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      const int fd = ::open((store_dir() + "/" + doomed + "/objlist.lock").c_str(), O_RDWR);
      const char got = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!write(up[1], &got, 1);
      char c;
      (void)!read(down[0], &c, 1);
      _exit(0);
    }
    char got = 'n';
    ASSERT_EQ(read(up[0], &got, 1), 1);
    ASSERT_EQ(got, 'y');
    oxlu_clear_file_error();
    EXPECT_EQ(remove(doomed), SWD_ERR_CHANGE_UNFINISHED);  // waits for the store, then leaves it to the record
    EXPECT_EQ(file_error(), store_dir() + "/" + doomed + "/objlist.lock is locked by another process (waited 10 s)");
    EXPECT_TRUE(fs::exists("./SwHsm/TknUser.pending"));
    EXPECT_TRUE(fs::exists(store_dir() + "/" + doomed));
    (void)!write(down[1], "x", 1);
    waitpid(holder, nullptr, 0);
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
  }
  EXPECT_EQ(listed(), std::vector<std::string>{"Tkn01"});
  EXPECT_FALSE(fs::exists("./SwHsm/" + doomed));
  restart();
  EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
  expect_whole({"Tkn01"});
}

// A token whose store cannot be made (the HSM's store folder is a file) is
// taken back whole: not listed, no file, no record, the file in the way
// untouched and named.
TEST_F(StoreFolders, ATokenWhoseStoreCannotBeMadeIsTakenBackWhole) {
  create();
  const std::string list = zt::read_file("./SwHsm/TknUser.list");
  fs::remove_all(store_dir());
  zt::write_file(store_dir(), "in the way");
  uint8_t id[16] = {};
  oxlu_clear_file_error();
  EXPECT_EQ(SWD_CreateTokenByPin(admin_session(), u8(kPin), std::strlen(kPin), id), STO_ERR_FAILED);
  EXPECT_EQ(file_error(), store_dir() + " is in the way of the object store: it is not a folder");
  EXPECT_EQ(zt::read_file("./SwHsm/TknUser.list"), list);
  EXPECT_EQ(folders("./SwHsm"), std::set<std::string>{"Tkn01"});
  EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
  EXPECT_EQ(zt::read_file(store_dir()), "in the way");
}

}  // namespace
}  // namespace swt
