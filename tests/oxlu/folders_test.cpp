// The resolver: root in a folder of uid 65534 follows a link there, or a path
// file of that user's, only to a folder of that user; the owner himself, and
// anyone in a folder of his own or of root's, goes wherever the links lead.
// What it gives is a descriptor of the folder judged, whatever stands at the
// path by the time it is used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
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

// hold_folder's answer: its code, and the folder held.
struct Held {
  int rc;
  oxlu::FolderRef folder;
};
Held hold(const std::string& prefix, const std::string& rest = "", const oxlu::Namer* namer = nullptr,
          oxlu::Make make = oxlu::Make::no) {
  Held h{};
  h.rc = oxlu::hold_folder(prefix.c_str(), rest.c_str(), namer, &h.folder, make);
  return h;
}

// The identity of what stands at `path` (followed).
struct stat look(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// A working directory of kOtherUser's (an HSM folder) holding "mine/", a
// folder of his, and beside it a folder of root's elsewhere.
class Folders : public zt::WorkDirTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be root in another user's folder";
    zt::WorkDirTest::SetUp();
    oxlu::forget_held_folders();
    scratch_ = std::make_unique<zt::ScratchFolder>("roots");
    roots_ = scratch_->path();
    fs::create_directories(roots_ / "etc");
    fs::create_directories("mine/deeper");
    ASSERT_TRUE(zt::give_tree_to_other_user());
    oxlu_clear_file_error();
  }
  void TearDown() override {
    oxlu::forget_held_folders();
    scratch_.reset();
    zt::WorkDirTest::TearDown();
  }
  static void link_as(uid_t uid, const fs::path& target, const char* at) {
    fs::create_directory_symlink(target, at);
    ASSERT_EQ(lchown(at, uid, uid), 0);
  }
  std::unique_ptr<zt::ScratchFolder> scratch_;
  fs::path roots_;
};

TEST_F(Folders, ALinkToAFolderOfAnotherOwnerIsRefusedNamingBoth) {
  link_as(kOtherUser, roots_ / "etc", "Store");
  const Held h = hold("./", "Store/4711/Tkn01");
  EXPECT_EQ(h.rc, OXLU_E_IO);
  EXPECT_FALSE(h.folder);
  const std::string want = "./Store leads to " + fs::canonical(roots_ / "etc").string() +
                           ", which belongs to uid 0, not to uid 65534 who owns .: not used";
  EXPECT_EQ(file_error(), want);
}

TEST_F(Folders, EachLevelIsJudged) {
  // A link of the owner's to a folder of his, then one level down a link
  // to root's folder.
  link_as(kOtherUser, fs::absolute("mine"), "Store");
  link_as(kOtherUser, roots_ / "etc", "mine/4711");
  EXPECT_EQ(hold("./", "Store").rc, OXLU_OK) << file_error();
  EXPECT_EQ(hold("./", "Store/4711/Tkn01").rc, OXLU_E_IO);
  EXPECT_NE(file_error().find("./Store/4711 leads to "), std::string::npos) << file_error();
  EXPECT_NE(file_error().find("who owns ./Store: not used"), std::string::npos) << file_error();
  // An absolute path is walked the same way.
  EXPECT_EQ(hold((fs::current_path() / "Store/4711").string() + "/").rc, OXLU_E_IO);
}

