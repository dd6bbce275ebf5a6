// Two copies of the module in one host process (loaded from two paths),
// where the kernel refuses the wiped page: the host P starts one or both and
// draws random bytes; P forks C, which never calls the module, and C forks G,
// without the C library's fork handlers (_Fork(), a raw fork system call).
// In G, whichever copy is called first (and maps its region where the
// other's was), each copy takes G for a new process: P's session is refused,
// and once started afresh each draws bytes other than P's.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "pkcs11/host/process_paths.h"
#include "support/hex.h"
#include "support/p11_module.h"
#include "support/sandbox.h"

namespace zt {
namespace {

using namespace std::chrono_literals;

struct Maker {
  const char* name;
  pid_t (*make)();
};
void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }
pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }

// The copies P starts before it forks, and the one G calls first.
struct Use {
  const char* name;
  bool both_started;  // else the first copy only
  int first_in_g;     // 0: the copy P loaded first, 1: the other
};
void PrintTo(const Use& u, std::ostream* os) { *os << u.name; }

constexpr size_t kBytes = 32;
constexpr int kCopies = 2;

// G's exit code: 0, or 10 * (1 + the copy) + the step that went wrong there.
enum Step : int { kServedParentsSession = 1, kInitialize, kOpen, kDraw, kWrite, kFinalize, kSteps };
constexpr const char* kStepNames[kSteps] = {"",
                                            "served P's session (took G for P)",
                                            "C_Initialize",
                                            "C_OpenSession",
                                            "C_GenerateRandom",
                                            "writing the bytes",
                                            "C_Finalize"};
std::string g_failure(int code) {
  const int copy = code / 10 - 1, step = code % 10;
  if (copy < 0 || copy >= kCopies || step < 1 || step >= kSteps) return "G failed: exit code " + std::to_string(code);
  return "copy " + std::to_string(copy) + " in G: " + kStepNames[step];
}

class TwoCopies : public P11Test, public ::testing::WithParamInterface<std::tuple<Maker, Use>> {
 protected:
  void SetUp() override {
    path_.emplace(ProcessPath::process_id);  // off the wiped page, in the first copy
    P11Test::SetUp();
    add_token();
    // The second copy: the same file under another path.
    const std::filesystem::path from(P11Module::path());
    std::filesystem::create_directory(dir.path() + "/second");
    const std::string to = dir.path() + "/second/" + from.filename().string();
    std::filesystem::copy_file(from, to);
    second_ = dlopen(to.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(second_, nullptr) << dlerror();
    const auto refuse =
        reinterpret_cast<zebp11::testing::RefuseProcessPage>(dlsym(second_, "ZEBTEST_refuse_process_page"));
    const auto quiet = reinterpret_cast<void (*)(int)>(dlsym(second_, "ZEBP11_set_log_level"));
    const auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(second_, "C_GetFunctionList"));
    ASSERT_TRUE(refuse != nullptr && quiet != nullptr && get_list != nullptr);
    refuse(1);
    quiet(5);
    lists_[0] = P11Module::get().list2();
    ASSERT_EQ(get_list(&lists_[1]), CKR_OK);
    ASSERT_NE(lists_[0]->C_GenerateRandom, lists_[1]->C_GenerateRandom) << "the second path loaded the same copy";
  }
  void TearDown() override {
    if (second_ != nullptr) {
      CK_INFO info{};
      if (lists_[1] != nullptr && lists_[1]->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) {
        EXPECT_EQ(lists_[1]->C_Finalize(nullptr), CKR_OK);
      }
      EXPECT_EQ(dlclose(second_), 0);
    }
    P11Test::TearDown();
    path_.reset();
  }

