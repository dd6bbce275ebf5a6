// The files and folders a host's module keeps between calls, as its child
// finds them. The host made objects and a key, read them all, and another
// process destroyed the key meanwhile: the host holds what it kept,
// read-only, the destroyed key's file among it. A child of fork() holds none
// of it from its start, whether it ever calls the module or not; a child
// made without the C library's fork handlers (_Fork(), a raw fork system
// call) from its first call on. A child that starts the module afresh reads
// the token right and never through a copy of its parent's; the host goes
// on as before. On both ways of telling a child from its parent.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "pkcs11/host/kept_host.h"
#include "pkcs11/host/process_paths.h"

namespace zt {
namespace {

using kept::HostChild;

pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }

enum class FirstCall { none, slot_list, initialize };

struct ChildKind {
  const char* name;
  pid_t (*make)();
  FirstCall first;
};
void PrintTo(const ChildKind& k, std::ostream* os) { *os << k.name; }

constexpr int kObjects = 3;
const std::string kKeyLabel = "key, destroyed";
std::string label_of(int i) { return "object " + std::to_string(i); }
Bytes value_of_label(const std::string& label) { return ascii("the value of " + label); }

class KeptOfAParent : public P11Test, public ::testing::WithParamInterface<std::tuple<ChildKind, ProcessPath>> {
 protected:
  void SetUp() override {
    path_.emplace(std::get<1>(GetParam()));
    if (!path_->available()) GTEST_SKIP() << "the kernel refuses MADV_WIPEONFORK";
    P11Test::SetUp();
    add_token();
    work_ = std::filesystem::current_path().string();
  }
  void TearDown() override {
    P11Test::TearDown();
    path_.reset();
  }

  // The host's part before the fork: objects made and read, a key made and
  // used, and then destroyed by another process.
  void make_and_read() {
    initialize();
    ASSERT_EQ(kept::open_user_session(p11, 0, &s_), "");
    for (int i = 0; i < kObjects; ++i) {
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(kept::create_data(p11, s_, label_of(i), value_of_label(label_of(i)), &h), CKR_OK);
      objects_[label_of(i)] = h;
    }
    CK_ULONG len = 32;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &kept::kTrue, 1},
                           {CKA_PRIVATE, &kept::kTrue, 1},
                           {CKA_ENCRYPT, &kept::kTrue, 1},
                           {CKA_VALUE_LEN, &len, sizeof len},
                           {CKA_LABEL, const_cast<char*>(kKeyLabel.data()), kKeyLabel.size()}};
    CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(p11->C_GenerateKey(s_, &gen, tmpl, 6, &key), CKR_OK);
    for (int round = 0; round < 2; ++round) {
      for (const auto& [label, h] : objects_) {
        Bytes got;
        ASSERT_EQ(kept::value_of(p11, s_, h, &got), CKR_OK);
        ASSERT_EQ(got, value_of_label(label));
      }
      CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
      CK_BYTE block[16] = {}, out[16] = {};
      CK_ULONG n = sizeof out;
      ASSERT_EQ(p11->C_EncryptInit(s_, &ecb, key), CKR_OK);
      ASSERT_EQ(p11->C_Encrypt(s_, block, sizeof block, out, &n), CKR_OK);
    }
    HostChild destroyer([&](HostChild&) -> std::string {
      if (const CK_RV rv = p11->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize: " + kept::rv_text(rv);
      CK_SESSION_HANDLE s = 0;
      if (std::string e = kept::open_user_session(p11, 0, &s); !e.empty()) return e;
      CK_RV rv = CKR_OK;
      const std::vector<CK_OBJECT_HANDLE> found = kept::find(p11, s, kKeyLabel, &rv);
      if (found.size() != 1) return "the key not found: " + kept::rv_text(rv);
      if ((rv = p11->C_DestroyObject(s, found[0])) != CKR_OK) return "C_DestroyObject: " + kept::rv_text(rv);
      rv = p11->C_Finalize(nullptr);
      return rv == CKR_OK ? "" : "C_Finalize: " + kept::rv_text(rv);
    });
    const HostChild::End end = destroyer.finish();
    ASSERT_FALSE(end.hung);
    ASSERT_EQ(end.report, "") << "the destroyer";
  }

  // In the child: what it holds of the HSM's folders that is its parent's
  // ("": nothing). With `any`, whatever it holds there.
  std::string held_of_parent(const char* when, bool any) {
    std::string out;
    for (const kept::Link& l : kept::links_into_hsm(work_)) {
      const auto p = parents_.find(l.fd);
      if (any || kept::deleted(l) ||
          (p != parents_.end() && kept::same_open_file(l.fd, getppid(), p->first))) {
        out += "\n  " + std::to_string(l.fd) + " -> " + l.target;
      }
    }
    return out.empty() ? "" : std::string(when) + ", the child holds:" + out;
  }

