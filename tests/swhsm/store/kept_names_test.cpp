// A process that keeps the files of the objects it read answers what a
// fresh process answers (each object's bytes and size, and the list) after
// the objects' names were led elsewhere: the
// token's folder moved aside and a new one made with a link to the old lock
// (and copies of the other files, one with another value), a hard-link
// snapshot put back after the process changed the token, and hand renames
// done at once (on a file system with change times in whole seconds, the
// same second as the file's last change): a link kept elsewhere and a copy
// renamed over the object, the object moved away and a copy written in its
// place, two objects exchanged, three renames. Each case runs on the test's
// own folder, on a tmpfs and on an ext4 made with 128-byte inodes (change
// times in whole seconds) on a loop device; the mounts live in a child's
// own mount namespace, and go with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "places.h"
#include "store_fixture.h"

namespace stt {
namespace {

namespace fs = std::filesystem;

// ---- What a process answers of a token ---------------------------------------------

constexpr uint32_t kX = 1, kY = 2, kZ = 3;  // Z: made by the process in one case

PERSISTENCY_INPUT token(const std::string& id) { return input("HSM0000000000042", id.c_str()); }
std::string folder_of(const std::string& id) { return "Store/HSM0000000000042/" + id; }

// A failure as its code, "(0x..)".
std::string failed(uint32_t rv) {
  char text[16];
  std::snprintf(text, sizeof text, "(0x%x)", static_cast<unsigned>(rv));
  return text;
}

std::string read_object(PERSISTENCY_INPUT in, uint32_t index) {
  std::vector<uint8_t> buf(STO_MAX_OBJECT_LEN);
  uint32_t len = static_cast<uint32_t>(buf.size());
  const uint32_t rv = Sto_GetObject(&in, index, buf.data(), &len);
  return rv == STO_OK ? std::string(buf.begin(), buf.begin() + len) : failed(rv);
}

std::string size_of(PERSISTENCY_INPUT in, uint32_t index) {
  uint32_t len = 0;
  const uint32_t rv = Sto_GetObjectSize(&in, index, &len);
  return rv == STO_OK ? std::to_string(len) : failed(rv);
}

// Which look at an object comes first after the change: its read, or its
// size (each may be told by the file kept; any look under the lock holds
// the folder anew, so only the first one shows what the file kept told).
enum class First { Read, Size };

// The object `first` read or sized first, then X, Y and Z as read and
// sized, and the indices the list names.
std::string answers(const std::string& id, uint32_t object, First first) {
  PERSISTENCY_INPUT in = token(id);
  std::string out = first == First::Read ? read_object(in, object) : size_of(in, object);
  for (const uint32_t index : {kX, kY, kZ}) {
    out.append(" ").append(std::to_string(index)).append("=").append(read_object(in, index));
    out.append(" size ").append(size_of(in, index));
  }
  STO_SEOBJ_LIST list{};
  const uint32_t rv = Sto_LoadObjectList(&in, &list);
  out += " list:";
  if (rv != STO_OK) return out + failed(rv);
  for (const STO_SEOBJ& e : list.seobj_array) {
    if (e.ObjIndex != 0) out.append(" ").append(std::to_string(e.ObjIndex));
  }
  return out;
}

// What a fresh process answers.
std::string fresh_answers(const std::string& id, uint32_t object, First first) {
  return fresh_process([&] { return answers(id, object, first); });
}

// ---- Hand changes ---------------------------------------------------------------------

// Each throws (std::filesystem) or returns false when it cannot be done.
bool put(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

// A copy of the folder `from` at `to`: each file a hard link (as `cp -al`
// makes), or a copy but for the names in `linked`.
void copy_folder(const std::string& from, const std::string& to, bool all_linked,
                 const std::vector<std::string>& linked = {}) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0 || ::mkdir(to.c_str(), st.st_mode & 07777) != 0) {
    throw fs::filesystem_error("cannot copy the folder", from, std::error_code(errno, std::generic_category()));
  }
  for (const auto& e : fs::directory_iterator(from)) {
    const std::string name = e.path().filename().string();
    const bool link = all_linked || std::find(linked.begin(), linked.end(), name) != linked.end();
    if (link) {
      fs::create_hard_link(e.path(), to + "/" + name);
    } else {
      fs::copy_file(e.path(), to + "/" + name);
      fs::permissions(to + "/" + name, e.status().permissions());
    }
  }
}

struct Case {
  const char* name;
  uint32_t object;  // the object looked at first after the change
  // Done with X and Y made and read twice (kept): what is done to the token.
  std::function<bool(const std::string& id)> change;
};

const Case kCases[] = {
    {"folder_linked_lock", kX,
     [](const std::string& id) {
       const std::string d = folder_of(id);
       fs::rename(d, d + ".aside");
       copy_folder(d + ".aside", d, false, {"objlist.lock"});
       fs::remove(d + "/1.obj");
       return put(d + "/1.obj", "x, the new folder's");
     }},
    {"snapshot_restore", kZ,
     [](const std::string& id) {
       const std::string d = folder_of(id);
       copy_folder(d, d + ".snapshot", true);
       PERSISTENCY_INPUT in = token(id);
       uint32_t z = 0;
       STO_SEOBJ e = entry("z", "lab", 1, 0, 1);
       uint8_t byte = 'z';
       if (Sto_DeleteObject(&in, kX) != STO_OK || Sto_CreateObject(&in, &z, &byte, 1, &e) != STO_OK || z != kZ ||
           read_object(in, kZ) != "z" || read_object(in, kZ) != "z") {
         return false;
       }
       fs::rename(d, d + ".live");
       fs::rename(d + ".snapshot", d);
       return true;
     }},
    {"linked_elsewhere_then_a_copy_renamed_over", kX,
     [](const std::string& id) {
       const std::string x = folder_of(id) + "/1.obj";
       fs::create_hard_link(x, id + "-x-kept-elsewhere");
       if (!put(x + ".copy", "x, the copy")) return false;
       fs::rename(x + ".copy", x);
       return true;
     }},
    {"moved_away_and_a_copy_written_in_its_place", kX,
     [](const std::string& id) {
       const std::string x = folder_of(id) + "/1.obj";
       fs::rename(x, id + "-x-moved-away");
       return put(x, "x, written in its place");
     }},
    {"exchanged_with_another_object", kX,
     [](const std::string& id) {
       const std::string x = folder_of(id) + "/1.obj", y = folder_of(id) + "/2.obj";
       return ::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE) == 0;
     }},
    {"three_renames", kY,
     [](const std::string& id) {
       const std::string x = folder_of(id) + "/1.obj", y = folder_of(id) + "/2.obj";
       fs::rename(x, id + "-x-on-the-way");
       fs::rename(y, x);
       fs::rename(id + "-x-on-the-way", y);
       return true;
     }},
};

