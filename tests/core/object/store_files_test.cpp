// The object store's files as operators handle them, through the core:
// copies beside the originals, other editors, lists put back, damaged disks.
// Every token the case does not damage still logs in and reads every
// object, the files the case did not touch stay byte for byte, and what is
// damaged is refused, named, and never written over.
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "object_fixture.h"
#include "oxlu/notice.h"
#include "swhsm/sto.h"
#include "swhsm/testing.h"

namespace {

using namespace zt;

using Files = std::map<std::string, std::string>;

// Every file below ./Store with its bytes, lock files aside (their bytes are
// the store's change stamp).
Files store_files() {
  Files out;
  for (const auto& e : std::filesystem::recursive_directory_iterator("./Store")) {
    if (e.is_regular_file() && e.path().extension() != ".lock") out[e.path().string()] = read_file(e.path().string());
  }
  return out;
}

// The paths whose bytes differ, or that are in one and not the other.
std::vector<std::string> changed(const Files& a, const Files& b) {
  std::vector<std::string> out;
  for (const auto& [p, bytes] : a) {
    if (!b.count(p) || b.at(p) != bytes) out.push_back(p);
  }
  for (const auto& [p, bytes] : b) {
    if (!a.count(p)) out.push_back(p);
  }
  return out;
}

std::string file_error() {
  char why[512] = {};
  EXPECT_EQ(VRK_GetFileError(why, sizeof why), 0);
  return why;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Two tokens with data objects: the first with three (its list saved after
// the second kept as an older list), the second with two.
class StoreFiles : public ObjectHsm {
 protected:
  void SetUp() override {
    ObjectHsm::SetUp();
    if (HasFatalFailure()) return;
    // The files are the software store's; a secure element keeps its own.
    if (testbed) GTEST_SKIP() << "no software store on the test bed";
    other = create_token();
    for (uint8_t i = 0; i < 3; ++i) {
      const Bytes obj = make(kKinds[0], "d", "first", pattern(40, i));
      objects[{0, save(obj)}] = obj;
      if (i == 1) older_list = read_file(dir_of(tkn) + "objlist.cfg");
    }
    VRK_HANDLE s2 = user_session(other);
    for (uint8_t i = 0; i < 2; ++i) {
      const Bytes obj = make(kKinds[0], "e", "second", pattern(30, static_cast<uint8_t>(9 + i)), s2);
      objects[{1, save(obj, s2)}] = obj;
    }
    ASSERT_EQ(VRK_CloseTokenSession(s2), 0u);
    ASSERT_EQ(VRK_CloseTokenSession(s), 0u);
    s = 0;
  }

  static std::string dir_of(const std::vector<uint8_t>& id) {
    return std::string("./Store/") + kHsmSn + "/" + reinterpret_cast<const char*>(id.data()) + "/";
  }

  // A new start of the core, as a new process makes it.
  void restart() {
    ASSERT_EQ(VRK_Finalize(hsm), 0u);
    swhsm::testing::clear_store_cache();
    oxlu_forget_notices();
    ASSERT_EQ(VRK_Initialize(&hsm), 0u);
  }

  // Logs in to token `t` (0 the first, 1 the second) and reads each of its
  // objects that `want` names; the login's result.
  int log_in_and_read(int t, const std::set<uint32_t>& want) {
    std::vector<uint8_t>& id = t == 0 ? tkn : other;
    VRK_HANDLE h = token_session(id);
    const int rv = static_cast<int>(VRK_LoginTokenNormalUserByPin(h, u8(kUserPin), len(kUserPin)));
    if (rv == 0) {
      VRK_SEOBJ_LIST list;
      uint32_t count = 0;
      EXPECT_EQ(VRK_ListObjects(h, &list, &count), 0);
      EXPECT_EQ(count, want.size());
      for (uint32_t idx : want) EXPECT_EQ(read(idx, h), objects.at({t, idx})) << "token " << t << " object " << idx;
    }
    EXPECT_EQ(VRK_CloseTokenSession(h), 0u);
    return rv;
  }

  std::vector<uint8_t> other;
  std::map<std::pair<int, uint32_t>, Bytes> objects;
  std::string older_list;
};

TEST_F(StoreFiles, HandEditsAndCopiesLeaveEveryTokenServed) {
  const std::string first = dir_of(tkn), copy = first.substr(0, first.size() - 1) + ".bak/";
  const struct {
    const char* name;
    std::function<void()> edit;
    std::set<uint32_t> first_token_objects;
    std::vector<std::string> touched;
  } cases[] = {
      {"a copy of a token folder beside it",
       [&] {
         std::filesystem::copy(first, copy, std::filesystem::copy_options::recursive);
         write_file(copy + "7.obj", "a file of the copy's own");
       },
       {1, 2, 3},
       {copy}},
      {"the path file with CRLF and blanks", [] { write_file("sto_filepath.cfg", "tknobj_config_path=./ \t\r\n"); },
       {1, 2, 3},
       {}},
      {"an older list put back", [&] { write_file(first + "objlist.cfg", older_list); }, {1, 2}, {first + "objlist.cfg"}},
      {"the operator's files in a token folder",
       [&] {
         write_file(first + "notes.txt", "mine\r\n");
         write_file(first + "9.obj", "looks like an object");
       },
       {1, 2, 3},
       {first + "notes.txt", first + "9.obj"}},
  };
  const Files original = store_files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    const Files edited = store_files();
    restart();
    EXPECT_EQ(log_in_and_read(0, c.first_token_objects), 0);
    EXPECT_EQ(log_in_and_read(1, {1, 2}), 0);
    // A save and a delete on the edited token write nothing the case made.
    VRK_HANDLE h = user_session(tkn);
    const uint32_t idx = save(make(kKinds[0], "n", "new", pattern(8, 1), h), h);
    EXPECT_EQ(idx, 4u);  // above every file there, whichever list is served
    ASSERT_EQ(VRK_DeleteObject(h, idx), 0);
    ASSERT_EQ(VRK_CloseTokenSession(h), 0u);
    std::vector<std::string> diff = changed(edited, store_files());
    std::erase_if(diff, [&](const std::string& p) { return p == first + "objlist.cfg"; });  // its save and delete
    EXPECT_TRUE(diff.empty()) << diff.front();
    // Undo the case for the next.
    std::filesystem::remove_all(copy);
    std::filesystem::remove("sto_filepath.cfg");
    for (const auto& [p, bytes] : original) write_file(p, bytes);
    for (const std::string& t : c.touched) {
      if (!original.count(t)) std::filesystem::remove_all(t);
    }
    ASSERT_TRUE(changed(original, store_files()).empty());
  }
}

// A damaged list: a fresh login to its token is refused, and so is every
// list read and save of a session already logged in; the file is named and
// never written; the other token is served.
TEST_F(StoreFiles, DamagedListsAreRefusedAndNamed) {
  const std::string list = dir_of(tkn) + "objlist.cfg";
  const std::string good = read_file(list);
  const struct {
    const char* name;
    std::function<void()> damage;
    std::string why;
  } cases[] = {
      {"moved away", [&] { std::filesystem::rename(list, "objlist.cfg.moved"); },
       " is missing, and its folder holds object files (1.obj, 2.obj, 3.obj): no list is made in its place"},
      {"emptied", [&] { write_file(list, ""); }, " is damaged: 0 bytes, an object list has 40968"},
      {"cut short", [&] { write_file(list, good.substr(0, 40000)); }, " is damaged: 40000 bytes, an object list has 40968"},
      {"zero-filled", [&] { write_file(list, std::string(40968, '\0')); },
       " is damaged: it is blank, yet its folder holds object files (1.obj, 2.obj, 3.obj)"},
      {"random", [&] { write_file(list, random_bytes(40968, 3)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A session logged in before the damage.
    VRK_HANDLE live = user_session(tkn);
    c.damage();
    const Files damaged = store_files();
    // Another process's start-up: a fresh login.
    swhsm::testing::clear_store_cache();
    VRK_HANDLE h = token_session(tkn);
    EXPECT_NE(VRK_LoginTokenNormalUserByPin(h, u8(kUserPin), len(kUserPin)), 0u);
    const std::string why = file_error();
    EXPECT_EQ(why.rfind(list + (c.why.empty() ? " is damaged: " : c.why), 0), 0u) << why;
    EXPECT_EQ(VRK_CloseTokenSession(h), 0u);
    VRK_SEOBJ_LIST l;
    uint32_t count = 0;
    EXPECT_NE(VRK_ListObjects(live, &l, &count), 0);
    uint32_t found = 0;
    EXPECT_NE(VRK_FindObjectsLabel(live, VRK_OBJ_DATA, VRK_KEY_NONE, u8("first"), &found), 0);
    Bytes obj = make(kKinds[0], "x", "x", pattern(8, 2), live);
    uint32_t idx = 0;
    EXPECT_NE(VRK_SaveObject(live, obj.data(), static_cast<uint32_t>(obj.size()), &idx), 0);
    EXPECT_NE(VRK_DeleteObject(live, 1), 0);
    EXPECT_EQ(file_error().rfind(list, 0), 0u) << file_error();
    EXPECT_TRUE(changed(damaged, store_files()).empty());
    EXPECT_EQ(log_in_and_read(1, {1, 2}), 0);
    EXPECT_EQ(VRK_CloseTokenSession(live), 0u);
    std::filesystem::remove("objlist.cfg.moved");
    write_file(list, good);
    EXPECT_EQ(log_in_and_read(0, {1, 2, 3}), 0);
  }
}

// A damaged object file: every call that looks at it fails with one code,
// whatever the damage (emptied, cut, random), naming the file, which stays
// as it is; the token's other objects read.
TEST_F(StoreFiles, DamagedObjectFilesAreNamed) {
  const std::string path = dir_of(tkn) + "2.obj";
  const std::string good = read_file(path);
  const std::string cases[] = {"", good.substr(0, 40), good.substr(0, good.size() / 2), good.substr(0, 100),
                               random_bytes(good.size(), 4)};
  VRK_HANDLE h = user_session(tkn);
  for (const std::string& bad : cases) {
    SCOPED_TRACE(bad.size());
    write_file(path, bad);
    const std::string why =
        path + " is damaged: its " + std::to_string(bad.size()) + " bytes do not pass the object's integrity check";
    // As the module reads a token object: into a buffer that holds most.
    Bytes out(4096);
    uint32_t n = static_cast<uint32_t>(out.size());
    EXPECT_EQ(VRK_GetObject(h, 2, out.data(), &n), VRK_ERR_DEVICE);
    EXPECT_EQ(file_error(), why);
    VRK_UCHAR span = 0;
    const int exists = VRK_GetObjectLifeSpan(h, 2, &span);
    EXPECT_TRUE(exists == 0 || exists == VRK_ERR_DEVICE) << exists;
    EXPECT_EQ(VRK_DeleteObject(h, 2), VRK_ERR_DEVICE);
    EXPECT_EQ(file_error(), why);
    EXPECT_EQ(read_file(path), bad);
    EXPECT_EQ(read(1, h), objects.at({0, 1}));
  }
  write_file(path, good);
  EXPECT_EQ(read(2, h), objects.at({0, 2}));
  EXPECT_EQ(VRK_CloseTokenSession(h), 0u);
}

}  // namespace
