// Root's making of a level cut short (killed, or out of descriptors, between
// its mkdirat and the hand-over): an empty folder of root's at one of the
// HSM's own levels, or where a path file names a folder the system makes
// itself (the login configuration's), in a folder of another user (uid
// 65534). Root finishes it as the making would have, giving it to that user,
// whether it makes levels or only reads; the owner, who cannot give it, goes
// on as before, a third user is refused it, and one that holds anything
// stays root's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "oxlu/file.h"
#include "oxlu/folder.h"
#include "support/as_other_user.h"
#include "support/workdir.h"

namespace {

namespace fs = std::filesystem;
using zt::kOtherUser;
using zt::kThirdUser;

std::string file_error() {
  char text[1024];
  oxlu_file_error(text, sizeof text);
  return text;
}

int hold(const std::string& prefix, const std::string& rest, const oxlu::Namer* namer = nullptr,
         oxlu::Make make = oxlu::Make::no) {
  oxlu::FolderRef folder;
  return oxlu::hold_folder(prefix.c_str(), rest.c_str(), namer, &folder, make);
}

// What stands at `path` (not followed).
struct stat look_at(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A working directory of the owner's: an HSM folder of his.
class RootsLevels : public zt::WorkDirTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be root in another user's folder";
    if (zt::as_other_user([] { return 0; }, kThirdUser) != 0) GTEST_SKIP() << "cannot become other users here";
    zt::WorkDirTest::SetUp();
    ASSERT_TRUE(zt::give_tree_to_other_user());
  }
  void TearDown() override {
    oxlu::forget_held_folders();
    zt::WorkDirTest::TearDown();
  }
  // A fresh start: nothing held, no error noted.
  static void afresh() {
    oxlu::forget_held_folders();
    oxlu_clear_file_error();
  }
};

TEST_F(RootsLevels, AnEmptyLevelOfRootsIsFinishedByRootAlone) {
  struct Case {
    const char* name;
    const char* level;  // root's, empty; the levels above it the owner's
    const char* rest;   // held
    oxlu::Make make;
    uid_t runs;
    int rc;
    uid_t owner;  // of the level afterwards
  };
  const Case cases[] = {
      {"root reading SwHsm/", "SwHsm", "SwHsm", oxlu::Make::no, 0, OXLU_OK, kOtherUser},
      {"root reading a token's folder", "SwHsm/Tkn01", "SwHsm/Tkn01", oxlu::Make::no, 0, OXLU_OK, kOtherUser},
      {"root making a token's store below Store/", "Store", "Store/4711/Tkn01", oxlu::Make::missing, 0, OXLU_OK,
       kOtherUser},
      {"root making a token's store below Store/<sn>/", "Store/4711", "Store/4711/Tkn01", oxlu::Make::missing, 0,
       OXLU_OK, kOtherUser},
      {"root reading a token's store", "Store/4711/Tkn01", "Store/4711/Tkn01", oxlu::Make::no, 0, OXLU_OK,
       kOtherUser},
      {"the owner, who cannot give it", "SwHsm", "SwHsm", oxlu::Make::no, kOtherUser, OXLU_OK, 0},
      {"a third user", "SwHsm", "SwHsm", oxlu::Make::no, kThirdUser, OXLU_E_IO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    afresh();
    fs::remove_all("SwHsm");
    fs::remove_all("Store");
    ASSERT_TRUE(fs::create_directories(c.level));
    for (fs::path above = fs::path(c.level).parent_path(); !above.empty(); above = above.parent_path()) {
      ASSERT_EQ(chown(above.c_str(), kOtherUser, kOtherUser), 0);
    }
    const auto run = [&] { return hold("./", c.rest, nullptr, c.make); };
    if (c.runs == 0) {
      EXPECT_EQ(run(), c.rc) << file_error();
    } else {
      EXPECT_EQ(zt::as_other_user(run, c.runs), c.rc);
    }
    const struct stat st = look_at(c.level);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.owner);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  // One that holds a file stays root's, named with what mends it.
  afresh();
  zt::write_file("SwHsm/HsmAdmin.cfg", "root's\n");
  EXPECT_EQ(hold("./", "SwHsm"), OXLU_E_IO);
  EXPECT_EQ(file_error(),
            "./SwHsm belongs to uid 0, not to its folder's owner (uid 65534): not used; if it is the HSM's own, give "
            "it to him: chown -R 65534:65534 ./SwHsm");
  EXPECT_EQ(look_at("SwHsm").st_uid, 0u);
  EXPECT_EQ(look_at("SwHsm/HsmAdmin.cfg").st_uid, 0u);
}

// The login configuration's folder, which the system makes where its path
// file names it: root finishes an empty one of root's in the owner's folder
// wherever that path file may send root. A folder the system never makes
// by its path file's word, one in a folder of root's, and one holding a file
// are judged as before.
TEST_F(RootsLevels, AnEmptyLoginFolderOfRootsIsFinishedWhereItsPathFileMaySendRoot) {
  const zt::ScratchFolder roots("roots");
  struct Case {
    const char* name;
    bool makes;  // the path file names a folder the system makes
    uid_t namer;
    bool in_roots;  // the folder stands in root's folder, not in the owner's
    const char* after;  // what the path file puts after the folder ("" or "svc": files land in it as svc*)
    bool holds_file;
    int rc;
    uid_t owner;
  };
  const Case cases[] = {
      {"the owner's path file", true, kOtherUser, false, "", false, OXLU_OK, kOtherUser},
      {"the owner's path file, with no closing slash", true, kOtherUser, false, "svc", false, OXLU_OK, kOtherUser},
      {"root's path file", true, 0, false, "", false, OXLU_OK, kOtherUser},
      {"the owner's path file, a folder the system never makes", false, kOtherUser, false, "", false, OXLU_E_IO, 0},
      {"root's path file, a folder the system never makes", false, 0, false, "", false, OXLU_OK, 0},
      {"the owner's path file, in a folder of root's", true, kOtherUser, true, "", false, OXLU_E_IO, 0},
      {"root's path file, in a folder of root's", true, 0, true, "", false, OXLU_OK, 0},
      {"root's path file, a folder holding a file", true, 0, false, "", true, OXLU_OK, 0},
      {"the owner's path file, a folder holding a file", true, kOtherUser, false, "", true, OXLU_E_IO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    afresh();
    const fs::path folder = (c.in_roots ? roots.path() : fs::current_path()) / "cfg";
    fs::remove_all(folder);
    ASSERT_TRUE(fs::create_directory(folder));
    if (c.holds_file) zt::write_file((folder / "HSM.cfg").string(), "HSMType=1\n");
    const oxlu::Namer namer{"./VRK_Filepath.cfg", c.namer, c.makes};
    EXPECT_EQ(hold(folder.string() + "/" + c.after, "", &namer), c.rc) << file_error();
    EXPECT_EQ(look_at(folder).st_uid, c.owner);
  }
}

}  // namespace