  // G: each copy, the one named first first, takes it for a new process;
  // then each, started afresh, draws and writes its bytes (copy 0's first).
  int grandchild(int fd) {
    const int first = std::get<1>(GetParam()).first_in_g;
    for (const int copy : {first, 1 - first}) {
      CK_BYTE b[kBytes];
      if (lists_[copy]->C_GenerateRandom(sessions_[copy], b, sizeof b) != CKR_CRYPTOKI_NOT_INITIALIZED) {
        return 10 * (1 + copy) + kServedParentsSession;
      }
    }
    for (int copy = 0; copy < kCopies; ++copy) {
      CK_FUNCTION_LIST* f = lists_[copy];
      const int at = 10 * (1 + copy);
      CK_BYTE b[kBytes];
      CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
      if (f->C_Initialize(nullptr) != CKR_OK) return at + kInitialize;
      if (f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return at + kOpen;
      if (f->C_GenerateRandom(s, b, sizeof b) != CKR_OK) return at + kDraw;
      if (write(fd, b, sizeof b) != static_cast<ssize_t>(sizeof b)) return at + kWrite;
      if (f->C_Finalize(nullptr) != CKR_OK) return at + kFinalize;
    }
    return 0;
  }

  // C: never calls the module; forks G and ends as G ended.
  int child(int fd) {
    const pid_t g = std::get<0>(GetParam()).make();
    if (g < 0) return 99;
    if (g == 0) _exit(grandchild(fd));
    int status = 0;
    if (waitpid(g, &status, 0) != g) return 99;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }

  // P: starts the copies, forks C, draws on its sessions meanwhile and
  // holds G's bytes against its own. What went wrong, or nothing.
  std::string host() {
    const int started = std::get<1>(GetParam()).both_started ? kCopies : 1;
    std::array<Bytes, kCopies> mine{Bytes(kBytes), Bytes(kBytes)};
    for (int copy = 0; copy < started; ++copy) {
      CK_FUNCTION_LIST* f = lists_[copy];
      if (f->C_Initialize(nullptr) != CKR_OK || f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr,
                                                                  &sessions_[copy]) != CKR_OK ||
          f->C_GenerateRandom(sessions_[copy], mine[copy].data(), kBytes) != CKR_OK) {
        return "copy " + std::to_string(copy) + " did not start in P";
      }
    }
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t c = std::get<0>(GetParam()).make();
    if (c < 0) return "C was not made";
    if (c == 0) _exit(child(fds[1]));
    close(fds[1]);
    // What G would draw, were it taken for P.
    for (int copy = 0; copy < started; ++copy) {
      if (lists_[copy]->C_GenerateRandom(sessions_[copy], mine[copy].data(), kBytes) != CKR_OK) {
        return "P's session of copy " + std::to_string(copy) + " failed";
      }
    }
    std::array<Bytes, kCopies> theirs{Bytes(kBytes), Bytes(kBytes)};
    bool got = true;
    for (Bytes& b : theirs) got = got && read(fds[0], b.data(), kBytes) == static_cast<ssize_t>(kBytes);
    close(fds[0]);
    int status = 0;
    if (waitpid(c, &status, 0) != c) return "C was lost";
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    if (code != 0) return g_failure(code);
    if (!got) return "G's bytes did not come";
    for (int copy = 0; copy < started; ++copy) {
      if (theirs[copy] == mine[copy]) return "copy " + std::to_string(copy) + " drew P's bytes in G";
    }
    if (theirs[0] == theirs[1]) return "the two copies drew the same bytes in G";
    for (int copy = 0; copy < started; ++copy) {
      if (lists_[copy]->C_Finalize(nullptr) != CKR_OK) return "C_Finalize of copy " + std::to_string(copy) + " in P";
    }
    return "";
  }

  std::optional<ProcessPathScope> path_;
  void* second_ = nullptr;
  std::array<CK_FUNCTION_LIST*, kCopies> lists_{};
  std::array<CK_SESSION_HANDLE, kCopies> sessions_{CK_INVALID_HANDLE, CK_INVALID_HANDLE};
};

TEST_P(TwoCopies, EachTellsAGrandchildProcessFromItsParent) {
  // P is a process of its own, in a group of its own: its line is killed
  // whole whatever happens.
  const GroupRun run = run_in_own_group(
      [&](int fd) {
        const std::string failed = host();
        return write(fd, failed.data(), failed.size()) == static_cast<ssize_t>(failed.size()) && failed.empty() ? 0
                                                                                                                 : 1;
      },
      60s);
  ASSERT_FALSE(run.hung) << "P's line did not end; " << run.report;
  EXPECT_EQ(run.status, 0) << run.report;
  EXPECT_EQ(run.report, "");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TwoCopies,
    ::testing::Combine(::testing::Values(Maker{"glibc_Fork", _Fork}, Maker{"raw_fork_syscall", raw_fork}),
                       ::testing::Values(Use{"one_started_it_first", false, 0},
                                         Use{"one_started_other_first", false, 1},
                                         Use{"both_started_first_first", true, 0},
                                         Use{"both_started_second_first", true, 1})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace zt
