// A host that closes every descriptor above 2 behind the module's back (a
// daemon's clean-up, a sandbox's set-up: close_range) once it has logged
// in to two empty tokens, or once the module keeps the files of the objects
// it made and read there, and opens descriptors of its own, which take the
// numbers the module kept: folders and files of its own (of the kind the
// module kept there, or of the other kind), the store's own files and
// folders each at another's number, or nothing at all (the module's next
// opens take them). The host goes on with its sessions: every object's size
// is its own, every read answers the object's own value, an object made
// after the close is in its token (after a restart too), nothing is written
// into the host's folders, and none of the host's descriptors is closed, by
// the calls or by C_Finalize.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "pkcs11/host/kept_host.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
using kept::HostChild;

constexpr CK_SLOT_ID kSlots = 2;
constexpr int kObjects = 5;     // per token, before the close
constexpr size_t kHostOwns = 40;  // descriptors the host opens after the close
const std::string kOwn = "own";  // the host's folder, in the working directory

// When the host closes: once it has logged in to each token, still empty,
// and looked for objects there; or once it has made and read them all.
enum class Moment { after_a_first_look, after_reads };
enum class Fill { same_kind, other_kind, store_rotated, left_free };

struct Case {
  const char* name;
  Moment moment;
  Fill fill;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string label_of(CK_SLOT_ID slot, const std::string& which) { return "t" + std::to_string(slot) + "-" + which; }
// Longer in the second token, so that an object of one token is never the
// size of the other's of the same index.
Bytes value_of_label(const std::string& label) {
  return ascii("the value of " + label + ", nobody else's" + std::string(label[1] == '0' ? 0 : 48, '.'));
}

// A descriptor the host opened after the close, and what it must still be.
struct Own {
  int fd;
  dev_t dev;
  ino_t ino;
  std::string folder;  // a folder of the host's: must stay empty
  std::string bytes;   // a file of the host's: must still hold these
  bool file = false;
};

// The host's descriptors after the close.
class HostOwns {
 public:
  // Opens `path` (a folder, or a file of the host's holding `bytes`) at
  // number `at`, or at the lowest free one (-1).
  bool open_at(int at, const std::string& path, bool folder, const std::string& bytes, bool own) {
    if (!folder && own) {
      const int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (w < 0 || write(w, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
      close(w);
    }
    if (folder && own && mkdir(path.c_str(), 0700) != 0) return false;
    int fd = open(path.c_str(), folder ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : (own ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    if (at >= 0 && fd != at) {
      if (dup3(fd, at, O_CLOEXEC) != at) return false;
      close(fd);
      fd = at;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    owns_.push_back({fd, st.st_dev, st.st_ino, folder && own ? path : "", own && !folder ? bytes : "", !folder});
    return true;
  }
  bool pipe_at_lowest() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    for (const int fd : p) {
      struct stat st {};
      if (fstat(fd, &st) != 0) return false;
      owns_.push_back({fd, st.st_dev, st.st_ino, "", "", false});
    }
    return true;
  }
  size_t size() const { return owns_.size(); }

  // What of the host's is no longer as it opened it ("": all is).
  std::string lost() const {
    std::string out;
    for (const Own& o : owns_) {
      struct stat st {};
      if (fstat(o.fd, &st) != 0) {
        out += " " + std::to_string(o.fd) + " closed;";
        continue;
      }
      if (st.st_dev != o.dev || st.st_ino != o.ino) out += " " + std::to_string(o.fd) + " names another file;";
      if (!o.folder.empty() && !fs::is_empty(o.folder)) {
        out += " " + o.folder + " written into:";
        for (const auto& e : fs::directory_iterator(o.folder)) out += " " + e.path().filename().string();
        out += ";";
      }
      if (!o.bytes.empty()) {
        std::string now(o.bytes.size() + 16, '\0');
        const ssize_t n = pread(o.fd, now.data(), now.size(), 0);
        if (n != static_cast<ssize_t>(o.bytes.size()) || now.compare(0, o.bytes.size(), o.bytes) != 0) {
          out += " " + std::to_string(o.fd) + " rewritten;";
        }
      }
    }
    return out;
  }

 private:
  std::vector<Own> owns_;
};

class KeptAfterAClose : public P11Test, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    for (CK_SLOT_ID i = 0; i < kSlots; ++i) add_token();
    work_ = fs::current_path().string();
  }

  // The size of every object the host made, as C_GetObjectSize answers it
  // (a look at the object's file in its token's store folder, not a read).
  std::string sizes(const std::map<std::string, CK_OBJECT_HANDLE>& objects, const CK_SESSION_HANDLE (&s)[kSlots],
                    std::map<std::string, CK_ULONG>* out) {
    for (const auto& [label, h] : objects) {
      CK_ULONG size = 0;
      if (const CK_RV rv = p11->C_GetObjectSize(s[label[1] - '0'], h, &size); rv != CKR_OK) {
        return "the size of " + label + ": " + kept::rv_text(rv);
      }
      (*out)[label] = size;
    }
    return "";
  }

  // Reads every object the host made, each token's in turn from its last,
  // and checks each value.
  std::string read_all(const std::map<std::string, CK_OBJECT_HANDLE>& objects, const CK_SESSION_HANDLE (&s)[kSlots],
                       const char* when) {
    std::vector<std::pair<std::string, CK_OBJECT_HANDLE>> order(objects.rbegin(), objects.rend());
    std::stable_partition(order.begin(), order.end(), [](const auto& o) { return o.first[1] == '1'; });
    for (const auto& [label, h] : order) {
      Bytes got;
      const CK_RV rv = kept::value_of(p11, s[label[1] - '0'], h, &got);
      if (rv != CKR_OK) return std::string(when) + ": reading " + label + ": " + kept::rv_text(rv);
      if (got != value_of_label(label)) {
        return std::string(when) + ": " + label + " read as \"" + std::string(got.begin(), got.end()) + "\"";
      }
    }
    return "";
  }

  // The module's descriptors closed, and the host's own opened in their place.
  std::string close_and_fill(HostOwns* own) {
    const std::vector<kept::Link> module = kept::links_into_hsm(work_);
    if (module.empty()) return "the module keeps nothing to close";
    if (GetParam().moment == Moment::after_reads &&
        std::none_of(module.begin(), module.end(), [](const kept::Link& l) { return l.target.ends_with(".obj"); })) {
      return "the module keeps no object file to close:" + kept::shown(module);
    }
    // What the module kept, by kind.
    std::vector<std::pair<int, std::string>> folders, files;
    for (const kept::Link& l : module) {
      struct stat st {};
      if (fstat(l.fd, &st) != 0) return "cannot look at " + std::to_string(l.fd);
      (S_ISDIR(st.st_mode) ? folders : files).emplace_back(l.fd, l.target);
    }
    // Every descriptor above 2 but the host's two pipes to the test.
    if (close_range(HostChild::kDown + 1, ~0U, 0) != 0) return "close_range failed";
    if (mkdir(kOwn.c_str(), 0700) != 0 && errno != EEXIST) return "no folder of the host's";
    const auto own_name = [&](const char* kind, size_t i) { return kOwn + "/" + kind + std::to_string(i); };
    const auto bytes_of = [](size_t i) { return "the host's own bytes, file " + std::to_string(i); };
    bool ok = true;
    switch (GetParam().fill) {
      case Fill::same_kind:
      case Fill::other_kind: {
        const bool swap = GetParam().fill == Fill::other_kind;
        for (size_t i = 0; i < folders.size(); ++i) {
          ok = ok && own->open_at(folders[i].first, own_name(swap ? "f" : "d", i), !swap, bytes_of(i), true);
        }
        for (size_t i = 0; i < files.size(); ++i) {
          const size_t n = folders.size() + i;
          ok = ok && own->open_at(files[i].first, own_name(swap ? "d" : "f", n), swap, bytes_of(n), true);
        }
        break;
      }
      case Fill::store_rotated:
        // Each number the module kept now names another of the same kind.
        for (const auto* kind : {&folders, &files}) {
          for (size_t i = 0; i < kind->size(); ++i) {
            const std::string target = (*kind)[(i + 1) % kind->size()].second;
            ok = ok && own->open_at((*kind)[i].first, target, kind == &folders, "", false);
          }
        }
        break;
      case Fill::left_free:
        return "";
    }
    if (!ok) return std::string("the host could not open its own: ") + std::strerror(errno);
    // And more of its own, at the lowest numbers left.
    for (size_t i = own->size(); own->size() < kHostOwns; ++i) {
      const bool opened = i % 2 == 0 ? own->pipe_at_lowest()
                                     : own->open_at(-1, own_name("f", 100 + i), false, bytes_of(100 + i), true);
      if (!opened) {
        return "the host could not open more of its own";
      }
    }
    return "";
  }

  // The host: makes and reads objects in two tokens, closes every
  // descriptor above 2 at the moment the case names, opens its own, and
  // goes on.
  std::string host() {
    if (const CK_RV rv = p11->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize: " + kept::rv_text(rv);
    HostOwns own;
    CK_SESSION_HANDLE s[kSlots] = {};
    for (CK_SLOT_ID slot = 0; slot < kSlots; ++slot) {
      if (std::string e = kept::open_user_session(p11, slot, &s[slot]); !e.empty()) return e;
      CK_RV rv = CKR_OK;
      if (!kept::find(p11, s[slot], "", &rv).empty() || rv != CKR_OK) return "a new token not empty";
    }
    if (GetParam().moment == Moment::after_a_first_look) {
      if (std::string e = close_and_fill(&own); !e.empty()) return e;
    }
    std::map<std::string, CK_OBJECT_HANDLE> objects;
    for (CK_SLOT_ID slot = 0; slot < kSlots; ++slot) {
      for (int i = 0; i < kObjects; ++i) {
        const std::string label = label_of(slot, std::to_string(i));
        CK_OBJECT_HANDLE h = 0;
        if (const CK_RV rv = kept::create_data(p11, s[slot], label, value_of_label(label), &h); rv != CKR_OK) {
          return "creating " + label + ": " + kept::rv_text(rv);
        }
        objects[label] = h;
      }
    }
    for (const char* when : {"first read", "second read"}) {
      if (std::string e = read_all(objects, s, when); !e.empty()) return e;
    }
    std::map<std::string, CK_ULONG> before;
    if (std::string e = sizes(objects, s, &before); !e.empty()) return e;
    if (GetParam().moment == Moment::after_reads) {
      if (std::string e = close_and_fill(&own); !e.empty()) return e;
    }
    // The store's folder held for a look at a size is its own still, whatever
    // now stands at the number it had (before any read after the close).
    std::map<std::string, CK_ULONG> after;
    if (std::string e = sizes(objects, s, &after); !e.empty()) return e + " after the close";
    if (after != before) return "the objects' sizes changed across the close";
    for (const char* when : {"first read after the close", "second read after the close"}) {
      if (std::string e = read_all(objects, s, when); !e.empty()) return e;
    }
    for (CK_SLOT_ID slot = 0; slot < kSlots; ++slot) {
      const std::string label = label_of(slot, "new");
      CK_OBJECT_HANDLE h = 0;
      if (const CK_RV rv = kept::create_data(p11, s[slot], label, value_of_label(label), &h); rv != CKR_OK) {
        return "creating " + label + " after the close: " + kept::rv_text(rv);
      }
      objects[label] = h;
      CK_RV rv = CKR_OK;
      const std::vector<CK_OBJECT_HANDLE> found = kept::find(p11, s[slot], label, &rv);
      if (rv != CKR_OK || found != std::vector<CK_OBJECT_HANDLE>{h}) return label + " not found in its token";
    }
    if (std::string e = read_all(objects, s, "read after the creates"); !e.empty()) return e;
    if (const std::string lost = own.lost(); !lost.empty()) return "the host's own, after the calls:" + lost;
    if (const CK_RV rv = p11->C_Finalize(nullptr); rv != CKR_OK) return "C_Finalize: " + kept::rv_text(rv);
    if (const std::string lost = own.lost(); !lost.empty()) return "the host's own, after C_Finalize:" + lost;
    return "";
  }

  std::string work_;
};

TEST_P(KeptAfterAClose, HostProcessLosesNothingAndTheModuleReadsAndWritesRight) {
  HostChild child([&](HostChild&) { return host(); });
  const HostChild::End end = child.finish();
  ASSERT_FALSE(end.hung) << "the host did not end";
  EXPECT_EQ(end.report, "");
  EXPECT_EQ(end.status, 0);

  // A restart (another process): every object in its own token, with its
  // own value, the ones made after the close among them.
  initialize();
  for (CK_SLOT_ID slot = 0; slot < kSlots; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(kept::open_user_session(p11, slot, &s), "");
    CK_RV rv = CKR_OK;
    EXPECT_EQ(kept::find(p11, s, "", &rv).size(), static_cast<size_t>(kObjects + 1));
    EXPECT_EQ(rv, CKR_OK);
    std::vector<std::string> labels = {"new"};
    for (int i = 0; i < kObjects; ++i) labels.push_back(std::to_string(i));
    for (const std::string& which : labels) {
      const std::string label = label_of(slot, which);
      const std::vector<CK_OBJECT_HANDLE> found = kept::find(p11, s, label, &rv);
      ASSERT_EQ(found.size(), 1u) << label;
      Bytes got;
      EXPECT_EQ(kept::value_of(p11, s, found[0], &got), CKR_OK) << label;
      EXPECT_EQ(got, value_of_label(label)) << label;
    }
  }
  // Nothing of the store's written where the host's own folders were: its
  // files (f*) and empty folders (d*) alone.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(kOwn, ec)) {
    const std::string name = e.path().filename().string();
    const bool host_s = e.path().parent_path() == kOwn &&
                        (e.is_directory() ? name[0] == 'd' && fs::is_empty(e.path()) : name[0] == 'f');
    EXPECT_TRUE(host_s) << e.path() << " in the host's folder";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Closes, KeptAfterAClose,
    ::testing::Values(Case{"after_a_first_look_own_of_the_same_kind", Moment::after_a_first_look, Fill::same_kind},
                      Case{"after_a_first_look_own_of_the_other_kind", Moment::after_a_first_look, Fill::other_kind},
                      Case{"after_a_first_look_store_rotated", Moment::after_a_first_look, Fill::store_rotated},
                      Case{"after_a_first_look_left_free", Moment::after_a_first_look, Fill::left_free},
                      Case{"after_reads_own_of_the_same_kind", Moment::after_reads, Fill::same_kind},
                      Case{"after_reads_own_of_the_other_kind", Moment::after_reads, Fill::other_kind},
                      Case{"after_reads_store_rotated", Moment::after_reads, Fill::store_rotated},
                      Case{"after_reads_left_free", Moment::after_reads, Fill::left_free}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt
