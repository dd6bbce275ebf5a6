// Whatever listens on the test bed's port 127.0.0.1:5566 (any local user may
// listen there): a listener that never answers, or one whose queue is full,
// costs every start-up a short wait, not its life, and is named; another
// user's test bed or listener is named and never listed, so no PIN (no byte)
// goes to it. The software HSM of the folder is served as usual; a folder
// without one finds no HSM. Another user's listener on [::]:5566 for IPv6
// alone takes no IPv4 connection: root's test bed beside it serves. For
// VELM_Tool's commands and the module's C_Initialize alike, each run in a
// child that a watchdog ends should it hang.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/foreign_listener.h"
#include "support/p11_module.h"
#include "support/testbed.h"
#include "support/workdir.h"

namespace zt {
namespace {

// Every command is done within this (a start-up lists the HSMs, probing the
// port, once or twice; each probe waits a few seconds at most).
constexpr int kDoneWithinS = 15;
constexpr char kSilence[] = "the test bed on 127.0.0.1:5566 does not answer";
constexpr char kForeign[] = "the test bed on 127.0.0.1:5566 is not used: it belongs to another user (uid 65534)";

std::string slurp(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) out.append(b, n);
    std::fclose(f);
  }
  return out;
}

// A listener on 127.0.0.1:5566 of this process (root's, as the tests run)
// that never answers: it takes every connection and holds it, or it takes
// none and its queue is full, so that a connection waits to be set up.
class SilentListener {
 public:
  enum Kind { takes_and_holds, queue_full };
  explicit SilentListener(Kind kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    (void)setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = address();
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, kind == queue_full ? 0 : 16) != 0) {
      throw std::runtime_error(std::string("cannot listen on 127.0.0.1:5566: ") + std::strerror(errno));
    }
    if (kind == queue_full) {
      // A queue of none holds one connection: this one fills it.
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        throw std::runtime_error("cannot fill the listener's queue");
      }
      return;
    }
    // The tests fork beside this thread: under AddressSanitizer a child
    // waits for ever on an allocator lock the thread held at the fork. So it
    // allocates nothing once started (room for every connection made ahead),
    // and the listener is ready only when it runs.
    held_.reserve(kMostConnections);
    thread_ = std::thread([this] {
      accepting_ = true;
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (held_.size() == held_.capacity()) {
          ::close(c);
          continue;
        }
        held_.push_back(c);
      }
    });
    while (!accepting_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accepting thread
    if (thread_.joinable()) thread_.join();
    for (const int c : held_) ::close(c);
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

 private:
  static sockaddr_in address() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5566);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }
  static constexpr size_t kMostConnections = 256;
  int fd_ = -1;
  int filler_ = -1;
  std::thread thread_;
  std::atomic<bool> accepting_{false};
  std::vector<int> held_;
};

// What a child run under the watchdog did.
struct Outcome {
  bool hung = false;
  int status = -1;  // exit status
  std::string out, err;
};

// Runs `body` in a child whose standard output and error go to files, and
// kills it should it not be done within kDoneWithinS.
template <class Body>
Outcome run_guarded(Body body) {
  const std::string out = ".run-out", err = ".run-err";
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    _exit(body());
  }
  Outcome r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDoneWithinS);
  int st = 0;
  for (;;) {
    if (waitpid(pid, &st, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      r.hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!r.hung && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = slurp(out);
  r.err = slurp(err);
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

Outcome run_tool(const std::vector<std::string>& args) {
  return run_guarded([&] {
    std::vector<std::string> a{VELM_TOOL_PATH};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
  });
}

// C_Initialize in a child: exit 0 when it succeeds with one slot whose token
// is present (and the child finalises), 1 when it fails, 2 when it succeeds
// otherwise.
Outcome run_initialize() {
  CK_FUNCTION_LIST_3_0* p11 = P11Module::get().list();
  return run_guarded([p11] {
    if (p11->C_Initialize(nullptr) != CKR_OK) return 1;
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    const bool one = p11->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK && n == 1;
    return p11->C_Finalize(nullptr) == CKR_OK && one ? 0 : 2;
  });
}

// What listens on the port.
enum class Listener { holds_connections, queue_full, other_users_testbed, other_users_listener };

struct Case {
  const char* name;
  Listener listener;
  bool software_hsm;  // the folder has one, with a token
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"silent_beside_a_software_hsm", Listener::holds_connections, true},
    {"silent_alone", Listener::holds_connections, false},
    {"queue_full_beside_a_software_hsm", Listener::queue_full, true},
    {"queue_full_alone", Listener::queue_full, false},
    {"other_users_testbed_beside_a_software_hsm", Listener::other_users_testbed, true},
    {"other_users_testbed_alone", Listener::other_users_testbed, false},
    {"other_users_listener_beside_a_software_hsm", Listener::other_users_listener, true},
    {"other_users_listener_alone", Listener::other_users_listener, false},
};

class PortListener : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    if (other_users() && !can_run_as(kOtherUser)) {
      GTEST_SKIP() << "cannot run a listener as user " << kOtherUser << " here";
    }
    if (c.software_hsm) {
      make_software_hsm(dir_.path());
      ASSERT_FALSE(HasFatalFailure());
      token_ = make_token();
      ASSERT_FALSE(token_.empty());
    }
    switch (c.listener) {
      case Listener::holds_connections: silent_ = std::make_unique<SilentListener>(SilentListener::takes_and_holds); break;
      case Listener::queue_full: silent_ = std::make_unique<SilentListener>(SilentListener::queue_full); break;
      case Listener::other_users_testbed: {
        // Its state folder is the other user's; the working directory lets
        // it through.
        const std::string state = dir_.path() + "/other-user-testbed";
        ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
        ASSERT_EQ(chown(state.c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
        testbed_ = std::make_unique<Testbed>(SE_TESTBED_PATH, state, 5566,
                                             std::vector<std::string>{"--sn", kP11HsmSn, "--admin-pin", kP11AdminPin},
                                             static_cast<int>(kOtherUser));
        break;
      }
      case Listener::other_users_listener:
        foreign_ = std::make_unique<ForeignListener>(ForeignListener::ipv4_loopback, 5566);
        break;
    }
  }
  void TearDown() override {
    if (foreign_ != nullptr) {
      EXPECT_EQ(foreign_->bytes_received(), 0) << "bytes reached another user's listener";
    }
    foreign_.reset();
    testbed_.reset();
    silent_.reset();
  }
  bool other_users() const {
    return GetParam().listener == Listener::other_users_testbed || GetParam().listener == Listener::other_users_listener;
  }
  const char* naming() const { return other_users() ? kForeign : kSilence; }

  WorkDir dir_;
  std::string token_;
  std::unique_ptr<SilentListener> silent_;
  std::unique_ptr<Testbed> testbed_;
  std::unique_ptr<ForeignListener> foreign_;
};

TEST_P(PortListener, ToolCommandsAreDoneAndNameTheListener) {
  const Case& c = GetParam();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"list", "hsm"}, {"get", "hsm", "info"}, {"list", "token"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Outcome r = run_tool(args);
    ASSERT_FALSE(r.hung) << "not done within " << kDoneWithinS << " s";
    EXPECT_NE(r.err.find(naming()), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("TESTBED"), std::string::npos) << r.out;
    if (c.software_hsm) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    } else {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_NE(r.err.find("Device not found!"), std::string::npos) << r.err;
    }
  }
  if (c.software_hsm) {
    const Outcome r = run_tool({"list", "token"});
    EXPECT_NE(r.out.find(token_), std::string::npos) << r.out;
    EXPECT_NE(run_tool({"list", "hsm"}).out.find("SOFTWARE"), std::string::npos);
  } else {
    // No HSM is listed: a creation (an administrator PIN) goes nowhere.
    const Outcome r = run_tool({"create", "token", kP11AdminPin, "so-pin-1234", "user-pin-1234"});
    ASSERT_FALSE(r.hung);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out.find("Token created"), std::string::npos) << r.out;
  }
}

TEST_P(PortListener, InitializeIsDoneAndNamesTheListener) {
  const Case& c = GetParam();
  const Outcome r = run_initialize();
  ASSERT_FALSE(r.hung) << "C_Initialize not done within " << kDoneWithinS << " s";
  EXPECT_NE(r.err.find(naming()), std::string::npos) << r.err;
  // The software HSM is served; alone, no HSM is found.
  EXPECT_EQ(r.status, c.software_hsm ? 0 : 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Port5566, PortListener, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Another user's listener on [::]:5566 for IPv6 alone beside root's test bed
// on 127.0.0.1:5566: the test bed is listed, its token made and served by
// the module, and nothing reaches the other listener.
TEST(PortListenerBeside, AnotherUsersIpv6OnlyListenerLeavesTheTestBedServing) {
  if (!can_run_as(kOtherUser)) GTEST_SKIP() << "cannot run a listener as user " << kOtherUser << " here";
  ForeignListener other(ForeignListener::ipv6_only, 5566);
  WorkDir dir;
  Testbed testbed(SE_TESTBED_PATH, dir.path() + "/testbed-state", 5566,
                  std::vector<std::string>{"--sn", kP11HsmSn, "--admin-pin", kP11AdminPin});
  const Outcome listed = run_tool({"list", "hsm"});
  ASSERT_FALSE(listed.hung);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(std::string("TESTBED         | ") + kP11HsmSn), std::string::npos) << listed.out;
  EXPECT_EQ(listed.err.find("another user"), std::string::npos) << listed.err;
  ASSERT_FALSE(make_token().empty());
  const Outcome init = run_initialize();
  ASSERT_FALSE(init.hung);
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(other.bytes_received(), 0);
}

}  // namespace
}  // namespace zt
