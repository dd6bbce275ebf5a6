// What a failed change removes: only the very files it made. An operator's
// file renamed onto the name of one of them while the change ran (a new
// object's file, a replacement's temporary file) stays, named, and the
// token holds what it held. Removal by name alone used to take the
// operator's file with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support/full_disk.h"
#include "swhsm/store/store_fixture.h"
#include "swhsm/testing.h"

namespace stt {
namespace {

constexpr char kOperators[] = "the operator's";

// The store's renames of a temporary file over the file whose name holds
// `marker` fail with EIO, once, right after an operator's file was renamed
// onto that temporary file's name.
class RenameFailsOnceAFileIsPutInPlace {
 public:
  explicit RenameFailsOnceAFileIsPutInPlace(const char* marker) {
    state() = State{marker, ""};
    swhsm::testing::set_store_calls(&kCalls);
  }
  ~RenameFailsOnceAFileIsPutInPlace() { swhsm::testing::set_store_calls(nullptr); }
  RenameFailsOnceAFileIsPutInPlace(const RenameFailsOnceAFileIsPutInPlace&) = delete;
  RenameFailsOnceAFileIsPutInPlace& operator=(const RenameFailsOnceAFileIsPutInPlace&) = delete;
  static const std::string& path() { return state().put; }

 private:
  struct State {
    std::string marker, put;
  };
  static State& state() {
    static State s;
    return s;
  }
  static int rename_or_fail(const char* from, const char* to) {
    State& s = state();
    if (!s.put.empty() || std::strstr(to, s.marker.c_str()) == nullptr) return ::rename(from, to);
    const std::string beside = std::string(from) + ".operator";
    zt::write_file(beside, kOperators);
    if (::rename(beside.c_str(), from) == 0) s.put = from;
    errno = EIO;
    return -1;
  }
  static constexpr swhsm::testing::StoreCalls kCalls{rename_or_fail, nullptr, nullptr, nullptr};
};

using MadeFiles = StoreWithTwo;

TEST_F(MadeFiles, AFailedChangeRemovesOnlyTheFilesItMade) {
  const auto save_list = [&] {
    STO_SEOBJ_LIST l = load();
    l.seobj_array[0].ObjLabel[0] = 'L';
    return Sto_SaveObjectList(&in_, &l);
  };
  enum class Fault { full_disk, rename };
  const struct {
    const char* name;
    Fault fault;
    const char* marker;  // the name of the file the fault meets
    std::function<uint32_t()> change;
    uint32_t answer;
    uint32_t objects;  // what the token holds after it
  } cases[] = {
      {"a new object's file", Fault::full_disk, "3.obj",
       [&] {
         uint32_t i = 0;
         return create("third", "c", &i);
       },
       STO_ERR_FAILED, 2},
      {"an object's replacement", Fault::full_disk, "1.obj.tmp.", [&] { return update(1, "FIRST", "a"); },
       STO_ERR_FAILED, 2},
      {"a list's replacement, written", Fault::full_disk, "objlist.cfg.tmp.", save_list, STO_ERR_FAILED, 2},
      {"a list's replacement, renamed", Fault::rename, "objlist.cfg", save_list, STO_ERR_FAILED, 2},
      // An earlier version's lock, open to all, is replaced by an owner-only
      // copy as a change takes it; where that cannot be, the change goes on
      // under the old one. (Its list read before, the change does not look
      // through the folder, whose dead writers' temporary files, any file of
      // their names' form, go on the way.)
      {"the lock's owner-only copy", Fault::rename, "objlist.lock",
       [&] {
         (void)load();
         std::filesystem::permissions(dir() + "objlist.lock", std::filesystem::perms::others_read,
                                      std::filesystem::perm_options::add);
         uint32_t i = 0;
         return create("third", "c", &i);
       },
       STO_OK, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string put;
    testing::internal::CaptureStderr();
    uint32_t rv;
    if (c.fault == Fault::full_disk) {
      zt::FullOnceAFileIsPutInPlace full(c.marker, kOperators);
      rv = c.change();
      put = full.path();
    } else {
      RenameFailsOnceAFileIsPutInPlace fails(c.marker);
      rv = c.change();
      put = fails.path();
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rv, c.answer) << file_error();
    ASSERT_FALSE(put.empty()) << "the fault was not met";
    EXPECT_EQ(zt::read_file(put), kOperators) << said;
    const std::string name = std::filesystem::path(put).filename().string();
    EXPECT_NE(said.find(dir() + name + " is left as it is: it is not the file the failed change wrote"),
              std::string::npos)
        << said;
    EXPECT_EQ(load().ObjNum, c.objects);
    EXPECT_EQ(object(1), "first");
    EXPECT_EQ(load().seobj_array[0].ObjLabel[0], 'l');
    std::filesystem::remove(put);
    ASSERT_EQ(restart(), 0u);
  }
}

}  // namespace
}  // namespace stt
