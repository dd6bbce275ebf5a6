// A host process whose descriptor limit is low (RLIMIT_NOFILE 32), lowered
// with setrlimit before C_Initialize or after it: the module keeps no more
// descriptors than a small share of it, so that sessions on four tokens, ten
// objects made in each and every one of them read (twice, round the tokens)
// all answer CKR_OK with the right values, and the host can still open most
// of its descriptors for files of its own afterwards.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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
void PrintTo(Lowered l, std::ostream* os) { *os << (l == Lowered::before_initialize ? "before" : "after"); }

std::string lower_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return "getrlimit failed";
  rl.rlim_cur = kLimit;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0 ? "" : "setrlimit failed";
}

// How many files of its own the host can open now (all closed again).
int host_opens() {
  std::vector<int> fds;
  for (rlim_t i = 0; i < kLimit; ++i) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  for (const int fd : fds) close(fd);
  return static_cast<int>(fds.size());
}

class KeptUnderALowLimit : public P11Test, public ::testing::WithParamInterface<Lowered> {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    for (CK_SLOT_ID i = 0; i < kTokens; ++i) add_token();
  }

  std::string host() {
    if (GetParam() == Lowered::before_initialize) {
      if (std::string e = lower_limit(); !e.empty()) return e;
    }
    if (const CK_RV rv = p11->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize: " + kept::rv_text(rv);
    if (GetParam() == Lowered::after_initialize) {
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
                         ::testing::Values(Lowered::before_initialize, Lowered::after_initialize),
                         [](const auto& info) {
                           return std::string(info.param == Lowered::before_initialize ? "lowered_before_initialize"
                                                                                       : "lowered_after_initialize");
                         });

}  // namespace
}  // namespace zt
