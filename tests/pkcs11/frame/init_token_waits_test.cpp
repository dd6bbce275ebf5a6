// C_InitToken cut short while other hosts run: killed right after its token
// file's rename (its record settles back), right after the list's (it
// settles forward, the wipe not done yet), or stopped between the two and
// then killed. A running host, logged in before, makes its first call
// meanwhile, with the list's lock held by another process or not. No call
// acts through the change that has not settled: where the host can settle
// the record, its call goes on over the token as it was or as initialised;
// where it cannot, the call fails (CKR_FUNCTION_FAILED), nothing read,
// counted or written, and its sessions stay for the token settled back.
// Each row is judged by a fresh process: the token exactly as it was or
// initialised, no PIN failure counted, and no record left.
//
// Before, such a call read the disk as the killed change left it: the
// serial-number PIN of the token that never was logged in and created
// objects, a wrong PIN was counted into the uncommitted token file (the
// record then could not be settled, and the token's objects were out of
// reach for good), and a logged-in session was ended although the token
// settled back as it was.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/frame/memory_hsm.h"
#include "pkcs11/frame/placed_faults.h"
#include "pkcs11/frame/token_as_found.h"
#include "support/file_faults.h"
#include "support/guarded_child.h"
#include "support/held_lock.h"
#include "support/p11_module.h"
#include "support/workdir.h"

namespace zt {
namespace {

// A running host's first call after the initialisation was cut short.
enum class First { login, new_session_login, create, find, sign, init_pin };
constexpr First kFirsts[] = {First::login, First::create, First::new_session_login,
                             First::find,  First::sign,   First::init_pin};
const char* name_of(First f) {
  switch (f) {
    case First::login: return "login";
    case First::new_session_login: return "new session + login";
    case First::create: return "create";
    case First::find: return "find";
    case First::sign: return "sign";
    case First::init_pin: return "C_InitPIN";
  }
  return "?";
}

constexpr CK_BBOOL kFalse = CK_FALSE;

// The values of the token objects a session with a login finds (its own
// session objects left out).
std::string token_objects_seen(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s) {
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t{CKA_TOKEN, &yes, sizeof yes};
  std::string out;
  if (p11->C_FindObjectsInit(s, &t, 1) != CKR_OK) return " (no search)";
  CK_OBJECT_HANDLE h[16];
  CK_ULONG n = 0;
  (void)p11->C_FindObjects(s, h, 16, &n);
  (void)p11->C_FindObjectsFinal(s);
  for (CK_ULONG i = 0; i < n; ++i) {
    char value[64] = {};
    CK_ATTRIBUTE a{CKA_VALUE, value, sizeof value};
    out += ' ';
    out += p11->C_GetAttributeValue(s, h[i], &a, 1) == CKR_OK ? std::string(value, a.ulValueLen) : "(unreadable)";
  }
  return out;
}

// A host that had the token open before: its user logged in on one session
// (which read the objects and holds a session key pair for signing), a
// second session open without a login, a third with the SO logged in. Told
// to, it makes its first call and says the answer; told again, it says
// whether its user session goes on, and with which objects. Its standard
// error goes to `err`.
class Host {
 public:
  Host(CK_FUNCTION_LIST_3_0* p11, First first, const std::string& err, int barrier = -1, rlim_t nofile = 0) {
    int ready[2], go[2], said[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(said) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      close(said[0]);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (e >= 0) dup2(e, 2);
      if (e > 2) close(e);
      _exit(run(p11, first, ready[1], barrier >= 0 ? barrier : go[0], go[0], said[1], nofile));
    }
    close(ready[1]);
    close(go[0]);
    close(said[1]);
    ready_ = ready[0];
    go_ = go[1];
    said_ = said[0];
  }
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {ready_, go_, said_}) {
      if (fd >= 0) close(fd);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool ready() {
    pollfd p{ready_, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 30000) == 1 && read(ready_, &c, 1) == 1 && c == 'r';
  }
  // Its first call's answer (told by its own word, or by the barrier's).
  CK_RV first(bool told = true) {
    if (told && write(go_, "g", 1) != 1) return CKR_VENDOR_DEFINED;
    const std::string line = line_said();
    return line.empty() ? CKR_VENDOR_DEFINED : std::stoul(line);
  }
  // Then what its user session finds: "goes on, objects: …" or "ended".
  std::string next() {
    if (write(go_, "n", 1) != 1) return "not told";
    std::string text = line_said();
    int st = 0;
    const bool ended = waitpid(pid_, &st, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? text : "no look: " + text;
  }

 private:
  std::string line_said() {
    std::string text;
    pollfd p{said_, POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 30000) == 1 && read(said_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

  static void say(int fd, const std::string& s) { (void)!write(fd, (s + "\n").data(), s.size() + 1); }

  static int run(CK_FUNCTION_LIST_3_0* p11, First first, int ready, int go, int own_go, int said, rlim_t nofile) {
    CK_SESSION_HANDLE user = 0, idle = 0, so = 0;
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    const CK_FLAGS rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    bool up = p11->C_Initialize(nullptr) == CKR_OK && p11->C_OpenSession(0, rw, nullptr, nullptr, &user) == CKR_OK &&
              p11->C_Login(user, CKU_USER, p11_bytes(kUserPin), std::strlen(kUserPin)) == CKR_OK &&
              objects_seen(p11, user) == " first second";
    if (up && first == First::login) up = p11->C_OpenSession(0, rw, nullptr, nullptr, &idle) == CKR_OK;
    if (up && first == First::init_pin) {
      up = p11->C_OpenSession(0, rw, nullptr, nullptr, &so) == CKR_OK &&
           p11->C_Login(so, CKU_SO, p11_bytes(kSoPin), std::strlen(kSoPin)) == CKR_OK;
    }
    if (up && first == First::sign) {
      static CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
      CK_ATTRIBUTE pt[] = {{CKA_EC_PARAMS, p256, sizeof p256}, {CKA_TOKEN, const_cast<CK_BBOOL*>(&kFalse), 1}};
      CK_ATTRIBUTE kt[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kFalse), 1}};
      CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
      up = p11->C_GenerateKeyPair(user, &m, pt, 2, kt, 1, &pub, &priv) == CKR_OK;
    }
    (void)!write(ready, up ? "r" : "x", 1);
    char c = 0;
    if (!up || read(go, &c, 1) != 1) return 1;
    rlimit was{};
    if (nofile != 0) {
      (void)getrlimit(RLIMIT_NOFILE, &was);
      const rlimit low{nofile, was.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
    }
    CK_RV rv = CKR_VENDOR_DEFINED;
    switch (first) {
      case First::login:
        rv = p11->C_Login(idle, CKU_USER, p11_bytes(kUserPin), std::strlen(kUserPin));
        break;
      case First::new_session_login: {
        CK_SESSION_HANDLE s = 0;
        rv = p11->C_OpenSession(0, rw, nullptr, nullptr, &s);
        if (rv == CKR_OK) rv = p11->C_Login(s, CKU_USER, p11_bytes(kUserPin), std::strlen(kUserPin));
        break;
      }
      case First::create: {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        char value[] = "third";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}, {CKA_VALUE, value, 5}};
        CK_OBJECT_HANDLE h = 0;
        rv = p11->C_CreateObject(user, t, 3, &h);
        break;
      }
      case First::find: {
        rv = p11->C_FindObjectsInit(user, nullptr, 0);
        CK_OBJECT_HANDLE h[16];
        CK_ULONG n = 0;
        if (rv == CKR_OK) rv = p11->C_FindObjects(user, h, 16, &n);
        if (rv == CKR_OK) rv = p11->C_FindObjectsFinal(user);
        break;
      }
      case First::sign: {
        CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
        CK_BYTE digest[32] = {1, 2, 3}, sig[64];
        CK_ULONG len = sizeof sig;
        rv = p11->C_SignInit(user, &m, priv);
        if (rv == CKR_OK) rv = p11->C_Sign(user, digest, sizeof digest, sig, &len);
        break;
      }
      case First::init_pin:
        rv = p11->C_InitPIN(so, p11_bytes(kUserPin), std::strlen(kUserPin));  // the PIN it has: nothing to see
        break;
    }
    if (nofile != 0) (void)setrlimit(RLIMIT_NOFILE, &was);
    say(said, std::to_string(rv));
    if (read(own_go, &c, 1) != 1) return 3;
    CK_SESSION_INFO si{};
    const CK_RV now = p11->C_GetSessionInfo(user, &si);
    say(said, now == CKR_SESSION_HANDLE_INVALID ? "ended"
              : now == CKR_OK                   ? "goes on, objects:" + token_objects_seen(p11, user)
                                                : "answers " + std::to_string(now));
    (void)p11->C_Finalize(nullptr);
    return 0;
  }

  pid_t pid_ = -1;
  int ready_ = -1, go_ = -1, said_ = -1;
};

// The token file's inode before the initialisation began (set in the
// parent before the fork).
ino_t g_token_file_before = 0;

// Whether the disk stands where the stopped initialisation should be: its
// record written, the token file found linked as TknUser.cfg.found, and
// another file renamed in at TknUser.cfg. The looks go to the kernel
// directly: no step of their own.
bool token_file_renamed_in() {
  struct stat record {}, found {}, now {};
  return file_faults::sys(SYS_newfstatat, AT_FDCWD, "SwHsm/TknUser.pending", &record, AT_SYMLINK_NOFOLLOW) == 0 &&
         file_faults::sys(SYS_newfstatat, AT_FDCWD, "SwHsm/Tkn01/TknUser.cfg.found", &found, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         file_faults::sys(SYS_newfstatat, AT_FDCWD, "SwHsm/Tkn01/TknUser.cfg", &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         found.st_ino == g_token_file_before && now.st_ino != g_token_file_before;
}

// Stops the process at the first file call after the token file was
// renamed into place.
void stop_after_token_rename(const char*) {
  static bool stopped = false;
  if (stopped || !token_file_renamed_in()) return;
  stopped = true;
  ::raise(SIGSTOP);
}

// How the initialisation is cut short.
enum class Cut { after_token_file, after_list, stopped };

class InitKilledRecordWaits : public MemoryHsmTest {
 protected:
  void SetUp() override {
    MemoryHsmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(make_token(kSoPin), "Tkn01");
    const std::string cfg = read_file("SwHsm/Tkn01/TknUser.cfg");
    ASSERT_EQ(cfg.rfind("Sn=", 0), 0u);
    serial_ = cfg.substr(3, 16);
    const GuardedRun r = run_guarded([&](int) { return fill_token(p11_); }, 30);
    ASSERT_EQ(r.status, 0) << r.text;
    as_found_ = std::make_unique<AsFound>();
    before_ = look();
    ASSERT_EQ(before_, "label \"before\", SO PIN as set, user PIN as set, objects: first second");
  }

  CK_RV init_token_started() {
    const Label after("after");
    return p11_->C_InitToken(0, p11_bytes(kSoPin), std::strlen(kSoPin), const_cast<CK_UTF8CHAR*>(after.bytes));
  }

  // Initialises the token in a child killed right after the rename of
  // `file` (the token file's, or the list's): the child's status (42).
  int init_killed_after(const char* file) {
    const GuardedRun r = run_guarded(
        [&](int) {
          const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
          if (null >= 0) dup2(null, 2);
          if (p11_->C_Initialize(nullptr) != CKR_OK) return 1;
          const FileFault killed(Fault::exit_after_rename, file);
          (void)init_token_started();
          return 3;
        },
        30);
    return r.status;
  }

  // Initialises the token in a child stopped right after its token file's
  // rename, still holding the list's and the token file's locks: its pid,
  // or -1.
  pid_t init_stopped() {
    struct stat cfg {};
    if (::stat("SwHsm/Tkn01/TknUser.cfg", &cfg) != 0) return -1;
    g_token_file_before = cfg.st_ino;
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) dup2(null, 2);
      if (p11_->C_Initialize(nullptr) != CKR_OK) _exit(1);
      file_faults::step_hook() = stop_after_token_rename;
      (void)init_token_started();
      _exit(3);
    }
    int st = 0;
    for (int i = 0; i < 3000; ++i) {
      const pid_t w = waitpid(pid, &st, WUNTRACED | WNOHANG);
      // Stopped where it was meant to stop; a stop from elsewhere (a signal
      // not its own) is let go on.
      if (w == pid && WIFSTOPPED(st) && token_file_renamed_in()) return pid;
      if (w == pid && WIFSTOPPED(st)) {
        kill(pid, SIGCONT);
        continue;
      }
      if (w == pid) return -1;
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }

  std::string look() {
    const GuardedRun r = run_guarded_text([&] { return token_as_found(p11_, serial_); }, 30);
    return r.status == 0 ? r.text : "no look (" + std::to_string(r.status) + ")";
  }

  // The failed logins the token file counts.
  static std::string counts() {
    const std::string cfg = read_file("SwHsm/Tkn01/TknUser.cfg");
    std::string out;
    for (const char* key : {"CurrNormalUserLoginFailCount=", "CurrSuperUserLoginFailCount="}) {
      const size_t at = cfg.find(key);
      out += at == std::string::npos ? "?" : cfg.substr(at + std::strlen(key), cfg.find('\n', at) - at - std::strlen(key));
      out += ' ';
    }
    return out;
  }
  static bool record_left() {
    return std::filesystem::exists("SwHsm/TknUser.pending") ||
           std::filesystem::exists("SwHsm/Tkn01/TknUser.cfg.found");
  }

  // The token as a fresh process must find it once the record settled.
  std::string settled(bool back, bool third) const {
    return back ? before_ + (third ? " third" : "") : kDone;
  }

  static constexpr const char* kDone = "label \"after\", SO PIN as set, user PIN the serial number, objects:";
  std::unique_ptr<AsFound> as_found_;
  std::string serial_, before_;
};

// Each kill point × each first call, with the list's lock held by another
// process during the call and without.
TEST_F(InitKilledRecordWaits, EachFirstCallOfARunningHostAfterAKill) {
  struct Cutting {
    Cut cut;
    const char* file;
  };
  for (const Cutting c : {Cutting{Cut::after_token_file, "TknUser.cfg"}, Cutting{Cut::after_list, "TknUser.list"}}) {
    const bool back = c.cut == Cut::after_token_file;
    for (const bool held : {false, true}) {
      for (const First first : kFirsts) {
        const std::string row = std::string("killed after the rename of ") + c.file + ", " + name_of(first) +
                                (held ? ", the list's lock held" : "");
        SCOPED_TRACE(row);
        as_found_->put_back();
        Host host(p11_, first, "host.err");
        ASSERT_TRUE(host.ready());
        ASSERT_EQ(init_killed_after(c.file), 42);
        ASSERT_TRUE(std::filesystem::exists("SwHsm/TknUser.pending"));
        auto lock = std::make_unique<HeldLock>("SwHsm/TknUser.list");
        if (!held) lock.reset();
        ASSERT_TRUE(!held || lock->ok());
        const CK_RV rv = host.first();
        // Where it cannot settle the record, every call fails and says so.
        // Where it can: over the token as it was, the call goes on; over the
        // token initialised, the sessions of the old one end, and the old
        // user PIN is a wrong one (counted on the new token, rightly).
        CK_RV want = CKR_OK;
        if (held) {
          want = CKR_FUNCTION_FAILED;
        } else if (!back) {
          want = first == First::new_session_login ? CKR_PIN_INCORRECT : CKR_SESSION_HANDLE_INVALID;
        }
        EXPECT_EQ(rv, want) << "0x" << std::hex << rv;
        if (held) {
          EXPECT_NE(read_file("host.err").find("TknUser.pending: the initialisation of Tkn01 it records waits to be "
                                               "settled"),
                    std::string::npos)
              << read_file("host.err");
        }
        lock.reset();
        // The session that met the wait goes on once the token settled back.
        const std::string next = host.next();
        EXPECT_EQ(next, back ? "goes on, objects: first second" + std::string(rv == CKR_OK && first == First::create
                                                                                    ? " third"
                                                                                    : "")
                             : "ended");
        EXPECT_FALSE(record_left());
        EXPECT_EQ(counts(), !held && !back && first == First::new_session_login ? "1 0 " : "0 0 ");
        EXPECT_EQ(look(), settled(back, rv == CKR_OK && first == First::create));
        EXPECT_FALSE(record_left());
      }
    }
  }
}

// Stopped after its token file's rename, then killed: a host that calls
// meanwhile fails (the change's locks held), its sessions kept; once the
// stopped process is killed, its next call settles the token back and goes
// on as it was.
TEST_F(InitKilledRecordWaits, AHostThatCalledWhileTheInitialisationStoodStillGoesOn) {
  for (const First first : kFirsts) {
    SCOPED_TRACE(name_of(first));
    as_found_->put_back();
    Host host(p11_, first, "host.err");
    ASSERT_TRUE(host.ready());
    const pid_t init = init_stopped();
    ASSERT_GT(init, 0);
    const CK_RV rv = host.first();
    EXPECT_NE(rv, CKR_OK);
    EXPECT_NE(rv, CKR_SESSION_HANDLE_INVALID);
    EXPECT_NE(rv, CKR_PIN_INCORRECT);
    kill(init, SIGKILL);
    waitpid(init, nullptr, 0);
    EXPECT_EQ(host.next(), "goes on, objects: first second");
    EXPECT_FALSE(record_left());
    EXPECT_EQ(counts(), "0 0 ");
    EXPECT_EQ(look(), before_);
  }
}

// Eight hosts, each logged in before, open a session and log in with the
// right user PIN at one instant while the record of a killed
// initialisation waits: one settles it, the others wait for it, and every
// one logs in on the token as it was, with nothing counted.
TEST_F(InitKilledRecordWaits, ManyHostsLogInAtOnce) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    as_found_->put_back();
    int barrier[2];
    ASSERT_EQ(pipe(barrier), 0);
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < 8; ++i) {
      hosts.push_back(std::make_unique<Host>(p11_, First::new_session_login, "host" + std::to_string(i) + ".err",
                                             barrier[0]));
    }
    close(barrier[0]);
    for (auto& h : hosts) ASSERT_TRUE(h->ready());
    ASSERT_EQ(init_killed_after("TknUser.cfg"), 42);
    ASSERT_EQ(write(barrier[1], "gggggggg", 8), 8);
    close(barrier[1]);
    for (auto& h : hosts) EXPECT_EQ(h->first(false), CKR_OK);
    for (auto& h : hosts) EXPECT_EQ(h->next(), "goes on, objects: first second");
    EXPECT_FALSE(record_left());
    EXPECT_EQ(counts(), "0 0 ");
    EXPECT_EQ(look(), before_);
  }
}

