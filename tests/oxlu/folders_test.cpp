// Whose folders a path may lead to: root in a folder of uid 65534 follows a
// link there, or a path file of that user's, only to a folder of that user;
// the owner himself, and anyone in a folder of his own or of root's, goes
// wherever the links lead, as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "oxlu/file.h"
#include "support/as_other_user.h"
#include "support/workdir.h"

namespace {

namespace fs = std::filesystem;
using zt::kOtherUser;

constexpr uid_t kThirdUser = 65533;

std::string file_error() {
  char text[1024];
  oxlu_file_error(text, sizeof text);
  return text;
}

// A working directory of kOtherUser's (an HSM folder) holding "mine/", a
// folder of his, and beside it a folder of root's elsewhere.
class Folders : public zt::WorkDirTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be root in another user's folder";
    zt::WorkDirTest::SetUp();
    scratch_ = std::make_unique<zt::ScratchFolder>("roots");
    roots_ = scratch_->path();
    fs::create_directories(roots_ / "etc");
    fs::create_directories("mine/deeper");
    ASSERT_TRUE(zt::give_tree_to_other_user());
    oxlu_clear_file_error();
  }
  void TearDown() override {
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
  EXPECT_FALSE(oxlu::folder_may_be_used("./Store/4711/Tkn01"));
  const std::string want = "./Store leads to " + fs::canonical(roots_ / "etc").string() +
                           ", which belongs to uid 0, not to uid 65534 who owns .: not used";
  EXPECT_EQ(file_error(), want);
}

TEST_F(Folders, EachLevelIsJudged) {
  // A link of the owner's to a folder of his, then one level down a link
  // to root's folder.
  link_as(kOtherUser, fs::absolute("mine"), "Store");
  link_as(kOtherUser, roots_ / "etc", "mine/4711");
  EXPECT_TRUE(oxlu::folder_may_be_used("./Store"));
  EXPECT_FALSE(oxlu::folder_may_be_used("./Store/4711/Tkn01"));
  EXPECT_NE(file_error().find("./Store/4711 leads to "), std::string::npos) << file_error();
  EXPECT_NE(file_error().find("who owns ./Store: not used"), std::string::npos) << file_error();
  // An absolute path is walked the same way.
  EXPECT_FALSE(oxlu::folder_may_be_used((fs::current_path() / "Store/4711").c_str()));
}

TEST_F(Folders, WhatTheOwnerCouldReachIsServed) {
  struct Case {
    const char* name;
    const char* path;
  };
  link_as(kOtherUser, fs::absolute("mine"), "linked");
  link_as(kOtherUser, "mine/deeper", "relative");
  link_as(kOtherUser, roots_ / "nothing", "nowhere");  // made through by no one: mkdir refuses it
  const Case cases[] = {
      {"a plain folder", "./mine/deeper"},
      {"a link to the owner's folder", "./linked/deeper"},
      {"a relative link", "relative"},
      {"a level not made yet", "./mine/Tkn02/more"},
      {"a link to nowhere", "./nowhere"},
      {"the working folder", "./"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(oxlu::folder_may_be_used(c.path)) << c.name << ": " << file_error();
  }
}

TEST_F(Folders, TheOwnerAndFoldersOfRootsGoWhereTheirLinksLead) {
  link_as(kOtherUser, roots_ / "etc", "Store");
  // The owner himself: his choice.
  EXPECT_EQ(zt::as_other_user([] { return oxlu::folder_may_be_used("./Store/x") ? 0 : 1; }), 0);
  // A link in root's folder: root's choice, whoever runs.
  fs::create_directory_symlink(roots_ / "etc", roots_ / "link");
  EXPECT_TRUE(oxlu::folder_may_be_used((roots_ / "link").c_str()));
  EXPECT_EQ(zt::as_other_user([&] { return oxlu::folder_may_be_used((roots_ / "link").c_str()) ? 0 : 1; }), 0);
}

TEST_F(Folders, AThirdUsersLinkInTheOwnersFolderIsNotFollowed) {
  ASSERT_EQ(chmod(".", 01777), 0);  // anyone may add a name; only its maker may remove it
  link_as(kThirdUser, fs::absolute("mine"), "Tkn03");
  EXPECT_FALSE(oxlu::folder_may_be_used("./Tkn03"));
  EXPECT_EQ(file_error(), "./Tkn03 is a link of uid 65533 in ., which belongs to uid 65534: not used");
}

TEST_F(Folders, APathFileLeadsOnlyToItsOwnersFolders) {
  struct Case {
    const char* name;
    uid_t file_owner;
    fs::path folder;
    bool used;
  };
  const Case cases[] = {
      {"the owner's file to root's folder", kOtherUser, roots_ / "etc", false},
      {"the owner's file to /dev", kOtherUser, "/dev/", false},
      {"the owner's file to his folder", kOtherUser, fs::absolute("mine"), true},
      {"root's file to root's folder", 0, roots_ / "etc", true},
  };
  for (const Case& c : cases) {
    oxlu_clear_file_error();
    zt::write_file("path.cfg", "Hsm_login_config_path=" + c.folder.string() + "\n");
    ASSERT_EQ(lchown("path.cfg", c.file_owner, c.file_owner), 0);
    EXPECT_EQ(oxlu::folder_may_be_used(c.folder.c_str(), "./path.cfg"), c.used) << c.name;
    if (!c.used) {
      EXPECT_EQ(file_error(), "./path.cfg leads to " + fs::canonical(c.folder).string() +
                                  ", which belongs to uid 0, not to uid 65534 who owns ./path.cfg: not used")
          << c.name;
    }
  }
}

// A path file that is a link in the owner's folder to a path file of
// root's (root's own HSM, elsewhere) sends root nowhere: the owner could
// not have written what it says.
TEST_F(Folders, APathFileLinkedToAnotherOwnersPathFileIsRefused) {
  zt::write_file((roots_ / "path.cfg").string(), "Hsm_login_config_path=" + (roots_ / "etc").string() + "\n");
  fs::create_symlink(roots_ / "path.cfg", "path.cfg");
  ASSERT_EQ(lchown("path.cfg", kOtherUser, kOtherUser), 0);
  EXPECT_FALSE(oxlu::folder_may_be_used((roots_ / "etc").c_str(), "./path.cfg"));
  EXPECT_EQ(file_error(), "./path.cfg leads to " + fs::canonical(roots_ / "path.cfg").string() +
                              ", which belongs to uid 0, not to uid 65534 who owns .: not used");
  // To a path file of his own, it is his.
  zt::write_file("mine/path.cfg", "Hsm_login_config_path=" + fs::absolute("mine").string() + "\n");
  ASSERT_EQ(lchown("mine/path.cfg", kOtherUser, kOtherUser), 0);
  fs::remove("path.cfg");
  fs::create_symlink("mine/path.cfg", "path.cfg");
  ASSERT_EQ(lchown("path.cfg", kOtherUser, kOtherUser), 0);
  EXPECT_TRUE(oxlu::folder_may_be_used(fs::absolute("mine").c_str(), "./path.cfg")) << file_error();
}

}  // namespace

// A folder is opened without judging only when no link stands anywhere on
// its path: a link at any level, the last included, sends the caller to the
// judging (ELOOP), whoever owns it.
TEST(FoldersWithoutLinks, OpenOnlyWhereNoLinkStandsOnThePath) {
  zt::WorkDir dir;
  fs::create_directories("mine/deeper");
  fs::create_directory_symlink("mine", "linked");
  fs::create_directory_symlink("deeper", "mine/last");
  zt::write_file("file", "x");
  const struct {
    const char* path;
    int err;  // 0: opened
  } cases[] = {
      {"mine/deeper", 0},     {"./mine/deeper/", 0},      {"linked/deeper", ELOOP},
      {"./mine/last", ELOOP}, {"nowhere/deeper", ENOENT}, {"file", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    const int fd = oxlu::open_folder_without_links(c.path);
    if (c.err == 0) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      struct stat opened {}, named {};
      EXPECT_EQ(fstat(fd, &opened), 0);
      EXPECT_EQ(stat(c.path, &named), 0);
      EXPECT_EQ(opened.st_ino, named.st_ino);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.err);
    }
  }
}
