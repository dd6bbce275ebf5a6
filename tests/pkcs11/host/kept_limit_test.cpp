// A host process whose descriptor limit is low (RLIMIT_NOFILE 32), lowered
// with setrlimit before C_Initialize or after it: the module keeps no more
// descriptors than a small share of it, so that sessions on four tokens, ten
// objects made in each and every one of them read (twice, round the tokens)
// all answer CKR_OK with the right values, and the host can still open most
// of its descriptors for files of its own afterwards. So too when the host
// holds every descriptor left to it while it logs in again and reads: each
// open and copy the module makes then fails for want of one, and is tried
// again once the module let go of what it keeps (the folder walk's copy of
// a descriptor once was not, and every read failed).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11/host/kept_host.h"

namespace zt {
namespace {

using kept::HostChild;

constexpr CK_SLOT_ID kTokens = 4;
constexpr int kObjects = 10;  // per token
constexpr rlim_t kLimit = 32;
constexpr int kHostOpensAtLeast = 20;

std::string label_of(CK_SLOT_ID slot, int i) { return "t" + std::to_string(slot) + "-" + std::to_string(i); }
Bytes value_of_label(const std::string& label) { return ascii("the value of " + label); }

enum class Lowered { before_initialize, after_initialize };

struct Case {
  const char* name;
  Lowered lowered;
  bool host_holds_the_rest;  // while it reads, the host holds every descriptor the module does not
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string lower_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return "getrlimit failed";
  rl.rlim_cur = kLimit;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0 ? "" : "setrlimit failed";
}

// Files of the host's own, opened while there is a descriptor left (closed
// as it goes).
class HostFiles {
 public:
  HostFiles() {
    for (rlim_t i = 0; i < kLimit; ++i) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~HostFiles() {
    for (const int fd : fds_) close(fd);
  }
  HostFiles(const HostFiles&) = delete;
  HostFiles& operator=(const HostFiles&) = delete;
  [[nodiscard]] int count() const { return static_cast<int>(fds_.size()); }

 private:
  std::vector<int> fds_;
};

// How many files of its own the host can open now (all closed again).
int host_opens() { return HostFiles().count(); }

class KeptUnderALowLimit : public P11Test, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    for (CK_SLOT_ID i = 0; i < kTokens; ++i) add_token();
  }

  std::string host() {
    if (GetParam().lowered == Lowered::before_initialize) {
      if (std::string e = lower_limit(); !e.empty()) return e;
    }
    if (const CK_RV rv = p11->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize: " + kept::rv_text(rv);
    if (GetParam().lowered == Lowered::after_initialize) {
      if (std::string e = lower_limit(); !e.empty()) return e;
    }
    CK_SESSION_HANDLE s[kTokens] = {};
    CK_OBJECT_HANDLE h[kTokens][kObjects] = {};
    for (CK_SLOT_ID slot = 0; slot < kTokens; ++slot) {
      if (std::string e = kept::open_user_session(p11, slot, &s[slot]); !e.empty()) return e;
      for (int i = 0; i < kObjects; ++i) {
        const std::string label = label_of(slot, i);
        if (const CK_RV rv = kept::create_data(p11, s[slot], label, value_of_label(label), &h[slot][i]); rv != CKR_OK) {
          return "creating " + label + ": " + kept::rv_text(rv);
        }
      }
    }
    // Opened now, the module keeping what it kept of the creations; each
    // session then logs in again, which reads its token file (a walk to the
    // token's folder, and opens) before the store is read.
    std::optional<HostFiles> held;
    if (GetParam().host_holds_the_rest) {
      held.emplace();
      if (const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC); extra >= 0 || errno != EMFILE) {
        if (extra >= 0) close(extra);
        return "the host's table is not full";
      }
      for (CK_SLOT_ID slot = 0; slot < kTokens; ++slot) {
        if (const CK_RV rv = p11->C_Logout(s[slot]); rv != CKR_OK) return "C_Logout: " + kept::rv_text(rv);
        if (const CK_RV rv = p11->C_Login(s[slot], CKU_USER, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1);
            rv != CKR_OK) {
          return "C_Login on slot " + std::to_string(slot) + ": " + kept::rv_text(rv);
        }
      }
    }
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kObjects; ++i) {
        for (CK_SLOT_ID slot = 0; slot < kTokens; ++slot) {
          const std::string label = label_of(slot, i);
          Bytes got;
          if (const CK_RV rv = kept::value_of(p11, s[slot], h[slot][i], &got); rv != CKR_OK) {
            return "reading " + label + ": " + kept::rv_text(rv);
          }
          if (got != value_of_label(label)) return label + " read as \"" + std::string(got.begin(), got.end()) + "\"";
        }
      }
    }
    held.reset();
    if (const int n = host_opens(); n < kHostOpensAtLeast) {
      return "the host can open " + std::to_string(n) + " files of its own; its descriptors:" +
             kept::shown(kept::links());
    }
    if (const CK_RV rv = p11->C_Finalize(nullptr); rv != CKR_OK) return "C_Finalize: " + kept::rv_text(rv);
    return "";
  }
};

TEST_P(KeptUnderALowLimit, HostProcessCallsAndOpensItsOwn) {
  HostChild child([&](HostChild&) { return host(); });
  const HostChild::End end = child.finish();
  ASSERT_FALSE(end.hung) << "the host did not end";
  EXPECT_EQ(end.report, "");
  EXPECT_EQ(end.status, 0);

  // Every object in its token (another process, under the usual limit).
  initialize();
  for (CK_SLOT_ID slot = 0; slot < kTokens; ++slot) {
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(kept::open_user_session(p11, slot, &s), "");
    CK_RV rv = CKR_OK;
    EXPECT_EQ(kept::find(p11, s, "", &rv).size(), static_cast<size_t>(kObjects)) << "slot " << slot;
    for (int i = 0; i < kObjects; ++i) {
      const std::vector<CK_OBJECT_HANDLE> found = kept::find(p11, s, label_of(slot, i), &rv);
      ASSERT_EQ(found.size(), 1u) << label_of(slot, i);
      Bytes got;
      EXPECT_EQ(kept::value_of(p11, s, found[0], &got), CKR_OK);
      EXPECT_EQ(got, value_of_label(label_of(slot, i)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, KeptUnderALowLimit,
                         ::testing::Values(Case{"lowered_before_initialize", Lowered::before_initialize, false},
                                           Case{"lowered_after_initialize", Lowered::after_initialize, false},
                                           Case{"host_holds_the_rest_as_it_reads", Lowered::before_initialize, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt
