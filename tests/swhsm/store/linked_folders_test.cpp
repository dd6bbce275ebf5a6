// A token's store in a folder another user owns, with root working in it,
// where that owner puts a link at a level of the store's path (Store/,
// Store/<sn>/, the token's folder) or writes the path file
// (sto_filepath.cfg): to a folder of root's (empty, or holding a backup copy
// of the store), root's calls used to make and change files there (a list,
// a lock and an object in an empty folder; a new object and a rewritten list
// in the backup). Such a folder is refused before anything is opened, made
// or changed there, with one line naming the link or path file, where it
// leads and the two owners; a link or path file to a folder of the owner's
// own is served as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/as_other_user.h"
#include "support/guarded_child.h"
#include "swhsm/store/store_fixture.h"

namespace stt {
namespace {

namespace fs = std::filesystem;

// What a folder holds, each entry by its path below it: kind, mode, owner
// and bytes.
std::map<std::string, std::string> tree(const std::string& top) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) what += " " + std::to_string(std::hash<std::string>{}(zt::read_file(e.path())));
    out[fs::relative(e.path(), top).string()] = what;
  }
  return out;
}

const char kSn[] = "./Store/HSM0000000000042";

class StoreFolderOfAnotherUser : public StoreWithTwo {
 protected:
  void SetUp() override {
    StoreWithTwo::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root; run as root to try it";
    ASSERT_TRUE(zt::give_tree_to_other_user());
    if (zt::as_other_user([] { return 0; }) != 0) GTEST_SKIP() << "cannot become user " << zt::kOtherUser << " here";
    roots_ = dir_->path() + ".roots";
    owners_ = dir_->path() + ".owners";
    ASSERT_TRUE(fs::create_directory(roots_));
    ASSERT_TRUE(fs::create_directory(owners_));
    ASSERT_EQ(chown(owners_.c_str(), zt::kOtherUser, zt::kOtherUser), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(roots_, ec);
    fs::remove_all(owners_, ec);
    StoreWithTwo::TearDown();
  }
  // Root's copy of what `from` holds, at `to` (root's, as a backup is).
  static void root_copy(const std::string& from, const std::string& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(to)) ASSERT_EQ(lchown(e.path().c_str(), 0, 0), 0);
  }
  // The owner moves the folder at `level` to `away` and puts a link to
  // `target` in its place (undone by put_back).
  static int link_level(const std::string& level, const std::string& away, const std::string& target) {
    return zt::as_other_user([&] {
      return ::rename(level.c_str(), away.c_str()) == 0 && ::symlink(target.c_str(), level.c_str()) == 0 ? 0 : 1;
    });
  }
  static void put_back(const std::string& level, const std::string& away) {
    ASSERT_EQ(unlink(level.c_str()), 0);
    ASSERT_EQ(rename(away.c_str(), level.c_str()), 0);
  }
  // Root's calls on Tkn01 and Tkn02, each as "<call> <code>: <file error>":
  // a login's list, an object written, one read, the two stores made, and
  // Tkn01's store released (a deletion or a reset). `fresh`: as a new
  // process starts them (else in the process that held the folders).
  std::string root_calls(bool fresh) {
    std::string out;
    const auto said = [&](const char* call, uint32_t rv) {
      out += std::string(call) + " " + std::to_string(rv) + ": " + file_error() + "\n";
      oxlu_clear_file_error();
    };
    if (fresh) (void)restart();
    oxlu_clear_file_error();
    STO_SEOBJ_LIST l{};
    said("load", Sto_LoadObjectList(&in_, &l));
    uint32_t i = 0;
    said("create", create("third", "c", &i));
    std::vector<uint8_t> buf(64);
    uint32_t len = static_cast<uint32_t>(buf.size());
    said("read", Sto_GetObject(&in_, 1, buf.data(), &len));
    said("make store", Sto_CreateTokenStorage(&in_));
    PERSISTENCY_INPUT second = input("HSM0000000000042", "Tkn02");
    said("make second", Sto_CreateTokenStorage(&second));
    const uint8_t (&sn)[16] = *reinterpret_cast<const uint8_t(*)[16]>("HSM0000000000042");
    said("release", sto::release_token_store(sn, "Tkn01"));
    return out;
  }
  // The answers of root_calls() when Tkn01's store is refused with `line`
  // (and Tkn02's too, when `second` is); its release answers `left`.
  static std::string refused(const std::string& line, bool second, const std::string& left) {
    const std::string failed = std::to_string(STO_ERR_FAILED) + ": " + line + "\n";
    return "load " + failed + "create " + failed + "read " + failed + "make store " + failed + "make second " +
           (second ? failed : "0: \n") + "release " + left + "\n";
  }
  // `level` linked by the owner (or, "", the path file written by the
  // owner) to a folder of the owner's own, where the owner moved what it
  // held: served, root's new object written there, the owner's.
  void expect_served(const std::string& level) {
    SCOPED_TRACE(level.empty() ? "the path file, to the owner's folder" : level + ", to the owner's folder");
    const std::string moved = owners_ + "/moved";
    const std::string name = std::to_string(next_) + ".obj";
    std::string object3;
    if (level.empty()) {
      ASSERT_EQ(zt::as_other_user([&] {
                  zt::write_file("./sto_filepath.cfg", "tknobj_config_path=" + moved + "\n");
                  return ::mkdir(moved.c_str(), 0755) == 0 && ::rename("./Store", (moved + "/Store").c_str()) == 0 ? 0
                                                                                                                   : 1;
                }),
                0);
      object3 = moved + "/Store/HSM0000000000042/Tkn01/" + name;
    } else {
      ASSERT_EQ(link_level(level, moved, moved), 0);
      object3 = moved + "/" + fs::relative(std::string(kSn) + "/Tkn01/" + name, level).string();
    }
    const zt::GuardedRun run = zt::run_guarded_text([&] {
      std::string out = "start " + std::to_string(restart()) + "\n";
      uint32_t i = 0;
      const uint32_t rv = create("third", "c", &i);
      out += "create " + std::to_string(rv) + " " + std::to_string(i) + "\n";
      out += "read " + object(i) + " " + object(2) + "\n";
      return out + file_error();
    });
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.text, "start 0\ncreate 0 " + std::to_string(next_) + "\nread third second\n");
    struct stat st {};
    ASSERT_EQ(stat(object3.c_str(), &st), 0) << object3;
    EXPECT_EQ(st.st_uid, zt::kOtherUser);
    // As it was.
    if (level.empty()) {
      fs::remove("./sto_filepath.cfg");
      ASSERT_EQ(rename((moved + "/Store").c_str(), "./Store"), 0);
      fs::remove(moved);
    } else {
      put_back(level, moved);
    }
    ASSERT_EQ(restart(), 0u);
    ASSERT_EQ(Sto_DeleteObject(&in_, next_++), STO_OK) << file_error();
  }
  std::string roots_, owners_;
  uint32_t next_ = 3;  // the index root's next object gets
};

