// The resolver: root in a folder of uid 65534 follows a link there, or a path
// file of that user's, only to a folder of that user; the owner himself, and
// anyone in a folder of his own or of root's, goes wherever the links lead.
// What it gives is a descriptor of the folder judged, whatever stands at the
// path by the time it is used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "oxlu/file.h"
#include "oxlu/folder.h"
#include "support/as_other_user.h"
#include "support/file_faults.h"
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
    const oxlu::Namer namer{"./path.cfg", c.file_owner, false};
    const Held h = hold(c.prefix, "", &namer);
    EXPECT_EQ(h.rc == OXLU_OK, c.used) << file_error();
    if (!c.used) {
      EXPECT_EQ(file_error(),
                "./path.cfg leads to " + c.judged + ", which belongs to uid 0, not to uid 65534 who owns ./path.cfg: not used");
    }
  }
  // One still to be made is judged in the deepest folder there is.
  oxlu_clear_file_error();
  const oxlu::Namer namer{"./path.cfg", kOtherUser, false};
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


// Runs `fn` (which returns an exit status) in a child process: its exit
// status, -1 when it did not exit.
template <class Fn>
int in_child(Fn&& fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// What stands at `path` (not followed): its owner and mode.
struct stat look_at(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Another user's act placed at the walk's making of a level: right before
// its mkdirat, or right after it (before the walk's next file call), through
// the binary's stand-ins for the file calls (support/file_faults.h).
class ActAtMaking {
 public:
  ActAtMaking(bool after, std::function<void()> act) {
    State& s = state();
    s = State{};
    s.after = after;
    s.act = std::move(act);
    zt::file_faults::step_hook() = &on_call;
  }
  ~ActAtMaking() {
    zt::file_faults::step_hook() = nullptr;
    state() = State{};
  }
  ActAtMaking(const ActAtMaking&) = delete;
  ActAtMaking& operator=(const ActAtMaking&) = delete;
  [[nodiscard]] static bool done() { return state().done; }

 private:
  struct State {
    bool after = false;
    std::function<void()> act;
    bool armed = false;  // mkdirat met: the act is due at the next call
    bool done = false;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void on_call(const char* call) {
    State& s = state();
    if (s.done || !s.act) return;
    const bool making = std::strcmp(call, "mkdirat") == 0;
    if (making && s.after) {
      s.armed = true;
      return;
    }
    if (!making && !s.armed) return;
    s.done = true;  // the act's own calls are not the walk's
    s.act();
  }
};

// A level to be made where another user acts between the walk's look and
// its making, or between its making and its open: what then stands there
// is judged as any folder found is, and only an empty folder of root's is
// given to the owner (the one made here, or another root process's).
TEST_F(Folders, ALevelMadeMeanwhileByAnotherIsJudgedNeverTaken) {
  static constexpr char kRootsCopy[] =
      "belongs to uid 0, not to its folder's owner (uid 65534): not used; if it is the HSM's own, give it to him: "
      "chown -R 65534:65534 ./SwHsm/Tkn02";
  struct Case {
    const char* name;
    bool after;  // the act falls right after the mkdirat
    void (*act)();
    int rc;
    const char* error;  // the refusal's words after "./SwHsm/Tkn02 "
    uid_t owner;        // of what stands there afterwards
  };
  const Case cases[] = {
      {"nothing meanwhile", false, nullptr, OXLU_OK, "", kOtherUser},
      {"a third user's folder, open to all, made before the mkdirat", false,
       [] {
         ASSERT_EQ(mkdir("SwHsm/Tkn02", 0777), 0);
         ASSERT_EQ(chown("SwHsm/Tkn02", kThirdUser, kThirdUser), 0);
         ASSERT_EQ(chmod("SwHsm/Tkn02", 0777), 0);
       },
       OXLU_E_IO, "belongs to uid 65533, neither its folder's owner (uid 65534) nor the user running: not used",
       kThirdUser},
      {"a third user's link made before the mkdirat", false,
       [] {
         ASSERT_EQ(symlink("../mine", "SwHsm/Tkn02"), 0);
         ASSERT_EQ(lchown("SwHsm/Tkn02", kThirdUser, kThirdUser), 0);
       },
       OXLU_E_IO, "is a link of uid 65533 in ./SwHsm, which belongs to uid 65534: not used", kThirdUser},
      {"root's copy put in place before the mkdirat", false, [] { ASSERT_EQ(rename("SwHsm/copy", "SwHsm/Tkn02"), 0); },
       OXLU_E_IO, kRootsCopy, 0},
      {"root's copy put in place of the folder made, before it is opened", true,
       [] {
         ASSERT_EQ(rename("SwHsm/Tkn02", "SwHsm/made"), 0);
         ASSERT_EQ(rename("SwHsm/copy", "SwHsm/Tkn02"), 0);
       },
       OXLU_E_IO, kRootsCopy, 0},
      // Another root process making the same level: its folder, not yet
      // given, is finished here; or it finishes the one made here.
      {"another root process's folder, made before the mkdirat and not given yet", false,
       [] { ASSERT_EQ(mkdir("SwHsm/Tkn02", 0755), 0); }, OXLU_OK, "", kOtherUser},
      {"another root process holding the folder made, before it is opened", true,
       [] { EXPECT_EQ(in_child([] { return hold("./", "SwHsm/Tkn02").rc == OXLU_OK ? 0 : 1; }), 0); }, OXLU_OK, "",
       kOtherUser},
      {"the owner's own folder made before the mkdirat", false,
       [] {
         ASSERT_EQ(mkdir("SwHsm/Tkn02", 0755), 0);
         ASSERT_EQ(chown("SwHsm/Tkn02", kOtherUser, kOtherUser), 0);
       },
       OXLU_OK, "", kOtherUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxlu::forget_held_folders();
    oxlu_clear_file_error();
    fs::remove_all("SwHsm");
    // The owner's SwHsm/, open to all as the HSM serves it, and in it a copy
    // of root's (a file in it) that only its owner could move.
    ASSERT_TRUE(fs::create_directories("SwHsm/copy"));
    zt::write_file("SwHsm/copy/TknUser.cfg", "root's\n");
    ASSERT_EQ(chown("SwHsm", kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod("SwHsm", 01777), 0);
    Held h{};
    {
      const ActAtMaking placed(c.after, c.act != nullptr ? std::function<void()>(c.act) : nullptr);
      h = hold("./", "SwHsm/Tkn02", nullptr, oxlu::Make::missing);
      EXPECT_EQ(ActAtMaking::done(), c.act != nullptr);
    }
    EXPECT_EQ(h.rc, c.rc) << file_error();
    if (c.rc != OXLU_OK) {
      EXPECT_EQ(file_error(), std::string("./SwHsm/Tkn02 ") + c.error);
    }
    const struct stat there = look_at("SwHsm/Tkn02");
    EXPECT_EQ(there.st_uid, c.owner);
    if (c.owner == kThirdUser && S_ISDIR(there.st_mode)) {
      EXPECT_EQ(there.st_mode & 07777, 0777u);
    }
    if (c.owner == 0) {
      EXPECT_EQ(look_at("SwHsm/Tkn02/TknUser.cfg").st_uid, 0u);
      EXPECT_EQ(zt::read_file("SwHsm/Tkn02/TknUser.cfg"), "root's\n");
    }
  }
}

// Where the folder above is another user's, root gives him every folder it
// makes there: a folder of root's holding files at the HSM's own levels is
// a copy put in place of his, refused to root and to a third user alike. The owner, in
// his own folder, and anyone in root's go on as before.
TEST_F(Folders, AFolderOfRootsBelowAnotherUsersIsRefused) {
  struct Case {
    const char* name;
    uid_t runs;
    bool in_roots;  // the folder held is in root's folder, not in the owner's
    const char* rest;
    int rc;
  };
  ASSERT_TRUE(fs::create_directory("mine/copy"));  // root's, holding a file of root's
  zt::write_file("mine/copy/TknUser.cfg", "root's\n");
  const Case cases[] = {
      {"root, root's copy in the owner's folder", 0, false, "mine/copy", OXLU_E_IO},
      {"root, the owner's folder", 0, false, "mine/deeper", OXLU_OK},
      {"the owner, root's folder in his", kOtherUser, false, "mine/copy", OXLU_OK},
      {"a third user, root's folder in the owner's", kThirdUser, false, "mine/copy", OXLU_E_IO},
      {"root, root's folder in root's", 0, true, "etc", OXLU_OK},
  };
  const std::string roots = roots_.string() + "/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxlu::forget_held_folders();
    oxlu_clear_file_error();
    const std::string prefix = c.in_roots ? roots : "./";
    const auto run = [&] { return hold(prefix, c.rest).rc; };
    if (c.runs == 0) {
      EXPECT_EQ(run(), c.rc) << file_error();
    } else {
      EXPECT_EQ(zt::as_other_user(run, c.runs), c.rc);
    }
  }
  oxlu_clear_file_error();
  EXPECT_EQ(hold("./", "mine/copy").rc, OXLU_E_IO);
  EXPECT_EQ(file_error(),
            "./mine/copy belongs to uid 0, not to its folder's owner (uid 65534): not used; if it is the HSM's own, "
            "give it to him: chown -R 65534:65534 ./mine/copy");
  // Walked from a folder held, as a deletion does.
  const Held mine = hold("./", "mine");
  ASSERT_EQ(mine.rc, OXLU_OK);
  oxlu::FolderRef copy;
  EXPECT_EQ(oxlu::open_folder_in(mine.folder, "copy", &copy), OXLU_E_IO);
  EXPECT_FALSE(copy);
}

// A folder held for one user is no answer for another: after a seteuid the
// same path is judged again, for the user running now.
TEST_F(Folders, AFolderHeldForOneUserIsJudgedAgainForAnother) {
  link_as(kOtherUser, roots_ / "etc", "SwHsm");
  const int status = in_child([] {
    if (setegid(kOtherUser) != 0 || seteuid(kOtherUser) != 0) return 126;
    // The owner's link to root's folder: his own choice.
    const Held his = hold("./", "SwHsm");
    if (his.rc != OXLU_OK) return 1;
    if (seteuid(0) != 0 || setegid(0) != 0) return 126;
    if (his.folder->intact()) return 2;
    oxlu_clear_file_error();
    if (hold("./", "SwHsm").rc != OXLU_E_IO) return 3;
    if (file_error().find("./SwHsm leads to ") != 0) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// In a folder open to all (sticky and writable by all), where anyone may
// put a link, a link is followed only when it is the folder owner's or the
// running user's, as the kernel's fs.protected_symlinks=1 follows it.
TEST_F(Folders, InAFolderOpenToAllOnlyItsOwnersOrTheRunningUsersLinkIsFollowed) {
  struct Case {
    const char* name;
    uid_t folder_owner;
    mode_t mode;
    uid_t link_owner;
    uid_t runs;
    bool followed;
  };
  const Case cases[] = {
      {"root's folder, a third user's link, root runs", 0, 01777, kThirdUser, 0, false},
      {"root's folder, root's link, root runs", 0, 01777, 0, 0, true},
      {"root's folder, a third user's link, he runs", 0, 01777, kThirdUser, kThirdUser, true},
      {"root's folder, the owner's link, a third user runs", 0, 01777, kOtherUser, kThirdUser, false},
      {"the owner's folder, root's link, he runs", kOtherUser, 01777, 0, kOtherUser, false},
      {"the owner's folder, his link, root runs", kOtherUser, 01777, kOtherUser, 0, true},
      {"the owner's folder, root's link, root runs", kOtherUser, 01777, 0, 0, true},
      {"root's folder not open to all, a link of the third user's, root runs", 0, 0755, kThirdUser, 0, true},
  };
  ASSERT_EQ(chmod(roots_.c_str(), 0755), 0);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxlu::forget_held_folders();
    oxlu_clear_file_error();
    // The folder, its owner's folder in it, and the link to that.
    const fs::path shared = roots_ / ("shared" + std::to_string(i++));
    ASSERT_TRUE(fs::create_directories(shared / "target"));
    ASSERT_EQ(chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(chown((shared / "target").c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
    const fs::path link = shared / "link";
    fs::create_directory_symlink("target", link);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    const std::string prefix = link.string() + "/";
    const auto run = [&] { return hold(prefix).rc; };
    const int rc = c.runs == 0 ? run() : zt::as_other_user(run, c.runs);
    EXPECT_EQ(rc, c.followed ? OXLU_OK : OXLU_E_IO) << file_error();
    if (!c.followed && c.runs == 0) {
      EXPECT_EQ(file_error(), link.string() + " is a link of uid " + std::to_string(c.link_owner) + " in " +
                                  shared.string() + ", which belongs to uid " + std::to_string(c.folder_owner) +
                                  ": not used");
    }
  }
  // A path file that is such a link is not read either.
  const fs::path shared = roots_ / "paths";
  ASSERT_TRUE(fs::create_directory(shared));
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  zt::write_file((roots_ / "path.cfg").string(), "Hsm_login_config_path=/\n");
  char buf[64];
  size_t len = 0;
  uid_t owner = 7;
  for (const uid_t link_owner : {kThirdUser, uid_t{0}}) {
    SCOPED_TRACE(link_owner);
    const fs::path link = shared / ("path" + std::to_string(link_owner) + ".cfg");
    fs::create_symlink(roots_ / "path.cfg", link);
    ASSERT_EQ(lchown(link.c_str(), link_owner, link_owner), 0);
    oxlu_clear_file_error();
    const int rc = oxlu::read_path_file(link.c_str(), buf, sizeof buf, &len, &owner);
    if (link_owner == 0) {
      EXPECT_EQ(rc, OXLU_OK) << file_error();
      EXPECT_EQ(owner, 0u);
    } else {
      EXPECT_EQ(rc, OXLU_E_IO);
      EXPECT_EQ(file_error(), link.string() + " is a link of uid 65533 in " + shared.string() +
                                  ", which belongs to uid 0: not used");
    }
  }
}

// Root follows the owner's links, each judged, as far as the kernel follows
// links: a chain (each leading to the next) or links nested in each other's
// targets, up to 40 in all. The kernel is the oracle.
TEST_F(Folders, RootFollowsTheOwnersLinksAsFarAsTheKernelDoes) {
  struct Case {
    const char* name;
    int links;
    bool nested;  // each link's target goes through the next one
    bool served;
  };
  const Case cases[] = {
      {"a chain of 9", 9, false, true},   {"a chain of 40", 40, false, true}, {"a chain of 41", 41, false, false},
      {"12 nested", 12, true, true},      {"40 nested", 40, true, true},      {"41 nested", 41, true, false},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxlu::forget_held_folders();
    const std::string name = "k" + std::to_string(k++) + "_";
    for (int i = 1; i <= c.links; ++i) {
      const std::string next = i == c.links ? "mine" : name + std::to_string(i + 1);
      link_as(kOtherUser, c.nested && i < c.links ? next + "/../mine" : next, (name + std::to_string(i)).c_str());
    }
    const std::string first = name + "1";
    struct stat st {};
    const bool kernel = stat(first.c_str(), &st) == 0;
    EXPECT_EQ(kernel, c.served) << "the kernel: " << std::strerror(errno);
    errno = 0;
    const Held h = hold("./", first);
    EXPECT_EQ(h.rc, c.served ? OXLU_OK : OXLU_E_IO) << file_error();
    if (c.served) {
      ASSERT_TRUE(h.folder);
      EXPECT_EQ(h.folder->ino(), look("mine").st_ino);
    } else {
      EXPECT_EQ(errno, ELOOP);
    }
  }
}

// Out of descriptors, a walk from a folder held lets go of what the system
// keeps and tries once more: its copy of the descriptor it starts from is
// had, and the folder opened.
TEST_F(Folders, OutOfDescriptorsAWalkLetsGoOfWhatIsKeptAndTriesAgain) {
  const int status = in_child([] {
    const rlimit low{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 126;
    Held mine = hold("./", "mine");
    if (mine.rc != OXLU_OK || !mine.folder->kept()) return 1;
    // Kept between calls, used by no call now.
    if (hold("./", "mine/deeper").rc != OXLU_OK || hold("./", "").rc != OXLU_OK) return 2;
    // The host takes every descriptor left.
    while (dup(0) >= 0) {
    }
    if (errno != EMFILE) return 3;
    oxlu::FolderRef deeper;
    if (oxlu::open_folder_in(mine.folder, "deeper", &deeper) != OXLU_OK) return 4;
    return deeper && deeper->ino() == look("mine/deeper").st_ino ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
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
