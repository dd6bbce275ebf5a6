// A host that closes the descriptor of one object file the module keeps, and
// only that one (the store's lock, its folder and the token file the module
// keeps stay open), then opens a file of its own, which takes that number:
// each object still reads as its own value, the number is never read,
// written or closed by the module, and the host's file stays open and as it
// was, through later reads, a creation and C_Finalize.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkcs11/host/kept_host.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
using kept::HostChild;

Bytes value_of_label(const std::string& label) { return ascii("the value of " + label + ", the object's own"); }

// The host's file at the number the module kept, and what it must stay.
struct HostFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string bytes;

  // "" while it is open at its number, the same file, its bytes and its
  // offset as the host left them.
  std::string lost() const {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::to_string(fd) + " closed";
    if (st.st_dev != dev || st.st_ino != ino) return std::to_string(fd) + " names another file";
    if (lseek(fd, 0, SEEK_CUR) != 0) return std::to_string(fd) + " read or written through its offset";
    std::string now(bytes.size() + 16, '\0');
    const ssize_t n = pread(fd, now.data(), now.size(), 0);
    if (n != static_cast<ssize_t>(bytes.size()) || now.compare(0, bytes.size(), bytes) != 0) {
      return std::to_string(fd) + " rewritten";
    }
    return "";
  }
};

class KeptObjectFileReused : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    add_token();
    work_ = fs::current_path().string();
  }

  // Every object's value, each read twice.
  static std::string read_all(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s,
                              const std::map<std::string, CK_OBJECT_HANDLE>& objects, const char* when) {
    for (int round = 0; round < 2; ++round) {
      for (const auto& [label, h] : objects) {
        Bytes got;
        if (const CK_RV rv = kept::value_of(p11, s, h, &got); rv != CKR_OK) {
          return std::string(when) + ": reading " + label + ": " + kept::rv_text(rv);
        }
        if (got != value_of_label(label)) {
          return std::string(when) + ": " + label + " read as \"" + std::string(got.begin(), got.end()) + "\"";
        }
      }
    }
    return "";
  }

  // Closes the first object file the module keeps and opens the host's own
  // file at its number, longer than any object file.
  std::string close_one_and_reuse(HostFile* own) {
    const std::vector<kept::Link> module = kept::links_into_hsm(work_);
    const kept::Link* object = nullptr;
    bool lock = false;
    for (const kept::Link& l : module) {
      if (object == nullptr && l.target.ends_with(".obj")) object = &l;
      lock = lock || l.target.ends_with("/objlist.lock");
    }
    if (object == nullptr || !lock) return "the module keeps no object file and lock:" + kept::shown(module);
    const std::string path = work_ + "/host-own";
    own->bytes = std::string(4096, 'h');
    const int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (w < 0 || write(w, own->bytes.data(), own->bytes.size()) != static_cast<ssize_t>(own->bytes.size())) {
      return "the host could not write its file";
    }
    close(w);
    if (close(object->fd) != 0) return "the host could not close " + std::to_string(object->fd);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return "the host could not open its file";
    if (fd != object->fd && (dup3(fd, object->fd, O_CLOEXEC) != object->fd || close(fd) != 0)) {
      return "the host could not take number " + std::to_string(object->fd);
    }
    struct stat st {};
    if (fstat(object->fd, &st) != 0) return "the host cannot look at its file";
    own->fd = object->fd;
    own->dev = st.st_dev;
    own->ino = st.st_ino;
    // Nothing else of the module's is touched.
    const std::vector<kept::Link> after = kept::links_into_hsm(work_);
    if (after.size() + 1 != module.size()) return "more than one of the module's descriptors went:" + kept::shown(after);
    return "";
  }

  std::string host() {
    if (const CK_RV rv = p11->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize: " + kept::rv_text(rv);
    CK_SESSION_HANDLE s = 0;
    if (std::string e = kept::open_user_session(p11, 0, &s); !e.empty()) return e;
    std::map<std::string, CK_OBJECT_HANDLE> objects;
    for (const char* label : {"first", "second", "third"}) {
      CK_OBJECT_HANDLE h = 0;
      if (const CK_RV rv = kept::create_data(p11, s, label, value_of_label(label), &h); rv != CKR_OK) {
        return std::string("creating ") + label + ": " + kept::rv_text(rv);
      }
      objects[label] = h;
    }
    if (std::string e = read_all(p11, s, objects, "before the close"); !e.empty()) return e;
    HostFile own;
    if (std::string e = close_one_and_reuse(&own); !e.empty()) return e;
    if (std::string e = read_all(p11, s, objects, "after the close"); !e.empty()) return e;
    if (const std::string lost = own.lost(); !lost.empty()) return "the host's file, after the reads: " + lost;
    CK_OBJECT_HANDLE h = 0;
    if (const CK_RV rv = kept::create_data(p11, s, "fourth", value_of_label("fourth"), &h); rv != CKR_OK) {
      return "creating fourth after the close: " + kept::rv_text(rv);
    }
    objects["fourth"] = h;
    if (std::string e = read_all(p11, s, objects, "after a creation"); !e.empty()) return e;
    if (const std::string lost = own.lost(); !lost.empty()) return "the host's file, after a creation: " + lost;
    if (const CK_RV rv = p11->C_Finalize(nullptr); rv != CKR_OK) return "C_Finalize: " + kept::rv_text(rv);
    if (const std::string lost = own.lost(); !lost.empty()) return "the host's file, after C_Finalize: " + lost;
    return "";
  }

  std::string work_;
};

TEST_F(KeptObjectFileReused, EachObjectReadsAsItsOwnAndTheHostsFileStays) {
  HostChild child([&](HostChild&) { return host(); });
  const HostChild::End end = child.finish();
  ASSERT_FALSE(end.hung) << "the host did not end";
  EXPECT_EQ(end.report, "");
  EXPECT_EQ(end.status, 0);
}

}  // namespace
}  // namespace zt
