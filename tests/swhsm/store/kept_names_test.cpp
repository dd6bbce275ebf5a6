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
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// What a fresh process answers: a child that forgets what its parent kept
// and starts the store anew.
std::string fresh_answers(const std::string& id, uint32_t object, First first) {
  int out[2];
  if (pipe(out) != 0) return "(no pipe)";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    Sto_ForgetParentState();
    const std::string a = restart() == STO_OK ? answers(id, object, first) : "(the store did not start)";
    const bool written = write(out[1], a.data(), a.size()) == static_cast<ssize_t>(a.size());
    _exit(written ? 0 : 1);
  }
  close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return "(no fresh process)";
  return got;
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

enum class Place { TestFolder, Tmpfs, Ext4WholeSeconds };

const char* name_of(Place p) {
  switch (p) {
    case Place::TestFolder: return "test_folder";
    case Place::Tmpfs: return "tmpfs";
    case Place::Ext4WholeSeconds: return "ext4_whole_second_times";
  }
  return "?";
}

// A file system image of 16 MiB (sparse) made by mkfs.ext4 with 128-byte
// inodes: no room for the nanoseconds of its times.
std::string make_ext4_image(const std::string& image) {
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, 16 << 20) != 0) return "cannot make the image file";
  close(fd);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("mkfs.ext4", "mkfs.ext4", "-q", "-F", "-I", "128", image.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return "cannot run mkfs.ext4";
  if (!WIFEXITED(st) || WEXITSTATUS(st) == 127) return "mkfs.ext4 is not installed";
  return WEXITSTATUS(st) == 0 ? "" : "mkfs.ext4 failed (exit " + std::to_string(WEXITSTATUS(st)) + ")";
}

// Puts `image` on a free loop device that lets go of it once nothing holds
// it (the mount gone) and mounts it at `at`; "" or why it cannot be had.
std::string mount_on_loop(const std::string& image, const std::string& at) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return std::string("no loop devices: /dev/loop-control: ") + std::strerror(errno);
  const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  std::string why = file < 0 ? "cannot open the image" : "";
  // Another process may take the free device first: a few tries.
  for (int attempt = 0; why.empty() && attempt < 8; ++attempt) {
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) {
      why = std::string("no free loop device: ") + std::strerror(errno);
      break;
    }
    const std::string dev = "/dev/loop" + std::to_string(n);
    const int loop = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      why = dev + ": " + std::strerror(errno);
      break;
    }
    loop_config config{};
    config.fd = static_cast<uint32_t>(file);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
      const int err = errno;
      close(loop);
      if (err == EBUSY) continue;
      why = std::string("cannot set up ") + dev + ": " + std::strerror(err);
      break;
    }
    // Held by the mount from here on; the device lets go of the image when
    // the last holder closes it.
    const int mounted = ::mount(dev.c_str(), at.c_str(), "ext4", 0, nullptr);
    const int err = errno;
    close(loop);
    close(file);
    close(control);
    return mounted == 0 ? "" : std::string("cannot mount ext4 from ") + dev + ": " + std::strerror(err);
  }
  if (file >= 0) close(file);
  close(control);
  return why.empty() ? "every free loop device was taken meanwhile" : why;
}

// In the child: the place made (a mount of its own namespace) and entered.
// "" or "skip:" and why it cannot be had.
std::string enter(Place place, const std::string& work) {
  if (place == Place::TestFolder) return "";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("skip:no mount namespace of its own: ") + std::strerror(errno);
  // Private first: nothing mounted here is seen outside, and it all goes
  // with the namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("skip:cannot make / private: ") + std::strerror(errno);
  }
  const std::string at = work + "/mounted";
  if (::mkdir(at.c_str(), 0755) != 0) return "cannot make the mount point";
  if (place == Place::Tmpfs) {
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
      return std::string("skip:cannot mount a tmpfs: ") + std::strerror(errno);
    }
  } else {
    if (std::string why = make_ext4_image(work + "/ext4.img"); !why.empty()) return "skip:" + why;
    if (std::string why = mount_on_loop(work + "/ext4.img", at); !why.empty()) return "skip:" + why;
    // What the cases stand on: change times in whole seconds.
    struct stat st {};
    const std::string probe = at + "/probe";
    if (!put(probe, "probe") || ::stat(probe.c_str(), &st) != 0 || ::unlink(probe.c_str()) != 0) {
      return "cannot make a file on the ext4 mounted";
    }
    if (st.st_ctim.tv_nsec != 0) return "the ext4 mounted keeps change times finer than a second";
  }
  return ::chdir(at.c_str()) == 0 ? "" : "cannot enter the mount";
}

class KeptNames : public zt::WorkDirTest, public ::testing::WithParamInterface<Place> {
 protected:
  void TearDown() override {
    swhsm::testing::clear_store_cache();
    WorkDirTest::TearDown();
  }
};

TEST_P(KeptNames, EachReadAnswersAsAFreshProcess) {
  const std::string work = fs::current_path().string();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string report = enter(GetParam(), work);
    if (report.empty()) {
      Sto_ForgetParentState();
      report = restart() == STO_OK ? run_cases() : "the store did not start";
    }
    // The working directory left before the mount goes.
    if (::chdir(work.c_str()) != 0) report += "\ncannot leave the mount";
    const bool written =
        report.empty() || write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    _exit(written ? 0 : 1);
  }
  close(out[1]);
  ASSERT_GT(pid, 0);
  std::string report;
  char buf[1024];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << name_of(GetParam()) << " cannot be had here: " << report.substr(5);
  EXPECT_EQ(report, "");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

INSTANTIATE_TEST_SUITE_P(Places, KeptNames,
                         ::testing::Values(Place::TestFolder, Place::Tmpfs, Place::Ext4WholeSeconds),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace stt