// One case on token `id`: "" or what went wrong.
std::string run_case(const Case& c, const std::string& id, First first) {
  PERSISTENCY_INPUT in = token(id);
  if (Sto_CreateTokenStorage(&in) != STO_OK) return "the token's store was not made";
  uint32_t index = 0;
  STO_SEOBJ x = entry("x", "lab", 1, 0, 5), y = entry("y", "lab", 1, 0, 5);
  uint8_t xb[] = {'x', '-', 'o', 'l', 'd'}, yb[] = {'y', '-', 'o', 'l', 'd'};
  if (Sto_CreateObject(&in, &index, xb, 5, &x) != STO_OK || index != kX ||
      Sto_CreateObject(&in, &index, yb, 5, &y) != STO_OK || index != kY) {
    return "the objects were not made";
  }
  // Read twice: the second read is one through the files kept.
  for (int round = 0; round < 2; ++round) {
    if (read_object(in, kX) != "x-old" || read_object(in, kY) != "y-old") {
      return "the objects read wrong before the change";
    }
  }
  bool changed = false;
  try {
    changed = c.change(id);
  } catch (const std::exception& e) {
    return std::string("the change failed: ") + e.what();
  }
  if (!changed) return "the change failed";
  const std::string at_once = answers(id, c.object, first);
  const std::string next = answers(id, c.object, first);
  const std::string fresh = fresh_answers(id, c.object, first);
  if (at_once == fresh && next == fresh) return "";
  return "kept \"" + at_once + "\", then \"" + next + "\"; a fresh process \"" + fresh + "\"";
}

// Runs every case in the working directory, each with the read and with
// the size first: "" when the process that keeps its files answered as a
// fresh process does, at once and at the next look; else what differed.
std::string run_cases() {
  std::string report;
  int n = 0;
  for (const First first : {First::Read, First::Size}) {
    for (const Case& c : kCases) {
      if (std::string e = run_case(c, "Tkn" + std::to_string(++n), first); !e.empty()) {
        report += std::string("\n") + c.name + (first == First::Read ? ", read first: " : ", sized first: ") + e;
      }
    }
  }
  return report;
}

// ---- Where the cases run ---------------------------------------------------------------

class KeptNames : public zt::WorkDirTest, public ::testing::WithParamInterface<Place> {
 protected:
  void TearDown() override {
    swhsm::testing::clear_store_cache();
    WorkDirTest::TearDown();
  }
};

TEST_P(KeptNames, EachReadAnswersAsAFreshProcess) {
  const std::string report = run_in(GetParam(), run_cases);
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << name_of(GetParam()) << " cannot be had here: " << report.substr(5);
  EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(Places, KeptNames,
                         ::testing::Values(Place::TestFolder, Place::Tmpfs, Place::Ext4WholeSeconds),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace stt
