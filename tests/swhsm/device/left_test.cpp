// A deletion or reset that meets a token's files it may not remove: a
// token's folder that is a link (the file behind it, and the link, are not
// the HSM's), a store holding the record of an object change it cannot
// settle (the token's objects, keys included, stay with it). The change is
// done, and says what it left, named (SWD_ERR_FILES_LEFT), never success.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "swhsm/device/kill_fixture.h"

namespace swt {
namespace {

namespace fs = std::filesystem;

class FilesLeft : public StoredKillDevice {
 protected:
  PERSISTENCY_INPUT input(const std::string& id) {
    PERSISTENCY_INPUT in{};
    std::memcpy(in.HsmSn, kHsmSn, 16);
    std::memcpy(in.TknId, id.data(), id.size());
    return in;
  }
  // Stores an object in token `id`'s store; its index.
  uint32_t store_object(const std::string& id, const std::string& bytes) {
    PERSISTENCY_INPUT in = input(id);
    STO_SEOBJ e{};
    std::memcpy(e.TknId, id.data(), id.size());
    std::memcpy(e.ObjId, "obj", 3);
    e.ObjType = 1;
    e.u32DataLen = static_cast<uint32_t>(bytes.size());
    uint32_t idx = 0;
    EXPECT_EQ(Sto_CreateObject(&in, &idx, reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                               static_cast<uint32_t>(bytes.size()), &e),
              0u);
    return idx;
  }
  // Token `id`'s folder moved to ./elsewhere/ and a link to it put in its
  // place (the running user's, to a folder of the same owner: served); the
  // token's file behind the link, by its full path.
  std::string link_token_folder(const std::string& id) {
    fs::create_directory("./elsewhere");
    fs::rename("./SwHsm/" + id, "./elsewhere/" + id);
    fs::create_directory_symlink("../elsewhere/" + id, "./SwHsm/" + id);
    return fs::canonical("./elsewhere/" + id).string() + "/TknUser.cfg";
  }
  // A record in token `id`'s store that cannot be settled: a deletion of
  // one of its objects killed once recorded, and a list from before its
  // objects put back, which is neither the list that change found nor the
  // one it wrote.
  void unsettled_store_record(const std::string& id) {
    const std::string list = store_dir() + "/" + id + "/objlist.cfg";
    const std::string blank = zt::read_file(list);
    store_object(id, "a key's bytes");
    const uint32_t second = store_object(id, "another key's bytes");
    ASSERT_EQ(killed_at("delete recorded",
                        [&] {
                          PERSISTENCY_INPUT in = input(id);
                          return static_cast<int>(Sto_DeleteObject(&in, second));
                        }),
              42);
    zt::write_file(list, blank);
    restart();
  }
};

TEST_F(FilesLeft, ADeletionOrResetNamesWhatItLeavesAndIsDone) {
  enum class Kind { deletion, reset };
  enum class What { linked_folder, unsettled_store };
  const struct {
    const char* name;
    Kind kind;
    What what;
  } cases[] = {
      {"deletion, a token folder that is a link", Kind::deletion, What::linked_folder},
      {"deletion, a store holding a record it cannot settle", Kind::deletion, What::unsettled_store},
      {"reset, a token folder that is a link", Kind::reset, What::linked_folder},
      {"reset, a store holding a record it cannot settle", Kind::reset, What::unsettled_store},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_hsm();
    fs::remove_all("./elsewhere");
    const std::string kept = create();
    const std::string doomed = create();
    const std::string store = store_dir() + "/" + doomed;
    std::string behind, said;
    if (c.what == What::linked_folder) {
      behind = link_token_folder(doomed);
      const ZEB_DEVICE_HANDLE s = open_token(doomed);  // served through the link
      EXPECT_EQ(SWD_LoginTokenByPin(s, u8(kPin), std::strlen(kPin)), 0u);
      (void)SWD_CloseTokenSession(s);  // not what this test checks
      said = "./SwHsm/" + doomed + " is a symbolic link: the token's file behind it, " + behind +
             ", is left as it is, and so is the link; remove them by hand once they are not wanted";
    } else {
      unsettled_store_record(doomed);
      said = store + " is left as it is, objects and all: it holds the record of a change that could not be "
                     "settled; remove the folder by hand once its objects are not wanted";
    }
    const std::string cfg = c.what == What::linked_folder ? zt::read_file(behind) : "";
    oxlu_clear_file_error();
    uint8_t tid[16] = {};
    std::memcpy(tid, doomed.data(), doomed.size());
    const uint32_t rc = c.kind == Kind::deletion ? SWD_DeleteToken(admin_session(), tid) : SWD_ResetVrk(admin_session());
    EXPECT_EQ(rc, SWD_ERR_FILES_LEFT);
    EXPECT_EQ(file_error(), said);
    // Done: nothing of it is left to settle, and what it left stays as it was.
    EXPECT_EQ(listed(), c.kind == Kind::deletion ? std::vector<std::string>{kept} : std::vector<std::string>{});
    EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
    if (c.what == What::linked_folder) {
      EXPECT_TRUE(fs::is_symlink("./SwHsm/" + doomed));
      EXPECT_EQ(zt::read_file(behind), cfg);
      EXPECT_FALSE(fs::exists(store)) << "the store, a folder of the HSM's, goes";
    } else {
      EXPECT_FALSE(fs::exists("./SwHsm/" + doomed));
      EXPECT_TRUE(fs::exists(store + "/1.obj"));
      EXPECT_TRUE(fs::exists(store + "/2.obj"));
    }
    restart();
    EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
    // What was left keeps its ID from being handed out again.
    if (c.kind == Kind::deletion) {
      EXPECT_NE(create(), doomed);
    } else {
      HSM_ADMIN_CFG rec{};
      ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
      EXPECT_EQ(rec.HsmStatus, ZEB_DEVICE_HSM_UNINIT);
      EXPECT_TRUE(fs::exists(store_dir() + "/" + doomed) || fs::is_symlink("./SwHsm/" + doomed));
    }
  }
}

}  // namespace
}  // namespace swt