// Each level of the store's path, linked by the owner to a folder of
// root's, empty or holding root's backup copy of what that level held: every
// call that would use it is refused, naming the link, and nothing there is
// made or changed, a deletion's release included; in a fresh process and in
// one that held the token's folder before the link was put in its place.
// Linked to a folder of the owner's own, it is served.
TEST_F(StoreFolderOfAnotherUser, ALevelLinkedToRootsFolderIsRefusedAndToTheOwnersServed) {
  const struct {
    std::string level, parent;
    bool second;  // Tkn02's store lies below the link too
  } levels[] = {
      {"./Store", ".", true},
      {kSn, "./Store", true},
      {std::string(kSn) + "/Tkn01", kSn, false},
  };
  for (const auto& lv : levels) {
    for (const bool backup : {false, true}) {
      for (const bool fresh : {true, false}) {
        SCOPED_TRACE(lv.level + (backup ? ", to a backup copy" : ", to an empty folder") +
                     (fresh ? ", a new process" : ", the folder held before"));
        const std::string target = roots_ + "/target";
        if (backup) {
          root_copy(lv.level, target);
        } else {
          ASSERT_TRUE(fs::create_directory(target));
        }
        const auto before = tree(roots_);
        ASSERT_EQ(link_level(lv.level, "./away", target), 0);
        const zt::GuardedRun run = zt::run_guarded_text([&] { return root_calls(fresh); });
        EXPECT_FALSE(run.hung);
        EXPECT_EQ(run.status, 0);
        const std::string line = lv.level + " leads to " + target + ", which belongs to uid 0, not to uid 65534 who owns " +
                                 lv.parent + ": not used";
        // What the link leads to is not the store's to remove: the release
        // leaves a store it finds there, and says so (an empty folder holds
        // none: nothing of the store's is left).
        const std::string left =
            lv.second && !backup
                ? "0: "
                : std::to_string(STO_ERR_LEFT) + ": " +
                      (lv.second ? line
                                 : lv.level + " is left as it is: it is a symbolic link, and the objects behind it "
                                              "are not the store's to remove; remove them by hand once they are not "
                                              "wanted");
        EXPECT_EQ(run.text, refused(line, lv.second, left));
        EXPECT_EQ(tree(roots_), before);
        put_back(lv.level, "./away");
        fs::remove_all(target);
        std::error_code ec;
        fs::remove_all(std::string(kSn) + "/Tkn02", ec);
        // Put back, the token is served again.
        EXPECT_EQ(restart(), 0u);
        EXPECT_EQ(object(2), "second");
      }
    }
    expect_served(lv.level);
  }
}

