// C_InitToken of a token with objects, a user PIN and a label, cut short:
// killed (SIGKILL) right after each of its renames and syncs, or with every
// rename from one on refused (its put-back too). What any process finds
// next is the token exactly as it was (objects, label, user PIN, SO PIN)
// or initialised (no object, the new label, the user PIN its serial number,
// the SO PIN), never a mix: a fresh process, and a process that had the
// token open, logged in, at its next look. A kill used to leave the emptied
// object list with the old label and user PIN, or the new keys and user PIN
// with the old label; refused renames answered CKR_DEVICE_ERROR with the
// objects gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "pkcs11/frame/memory_hsm.h"
#include "pkcs11/frame/placed_faults.h"
#include "pkcs11/frame/standard_returns.h"
#include "pkcs11/frame/token_as_found.h"
#include "support/file_faults.h"
#include "support/guarded_child.h"
#include "support/p11_module.h"
#include "support/swapped_folder.h"

namespace zt {
namespace {

// The calls after which a kill falls: the renames that put a file in place
// and the syncs that make it durable.
bool commits(const char* call) {
  for (const char* c : {"rename", "renameat", "renameat2", "fsync", "fdatasync"}) {
    if (std::strcmp(call, c) == 0) return true;
  }
  return false;
}

// The kill of the initialising process: right after the `target`-th of its
// renames and syncs (at the next file call, or as the call returns when
// that was its last). UINT_MAX: none, only counted.
struct KillAfter {
  unsigned target = UINT_MAX;
  unsigned seen = 0;
  bool due = false;
};
KillAfter g_kill;

void kill_hook(const char* call) {
  if (g_kill.due) ::raise(SIGKILL);
  if (commits(call) && ++g_kill.seen == g_kill.target) g_kill.due = true;
}

// The files of the HSM's and the store's folders, by path.
std::set<std::string> files_now() {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  for (const char* top : {"SwHsm", "Store"}) {
    if (!fs::exists(top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (!e.is_directory()) out.insert(e.path().string());
    }
  }
  return out;
}

std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += " " + n;
  return out;
}

class InitTokenKilled : public MemoryHsmTest {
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
    before_files_ = files_now();
    // Initialised with no fault: the other end.
    const GuardedRun done = run_guarded([&](int) { return init_token() == CKR_OK ? 0 : 1; }, 30);
    ASSERT_EQ(done.status, 0);
    done_ = look();
    done_files_ = files_now();
    ASSERT_NE(before_, done_);
    ASSERT_EQ(done_, "label \"after\", SO PIN as set, user PIN the serial number, objects:");
  }

  // In a child whose module is started: C_InitToken with the SO PIN and
  // the label "after".
  CK_RV init_token_started() {
    const Label after("after");
    return p11_->C_InitToken(0, p11_bytes(kSoPin), std::strlen(kSoPin), const_cast<CK_UTF8CHAR*>(after.bytes));
  }
  CK_RV init_token() {
    if (p11_->C_Initialize(nullptr) != CKR_OK) return CKR_VENDOR_DEFINED;
    const CK_RV rv = init_token_started();
    (void)p11_->C_Finalize(nullptr);
    return rv;
  }

  // What a fresh process finds.
  std::string look() {
    const GuardedRun r = run_guarded_text([&] { return token_as_found(p11_, serial_); }, 30);
    return r.status == 0 ? r.text : "no look (" + std::to_string(r.status) + ")";
  }