// A host short of descriptors (its limit lowered to 8..12 as prlimit
// --nofile would) makes its first call: it settles the record and goes on,
// or fails; never over the disk as the killed change left it, and the
// record stays settleable: a fresh process finds the token exactly as it
// was, nothing counted.
TEST_F(InitKilledRecordWaits, AHostShortOfDescriptors) {
  for (rlim_t limit = 8; limit <= 12; ++limit) {
    for (const First first : {First::login, First::new_session_login, First::create, First::find}) {
      SCOPED_TRACE(std::to_string(limit) + " descriptors, " + name_of(first));
      as_found_->put_back();
      Host host(p11_, first, "host.err", -1, limit);
      ASSERT_TRUE(host.ready());
      ASSERT_EQ(init_killed_after("TknUser.cfg"), 42);
      const CK_RV rv = host.first();
      EXPECT_NE(rv, CKR_PIN_INCORRECT);
      EXPECT_NE(rv, CKR_SESSION_HANDLE_INVALID);
      const std::string next = host.next();
      EXPECT_EQ(next.rfind("goes on, objects: first second", 0), 0u) << next;
      EXPECT_EQ(counts(), "0 0 ");
      EXPECT_EQ(look(), settled(true, rv == CKR_OK && first == First::create));
      EXPECT_FALSE(record_left());
    }
  }
}

}  // namespace
}  // namespace zt