// The path file, the owner's, naming /dev/ or a folder of root's (empty, or
// holding root's backup copy of the store): refused at the start-up, named,
// and nothing is made there. Naming a folder of the owner's own, it is
// served.
TEST_F(StoreFolderOfAnotherUser, APathFileNamingRootsFolderIsRefusedAndTheOwnersServed) {
  for (const std::string& named : {std::string("/dev/"), roots_ + "/empty", roots_ + "/backup"}) {
    SCOPED_TRACE(named);
    if (named != "/dev/") {
      ASSERT_TRUE(fs::create_directory(named));
    }
    if (named == roots_ + "/backup") root_copy("./Store", named + "/Store");
    const bool dev_had_store = fs::exists("/dev/Store");
    const auto before = tree(roots_);
    ASSERT_EQ(zt::as_other_user([&] {
                zt::write_file("./sto_filepath.cfg", "tknobj_config_path=" + named + "\n");
                return 0;
              }),
              0);
    const zt::GuardedRun run = zt::run_guarded_text([&] {
      const uint32_t rv = restart();
      const std::string start = "start " + std::to_string(rv) + ": " + file_error() + "\n";
      oxlu_clear_file_error();
      return start + root_calls(false);
    });
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 0);
    const std::string shown = named == "/dev/" ? "/dev" : named;
    const std::string kNoStore = "the object store has no folder: ./sto_filepath.cfg was not accepted";
    EXPECT_EQ(run.text, "start " + std::to_string(STO_ERR_FAILED) + ": ./sto_filepath.cfg leads to " + shown +
                            ", which belongs to uid 0, not to uid 65534 who owns ./sto_filepath.cfg: not used\n" +
                            refused(kNoStore, true, std::to_string(STO_ERR_FAILED) + ": " + kNoStore));
    EXPECT_EQ(tree(roots_), before);
    EXPECT_EQ(fs::exists("/dev/Store"), dev_had_store);
    fs::remove("./sto_filepath.cfg");
    if (named != "/dev/") fs::remove_all(named);
  }
  expect_served("");
}

}  // namespace
}  // namespace stt