TEST_F(Folders, WhatTheOwnerCouldReachIsServed) {
  struct Case {
    const char* name;
    const char* rest;
    int rc;
  };
  link_as(kOtherUser, fs::absolute("mine"), "linked");
  link_as(kOtherUser, "mine/deeper", "relative");
  link_as(kOtherUser, "linked/deeper/../deeper", "chained");  // a link through a link
  link_as(kOtherUser, roots_ / "nothing", "nowhere");
  const Case cases[] = {
      {"a plain folder", "mine/deeper", OXLU_OK},
      {"a link to the owner's folder", "linked/deeper", OXLU_OK},
      {"a relative link", "relative", OXLU_OK},
      {"a link through a link", "chained", OXLU_OK},
      {"a level not made yet", "mine/Tkn02/more", OXLU_E_NOENT},
      {"a link to nowhere", "nowhere", OXLU_E_NOENT},
      {"the working folder", "", OXLU_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Held h = hold("./", c.rest);
    EXPECT_EQ(h.rc, c.rc) << file_error();
    if (c.rc != OXLU_OK) continue;
    ASSERT_TRUE(h.folder);
    // The descriptor held is the folder the path leads to.
    struct stat held {};
    ASSERT_EQ(fstat(h.folder->fd(), &held), 0);
    const struct stat named = look(std::string("./") + c.rest);
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_EQ(h.folder->uid(), kOtherUser);
  }
}

TEST_F(Folders, TheOwnerAndFoldersOfRootsGoWhereTheirLinksLead) {
  link_as(kOtherUser, roots_ / "etc", "Store");
  // The owner himself: his choice.
  EXPECT_EQ(zt::as_other_user([] {
              oxlu::FolderRef f;
              return oxlu::hold_folder("./", "Store", nullptr, &f) == OXLU_OK ? 0 : 1;
            }),
            0);
  // A link in root's folder: root's choice, whoever runs.
  fs::create_directory_symlink(roots_ / "etc", roots_ / "link");
  const std::string link = (roots_ / "link").string() + "/";
  EXPECT_EQ(hold(link).rc, OXLU_OK) << file_error();
  EXPECT_EQ(zt::as_other_user([&] {
              oxlu::FolderRef f;
              return oxlu::hold_folder(link.c_str(), "", nullptr, &f) == OXLU_OK ? 0 : 1;
            }),
            0);
}

TEST_F(Folders, AThirdUsersLinkOrFolderInTheOwnersFolderIsNotUsed) {
  ASSERT_EQ(chmod(".", 01777), 0);  // anyone may add a name; only its maker may remove it
  link_as(kThirdUser, fs::absolute("mine"), "Tkn03");
  EXPECT_EQ(hold("./", "Tkn03").rc, OXLU_E_IO);
  EXPECT_EQ(file_error(), "./Tkn03 is a link of uid 65533 in ., which belongs to uid 65534: not used");
  // Not even the owner follows it into the HSM's own folders.
  EXPECT_EQ(zt::as_other_user([] {
              oxlu::FolderRef f;
              return oxlu::hold_folder("./", "Tkn03", nullptr, &f) == OXLU_E_IO ? 0 : 1;
            }),
            0);
  // A folder of his among the HSM's own.
  fs::create_directory("Tkn04");
  ASSERT_EQ(chown("Tkn04", kThirdUser, kThirdUser), 0);
  oxlu_clear_file_error();
  EXPECT_EQ(hold("./", "Tkn04").rc, OXLU_E_IO);
  EXPECT_EQ(file_error(), "./Tkn04 belongs to uid 65533, neither its folder's owner (uid 65534) nor the user running: "
                          "not used");
}

TEST_F(Folders, APathFileLeadsOnlyToItsOwnersFolders) {
  struct Case {
    const char* name;
    uid_t file_owner;
    std::string prefix;  // as the path file says it
    bool used;
    std::string judged;  // the folder refused
  };
  fs::create_directory(roots_ / "etc" / "svc");
  ASSERT_EQ(chown((roots_ / "etc" / "svc").c_str(), kOtherUser, kOtherUser), 0);
  const std::string etc = fs::canonical(roots_ / "etc").string();
  const std::string mine = fs::absolute("mine").string();
  const Case cases[] = {
      {"the owner's file to root's folder", kOtherUser, etc + "/", false, etc},
      {"the owner's file to /dev", kOtherUser, "/dev/", false, "/dev"},
      {"the owner's file to his folder", kOtherUser, mine + "/", true, ""},
      {"his folder in root's, with no closing slash: its files land in root's", kOtherUser, etc + "/svc", false, etc},
      {"his folder in root's, with its closing slash", kOtherUser, etc + "/svc/", true, ""},
      {"his folder named with no closing slash, in a folder of his", kOtherUser, mine + "/deeper", true, ""},
      {"root's file to root's folder", 0, etc + "/", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxlu::forget_held_folders();
    oxlu_clear_file_error();
    const oxlu::Namer namer{"./path.cfg", c.file_owner};
    const Held h = hold(c.prefix, "", &namer);
    EXPECT_EQ(h.rc == OXLU_OK, c.used) << file_error();
    if (!c.used) {
      EXPECT_EQ(file_error(),
                "./path.cfg leads to " + c.judged + ", which belongs to uid 0, not to uid 65534 who owns ./path.cfg: not used");
    }
  }
  // One still to be made is judged in the deepest folder there is.
  oxlu_clear_file_error();
  const oxlu::Namer namer{"./path.cfg", kOtherUser};
  EXPECT_EQ(hold(etc + "/new/", "", &namer).rc, OXLU_E_IO);
  EXPECT_EQ(file_error(), "./path.cfg leads to " + etc + "/new/, to be made in " + etc +
                              ", which belongs to uid 0, not to uid 65534 who owns ./path.cfg: not used");
  EXPECT_EQ(hold(mine + "/new/", "", &namer).rc, OXLU_E_NOENT);
}

// A path file that is a link in the owner's folder to a path file of
// root's (root's own HSM, elsewhere) sends root nowhere: the owner could
// not have written what it says.
TEST_F(Folders, APathFileLinkedToAnotherOwnersPathFileIsRefused) {
  zt::write_file((roots_ / "path.cfg").string(), "Hsm_login_config_path=" + (roots_ / "etc").string() + "\n");
  fs::create_symlink(roots_ / "path.cfg", "path.cfg");
  ASSERT_EQ(lchown("path.cfg", kOtherUser, kOtherUser), 0);
  char buf[256];
  size_t len = 0;
  uid_t owner = 7;
  EXPECT_EQ(oxlu::read_path_file("./path.cfg", buf, sizeof buf, &len, &owner), OXLU_E_IO);
  EXPECT_EQ(file_error(), "./path.cfg leads to " + fs::canonical(roots_ / "path.cfg").string() +
                              ", which belongs to uid 0, not to uid 65534 who owns .: not used");
  // To a path file of his own, it is his.
  zt::write_file("mine/path.cfg", "Hsm_login_config_path=" + fs::absolute("mine").string() + "\n");
  ASSERT_EQ(lchown("mine/path.cfg", kOtherUser, kOtherUser), 0);
  fs::remove("path.cfg");
  fs::create_symlink("mine/path.cfg", "path.cfg");
  ASSERT_EQ(lchown("path.cfg", kOtherUser, kOtherUser), 0);
  ASSERT_EQ(oxlu::read_path_file("./path.cfg", buf, sizeof buf, &len, &owner), OXLU_OK) << file_error();
  EXPECT_EQ(owner, kOtherUser);
  EXPECT_EQ(std::string(buf, len), "Hsm_login_config_path=" + fs::absolute("mine").string() + "\n");
  // A third user's link to it is his choice no more.
  ASSERT_EQ(chmod(".", 01777), 0);
  fs::remove("path.cfg");
  fs::create_symlink("mine/path.cfg", "path.cfg");
  ASSERT_EQ(lchown("path.cfg", kThirdUser, kThirdUser), 0);
  EXPECT_EQ(oxlu::read_path_file("./path.cfg", buf, sizeof buf, &len, &owner), OXLU_E_IO);
  EXPECT_EQ(file_error(), "./path.cfg is a link of uid 65533 in ., which belongs to uid 65534: not used");
}

// The folder held stays the folder judged: a swap of the path for a link to
// root's copy afterwards sends nothing there, and the next hold, seeing the
// path lead elsewhere, resolves it anew and refuses it.
TEST_F(Folders, AFolderSwappedAfterItIsHeldIsNeverTheOneUsed) {
  fs::create_directory("mine/Tkn01");
  ASSERT_EQ(chown("mine/Tkn01", kOtherUser, kOtherUser), 0);
  fs::create_directory(roots_ / "etc" / "copy");
  const Held h = hold("./", "mine/Tkn01");
  ASSERT_EQ(h.rc, OXLU_OK) << file_error();
  // The owner swaps his folder for a link to root's copy.
  ASSERT_EQ(zt::as_other_user([&] {
              if (::symlink((roots_ / "etc" / "copy").c_str(), "mine/swap") != 0) return 1;
              return ::renameat2(AT_FDCWD, "mine/Tkn01", AT_FDCWD, "mine/swap", RENAME_EXCHANGE) == 0 ? 0 : 2;
            }),
            0);
  // A file written through the folder held lands in the owner's folder.
  ASSERT_EQ(oxlu::write_file_atomic(oxlu::At{h.folder, "TknUser.cfg"}, "x\n", 2, 0600), OXLU_OK) << file_error();
  EXPECT_TRUE(fs::exists("mine/swap/TknUser.cfg"));
  EXPECT_TRUE(fs::is_empty(roots_ / "etc" / "copy"));
  // Held again: the path now leads elsewhere, and there it is judged anew.
  EXPECT_EQ(hold("./", "mine/Tkn01").rc, OXLU_E_IO);
  EXPECT_NE(file_error().find("./mine/Tkn01 leads to "), std::string::npos) << file_error();
}

// Levels made where missing are given to the owner of the folder each is
// made in; a link on the way is judged before anything is made through it.
TEST_F(Folders, MissingLevelsAreMadeForTheirFoldersOwner) {
  const Held h = hold("./", "Store/4711/Tkn01", nullptr, oxlu::Make::missing);
  ASSERT_EQ(h.rc, OXLU_OK) << file_error();
  for (const char* made : {"Store", "Store/4711", "Store/4711/Tkn01"}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(look(made).st_uid, kOtherUser);
  }
  link_as(kOtherUser, roots_ / "etc", "Other");
  EXPECT_EQ(hold("./", "Other/4711", nullptr, oxlu::Make::missing).rc, OXLU_E_IO);
  EXPECT_TRUE(fs::is_empty(roots_ / "etc"));
}

// One walked from a folder held: a folder of that name, judged there.
TEST_F(Folders, AFolderInAHeldOneIsWalkedFromItsDescriptor) {
  const Held mine = hold("./", "mine");
  ASSERT_EQ(mine.rc, OXLU_OK);
  oxlu::FolderRef deeper;
  ASSERT_EQ(oxlu::open_folder_in(mine.folder, "deeper", &deeper), OXLU_OK) << file_error();
  EXPECT_STREQ(deeper->path(), "./mine/deeper/");
  link_as(kOtherUser, roots_ / "etc", "mine/rooted");
  oxlu::FolderRef rooted;
  EXPECT_EQ(oxlu::open_folder_in(mine.folder, "rooted", &rooted), OXLU_E_IO);
  EXPECT_EQ(oxlu::open_folder_in(mine.folder, "../mine", &rooted), OXLU_E_ARG);
}

// A descriptor held whose number the host closed and reused names another
// file: the folder is then forgotten, never used or closed.
TEST_F(Folders, ADescriptorTheHostReusedIsForgottenNotClosed) {
  const Held h = hold("./", "mine");
  ASSERT_EQ(h.rc, OXLU_OK);
  const int number = h.folder->fd();
  ASSERT_EQ(close(number), 0);
  // The host's own, at that number.
  const int opened = open("mine/deeper", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(opened, 0);
  const int mine = opened == number ? opened : dup2(opened, number);
  if (opened != number) close(opened);
  ASSERT_EQ(mine, number);
  EXPECT_FALSE(h.folder->intact());
  // Held again: resolved anew, the host's descriptor left open.
  const Held again = hold("./", "mine");
  ASSERT_EQ(again.rc, OXLU_OK);
  EXPECT_NE(again.folder->fd(), number);
  oxlu::forget_held_folders();
  EXPECT_NE(fcntl(mine, F_GETFD), -1) << "the host's descriptor stays open";
  close(mine);
}

}  // namespace

// Links that lead round in a circle, or too long a chain, end the walk; a
// file on the way is no folder.
TEST(FolderWalk, LoopsAndFilesEndTheWalk) {
  zt::WorkDir dir;
  oxlu::forget_held_folders();
  fs::create_directory_symlink("b", "a");
  fs::create_directory_symlink("a", "b");
  zt::write_file("file", "x");
  oxlu::FolderRef f;
  errno = 0;
  EXPECT_EQ(oxlu::hold_folder("./", "a", nullptr, &f), OXLU_E_IO);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(oxlu::hold_folder("./", "file/x", nullptr, &f), OXLU_E_NOENT);
  EXPECT_EQ(errno, ENOTDIR);
  oxlu::forget_held_folders();
}