  // A process that had the token open: started, a session logged in that
  // read the objects. It waits for the word, then looks (its session, then
  // the token as any look) and says what it saw.
  class Running {
   public:
    Running(CK_FUNCTION_LIST_3_0* p11, const std::string& serial) {
      int ready[2], go[2], said[2];
      if (pipe(ready) != 0 || pipe(go) != 0 || pipe(said) != 0) return;
      pid_ = fork();
      if (pid_ == 0) {
        close(ready[0]);
        close(go[1]);
        close(said[0]);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, 2);
        CK_SESSION_HANDLE s = 0;
        const bool up = p11->C_Initialize(nullptr) == CKR_OK &&
                        p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK &&
                        p11->C_Login(s, CKU_USER, p11_bytes(kUserPin), std::strlen(kUserPin)) == CKR_OK;
        const std::string warm = up ? objects_seen(p11, s) : "";
        (void)!write(ready[1], up ? "r" : "x", 1);
        char c = 0;
        if (read(go[0], &c, 1) != 1) _exit(1);
        // Its own session first: on the token as it was it goes on, on one
        // initialised it has ended.
        std::string text = "session: ";
        CK_SESSION_INFO si{};
        const CK_RV rv = p11->C_GetSessionInfo(s, &si);
        text += rv == CKR_SESSION_HANDLE_INVALID ? "ended"
                : rv == CKR_OK                   ? "goes on, objects:" + objects_seen(p11, s)
                                                 : "answers " + std::to_string(rv);
        text += "; token: " + token_seen(p11, serial) + "\n";
        (void)!write(said[1], text.data(), text.size());
        _exit(warm == " first second" ? 0 : 2);
      }
      close(ready[1]);
      close(go[0]);
      close(said[1]);
      ready_ = ready[0];
      go_ = go[1];
      said_ = said[0];
    }
    ~Running() {
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      for (int fd : {ready_, go_, said_}) {
        if (fd >= 0) close(fd);
      }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    // Whether it is started, its session logged in.
    bool ready() {
      pollfd p{ready_, POLLIN, 0};
      char c = 0;
      return poll(&p, 1, 30000) == 1 && read(ready_, &c, 1) == 1 && c == 'r';
    }
    // Its look, once told to.
    std::string look() {
      if (write(go_, "g", 1) != 1) return "not told";
      std::string text;
      pollfd p{said_, POLLIN, 0};
      char buf[1024];
      for (ssize_t n; poll(&p, 1, 30000) == 1 && (n = read(said_, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
      }
      int st = 0;
      const bool ended = waitpid(pid_, &st, 0) == pid_;
      pid_ = -1;
      return ended && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? text : "no look: " + text;
    }

   private:
    pid_t pid_ = -1;
    int ready_ = -1, go_ = -1, said_ = -1;
  };

  // What the running process must have seen, given what a fresh one found.
  std::string running_should_see(const std::string& found) const {
    const bool was = found == before_;
    return std::string("session: ") + (was ? "goes on, objects: first second" : "ended") + "; token: " + found + "\n";
  }

  // After a fresh look: only files the token as it was or as initialised
  // has (no temporary file, no link or record of the change left), and the
  // record's lock companion, a permanent lock file as every file's is.
  void expect_no_file_left(const std::string& name) {
    std::set<std::string> left;
    for (const std::string& f : files_now()) {
      if (before_files_.count(f) == 0 && done_files_.count(f) == 0 && f != "SwHsm/TknUser.pending.lock") {
        left.insert(f);
      }
    }
    EXPECT_TRUE(left.empty()) << name << ": left" << listed(left);
  }

  std::unique_ptr<AsFound> as_found_;
  std::string serial_, before_, done_;
  std::set<std::string> before_files_, done_files_;
};

// Killed right after each rename and each sync of the initialisation, one
// after the other: a fresh process finds one end or the other, and so does
// the process that had the token open, at its next look.
TEST_F(InitTokenKilled, AfterEachRenameAndSyncOneEndOrTheOther) {
  // How many renames and syncs the initialisation makes.
  as_found_->put_back();
  const GuardedRun count = run_guarded(
      [&](int fd) {
        if (p11_->C_Initialize(nullptr) != CKR_OK) return 1;
        g_kill = KillAfter{};
        file_faults::step_hook() = kill_hook;
        const CK_RV rv = init_token_started();
        file_faults::step_hook() = nullptr;
        const std::string n = std::to_string(g_kill.seen);
        (void)!write(fd, n.data(), n.size());
        return rv == CKR_OK ? 0 : 2;
      },
      30);
  ASSERT_EQ(count.status, 0);
  const unsigned steps = static_cast<unsigned>(std::stoul(count.text));
  ASSERT_GT(steps, 6u) << "the stand-ins saw next to none of the initialisation's renames and syncs";
  unsigned as_was = 0, initialised = 0;
  for (unsigned k = 1; k <= steps && !HasFatalFailure(); ++k) {
    const std::string name = "killed after rename or sync " + std::to_string(k) + " of " + std::to_string(steps);
    SCOPED_TRACE(name);
    as_found_->put_back();
    Running running(p11_, serial_);
    ASSERT_TRUE(running.ready());
    const GuardedRun killed = run_guarded(
        [&](int) {
          const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
          if (null >= 0) dup2(null, 2);
          if (p11_->C_Initialize(nullptr) != CKR_OK) return 1;
          g_kill = KillAfter{k, 0, false};
          file_faults::step_hook() = kill_hook;
          (void)init_token_started();
          if (g_kill.due) ::raise(SIGKILL);  // its last call: killed as it returns
          return 3;
        },
        30);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    const std::string seen = running.look();
    const std::string found = look();
    EXPECT_TRUE(found == before_ || found == done_) << found;
    EXPECT_EQ(seen, running_should_see(found));
    expect_no_file_left(name);
    as_was += found == before_;
    initialised += found == done_;
  }
  // The kills fell on both sides of the commit.
  EXPECT_GT(as_was, 0u);
  EXPECT_GT(initialised, 0u);
}

// Every rename refused from each one on, the put-back's too: the answer
// tells what the next look finds (an error: the token as it was; CKR_OK:
// initialised).
TEST_F(InitTokenKilled, RenamesRefusedFromEachOnAnswerWhatTheNextLookFinds) {
  as_found_->put_back();
  const GuardedRun count = run_guarded(
      [&](int fd) {
        if (p11_->C_Initialize(nullptr) != CKR_OK) return 1;
        const RenamesFail counted(UINT_MAX);
        const CK_RV rv = init_token_started();
        const std::string n = std::to_string(RenamesFail::count());
        (void)!write(fd, n.data(), n.size());
        return rv == CKR_OK ? 0 : 2;
      },
      30);
  ASSERT_EQ(count.status, 0);
  const unsigned renames = static_cast<unsigned>(std::stoul(count.text));
  ASSERT_GT(renames, 3u);
  unsigned failed = 0;
  for (unsigned k = 1; k <= renames; ++k) {
    const std::string name = "renames refused from " + std::to_string(k) + " of " + std::to_string(renames) + " on";
    SCOPED_TRACE(name);
    as_found_->put_back();
    const GuardedRun r = run_guarded_text(
        [&] {
          const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
          if (null >= 0) dup2(null, 2);
          if (p11_->C_Initialize(nullptr) != CKR_OK) return std::string("no start-up");
          CK_RV rv = CKR_VENDOR_DEFINED;
          {
            const RenamesFail refused(k);
            rv = init_token_started();
          }
          (void)p11_->C_Finalize(nullptr);
          return std::to_string(rv);
        },
        30);
    ASSERT_EQ(r.status, 0) << r.text;
    const CK_RV rv = std::stoul(r.text);
    EXPECT_TRUE(StandardReturns::get().allows("C_InitToken", rv)) << "0x" << std::hex << rv;
    EXPECT_EQ(look(), rv == CKR_OK ? done_ : before_) << "answered 0x" << std::hex << rv;
    expect_no_file_left(name);
    failed += rv != CKR_OK;
  }
  EXPECT_GT(failed, 0u);
}

// The rename of the token list refused alone: the token file already
// renamed in place is put back, and the call fails with the token as it
// was, for this process and a fresh one.
TEST_F(InitTokenKilled, ListRenameRefusedPutsTheTokenFileBack) {
  as_found_->put_back();
  const GuardedRun r = run_guarded_text(
      [&] {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, 2);
        if (p11_->C_Initialize(nullptr) != CKR_OK) return std::string("no start-up");
        CK_RV rv = CKR_VENDOR_DEFINED;
        bool met = false;
        {
          const FileFault refused(Fault::rename_fails, "TknUser.list");
          rv = init_token_started();
          met = FileFault::met();
        }
        std::string out = std::to_string(rv) + (met ? "" : " (not met)") + "\n" + token_seen(p11_, serial_);
        (void)p11_->C_Finalize(nullptr);
        return out;
      },
      30);
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(r.text, std::to_string(CKR_DEVICE_ERROR) + "\n" + before_);
  EXPECT_EQ(look(), before_);
  expect_no_file_left("the list's rename refused");
}

}  // namespace
}  // namespace zt