  // The child: checks its descriptors at each step; "" or what it holds.
  std::string child(FirstCall first) {
    // A child of fork() holds none from its start; one made without the
    // fork handlers may, until its first call.
    if (first == FirstCall::none || std::get<0>(GetParam()).make == fork) {
      if (std::string e = held_of_parent("before any call", true); !e.empty()) return e;
    }
    if (first == FirstCall::none) return "";
    if (first == FirstCall::slot_list) {
      CK_ULONG n = 0;
      const CK_RV rv = p11->C_GetSlotList(CK_FALSE, nullptr, &n);
      if (rv != CKR_CRYPTOKI_NOT_INITIALIZED) return "its first call served: " + kept::rv_text(rv);
      if (std::string e = held_of_parent("after its first call", true); !e.empty()) return e;
    }
    if (const CK_RV rv = p11->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize: " + kept::rv_text(rv);
    if (std::string e = held_of_parent("after C_Initialize", false); !e.empty()) return e;
    CK_SESSION_HANDLE s = 0;
    if (std::string e = kept::open_user_session(p11, 0, &s); !e.empty()) return e;
    for (const auto& [label, parents_handle] : objects_) {
      CK_RV rv = CKR_OK;
      const std::vector<CK_OBJECT_HANDLE> found = kept::find(p11, s, label, &rv);
      Bytes got;
      if (found.size() != 1 || kept::value_of(p11, s, found[0], &got) != CKR_OK || got != value_of_label(label)) {
        return label + " not read right";
      }
    }
    CK_RV rv = CKR_OK;
    if (!kept::find(p11, s, kKeyLabel, &rv).empty()) return "the destroyed key found";
    if (std::string e = held_of_parent("after its reads", false); !e.empty()) return e;
    if ((rv = p11->C_Finalize(nullptr)) != CKR_OK) return "C_Finalize: " + kept::rv_text(rv);
    return held_of_parent("after C_Finalize", true);
  }

  CK_SESSION_HANDLE s_ = 0;
  std::map<std::string, CK_OBJECT_HANDLE> objects_;
  std::map<int, struct stat> parents_;  // what the host keeps, by number
  std::string work_;
  std::optional<ProcessPathScope> path_;
};

TEST_P(KeptOfAParent, ChildProcessHoldsNoneOfIt) {
  const ChildKind& kind = std::get<0>(GetParam());
  if (kind.first == FirstCall::initialize && !kept::kcmp_works()) {
    GTEST_SKIP() << "the kernel does not tell whether two descriptors are one open file (kcmp)";
  }
  make_and_read();
  if (HasFatalFailure()) return;

  // The host keeps files and folders of the HSM, the destroyed key's file
  // among them, each open for reading only.
  const std::vector<kept::Link> held = kept::links_into_hsm(work_);
  bool object_file = false, removed = false;
  for (const kept::Link& l : held) {
    object_file = object_file || l.target.find(".obj") != std::string::npos;
    removed = removed || kept::deleted(l);
    EXPECT_EQ(kept::access_mode(l.fd), O_RDONLY) << l.fd << " -> " << l.target;
    struct stat st {};
    ASSERT_EQ(fstat(l.fd, &st), 0);
    parents_[l.fd] = st;
  }
  ASSERT_TRUE(object_file) << "the host keeps no object file: nothing to show" << kept::shown(held);
  ASSERT_TRUE(removed) << "the host keeps no file of the destroyed key: nothing to show" << kept::shown(held);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = kind.make();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    try {
      report = child(kind.first);
    } catch (...) {
      report = "thrown";
    }
    const bool told = write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    _exit(told && report.empty() ? 0 : 1);
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(report, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // The host goes on with what it kept: its reads right, and the destroyed
  // key's file let go of at its next call on the token.
  for (const auto& [label, h] : objects_) {
    Bytes got;
    EXPECT_EQ(kept::value_of(p11, s_, h, &got), CKR_OK);
    EXPECT_EQ(got, value_of_label(label));
  }
  for (const kept::Link& l : kept::links_into_hsm(work_)) EXPECT_FALSE(kept::deleted(l)) << l.fd << " -> " << l.target;
}

INSTANTIATE_TEST_SUITE_P(
    Children, KeptOfAParent,
    ::testing::Combine(::testing::Values(ChildKind{"fork_never_calling", fork, FirstCall::none},
                                         ChildKind{"fork_starting_the_module", fork, FirstCall::initialize},
                                         ChildKind{"glibc_Fork_refused_a_call_first", _Fork, FirstCall::slot_list},
                                         ChildKind{"glibc_Fork_starting_the_module", _Fork, FirstCall::initialize},
                                         ChildKind{"raw_fork_refused_a_call_first", raw_fork, FirstCall::slot_list},
                                         ChildKind{"raw_fork_starting_the_module", raw_fork, FirstCall::initialize}),
                       kBothProcessPaths),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + path_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace zt
