// The child of a busy host: a process forks while six of its threads are
// inside the module, all doing one kind of call, as pre-forking servers and
// Python's multiprocessing do. A child that initialises the module again
// (C_Initialize at once, or C_Finalize then C_Initialize) signs with the
// token's key and reads the token's objects like any fresh process; a child
// that calls on without doing so is refused every call
// (CKR_CRYPTOKI_NOT_INITIALIZED) and may end its copy of the parent's
// initialisation. No child hangs or crashes, whatever the parent's threads
// held when it forked; the parent's threads go on without a failure, their
// sessions and logins stand, the tokens hold exactly the objects the parent
// left, and every file but the object store's (which the parent's own object
// writes change) is byte for byte as before. On both ways of telling a child
// from its parent, and on the software HSM and the secure-element test bed
// (where each process talks to the device over a connection of its own, and
// a child's must never be its parent's).
//
// A child that does not end in time is killed: the rounds stop there, and
// the test fails naming the round and the step the child was in.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pkcs11/host/process_paths.h"
#include "support/hex.h"
#include "support/p11_module.h"
#include "support/sanitizer.h"

namespace zt {
namespace {

constexpr int kWorkers = 6;
constexpr int kRounds = 50;
// On the test bed a child's start-up, login and operations are some hundred
// commands, each a few milliseconds: fewer rounds, the same moments.
constexpr int kTestbedRounds = 10;
// Generous: a child does a start-up, a login and a few operations (well
// under a second, on the test bed as well), on a loaded machine perhaps
// under a sanitizer.
constexpr auto kChildLimit = std::chrono::seconds(kAllocatorForkUnsafe || kThreadSanitizer ? 30 : 10);
constexpr auto kStopLimit = std::chrono::seconds(120);
constexpr int kWorkerNice = 10;

// Under AddressSanitizer (kAllocatorForkUnsafe) the parent's threads are
// parked between two calls for each fork, and go on as soon as it returned;
// elsewhere each fork falls in the middle of their calls.
constexpr bool kParkAtFork = kAllocatorForkUnsafe;

const CK_BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const std::string kSigner = "signer";
const std::string kNote = "note";
const Bytes kNoteValue = Bytes(48, 0x5A);
const Bytes kMessage = Bytes(32, 0xC3);  // what the parent's verifiers check, a digest's length

// What the parent's threads and its children share: the module's lists and
// the token's objects, found once.
struct Token {
  CK_FUNCTION_LIST_3_0* p11 = nullptr;
  CK_OBJECT_HANDLE priv = 0, pub = 0;
  Bytes signature;  // over kMessage
};

CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// The objects of a class with a label, as one session finds them.
std::vector<CK_OBJECT_HANDLE> find(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const std::string& label,
                                   CK_RV* rv) {
  CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  std::vector<CK_OBJECT_HANDLE> found(8);
  CK_ULONG n = 0;
  *rv = p11->C_FindObjectsInit(s, tmpl, 1);
  if (*rv == CKR_OK) *rv = p11->C_FindObjects(s, found.data(), found.size(), &n);
  const CK_RV final_rv = p11->C_FindObjectsFinal(s);
  if (*rv == CKR_OK) *rv = final_rv;
  found.resize(n);
  return found;
}

// The key of a class among the objects a label finds.
CK_OBJECT_HANDLE key_of(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const std::string& label, CK_OBJECT_CLASS cls) {
  CK_RV rv = CKR_OK;
  for (const CK_OBJECT_HANDLE h : find(p11, s, label, &rv)) {
    CK_OBJECT_CLASS c = 0;
    CK_ATTRIBUTE a = {CKA_CLASS, &c, sizeof c};
    if (p11->C_GetAttributeValue(s, h, &a, 1) == CKR_OK && c == cls) return h;
  }
  return CK_INVALID_HANDLE;
}

CK_RV sign(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const Bytes& msg, Bytes* sig) {
  CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
  CK_RV rv = p11->C_SignInit(s, &mech, key);
  if (rv != CKR_OK) return rv;
  sig->assign(64, 0);
  CK_ULONG n = sig->size();
  rv = p11->C_Sign(s, const_cast<CK_BYTE_PTR>(msg.data()), msg.size(), sig->data(), &n);
  sig->resize(n);
  return rv;
}

CK_RV verify(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const Bytes& msg, const Bytes& sig) {
  CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
  CK_RV rv = p11->C_VerifyInit(s, &mech, key);
  if (rv != CKR_OK) return rv;
  return p11->C_Verify(s, const_cast<CK_BYTE_PTR>(msg.data()), msg.size(), const_cast<CK_BYTE_PTR>(sig.data()),
                       sig.size());
}

CK_RV create_data(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, bool token, const std::string& label,
                  const Bytes& value, CK_OBJECT_HANDLE* h) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_TOKEN, token ? &kTrue : &kFalse, sizeof(CK_BBOOL)},
                         {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                         {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), value.size()}};
  return p11->C_CreateObject(s, tmpl, 4, h);
}

CK_RV value_of(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, Bytes* value) {
  value->assign(256, 0);
  CK_ATTRIBUTE a = {CKA_VALUE, value->data(), value->size()};
  const CK_RV rv = p11->C_GetAttributeValue(s, h, &a, 1);
  value->resize(rv == CKR_OK ? a.ulValueLen : 0);
  return rv;
}

// ---- The parent's threads -----------------------------------------------------

// One thread of the parent: its own session (logged in, but for the login
// kind, which logs in and out), and what it met.
struct Worker {
  int index = 0;
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  int done = 0;                       // calls finished
  std::vector<std::string> failures;  // the first few
  std::map<std::string, Bytes> kept;  // token objects it left, by label

  void check(const char* what, CK_RV rv) {
    if (rv != CKR_OK && failures.size() < 4) {
      char text[96];
      std::snprintf(text, sizeof text, "%s: 0x%lx", what, static_cast<unsigned long>(rv));
      failures.emplace_back(text);
    }
  }
};

struct Work {
  const char* name;
  bool logs_in;     // the thread's session stays logged in
  bool on_testbed;  // run on the test bed too (the calls that reach the device, and random bytes)
  // The slot of the token the thread works on. Object writes go to a second
  // token: six writers that take turns at a token's object list leave a
  // reader of the same token (a child reading the first) waiting for its
  // turn, which is no matter of this test.
  CK_SLOT_ID slot;
  void (*step)(const Token& t, Worker& w);
};

void PrintTo(const Work& w, std::ostream* os) { *os << w.name; }

const Work kWorks[] = {
    {"sign", true, true, 0,
     [](const Token& t, Worker& w) {
       Bytes sig;
       w.check("sign", sign(t.p11, w.s, t.priv, kMessage, &sig));
     }},
    {"verify", true, false, 0,
     [](const Token& t, Worker& w) { w.check("verify", verify(t.p11, w.s, t.pub, kMessage, t.signature)); }},
    {"random", true, true, 0,
     [](const Token& t, Worker& w) {
       CK_BYTE b[32];
       w.check("random", t.p11->C_GenerateRandom(w.s, b, sizeof b));
     }},
    {"find", true, false, 0,
     [](const Token& t, Worker& w) {
       CK_RV rv = CKR_OK;
       const size_t n = find(t.p11, w.s, kSigner, &rv).size();
       w.check("find", rv == CKR_OK && n != 2 ? CKR_GENERAL_ERROR : rv);
     }},
    {"token_object_writes", true, true, 1,
     [](const Token& t, Worker& w) {
       // A few objects stay (the token holds at most 512): the token must
       // hold exactly those.
       const std::string label = "w" + std::to_string(w.index) + "-" + std::to_string(w.done);
       const Bytes value(24, static_cast<CK_BYTE>(w.index * 31 + w.done));
       CK_OBJECT_HANDLE h = 0;
       const CK_RV rv = create_data(t.p11, w.s, true, label, value, &h);
       w.check("token object create", rv);
       if (rv != CKR_OK) return;
       if (w.done % 8 == 0 && w.kept.size() < 4) {
         w.kept[label] = value;
       } else {
         w.check("token object destroy", t.p11->C_DestroyObject(w.s, h));
       }
     }},
    {"session_object_writes", true, true, 0,
     [](const Token& t, Worker& w) {
       CK_OBJECT_HANDLE h = 0;
       const CK_RV rv = create_data(t.p11, w.s, false, "session", Bytes(40, 1), &h);
       w.check("session object create", rv);
       if (rv == CKR_OK) w.check("session object destroy", t.p11->C_DestroyObject(w.s, h));
     }},
    {"login", false, false, 0,
     [](const Token& t, Worker& w) {
       w.check("login", t.p11->C_Login(w.s, CKU_USER, p11_bytes(kP11UserPin), std::string(kP11UserPin).size()));
       w.check("logout", t.p11->C_Logout(w.s));
     }},
    {"key_pair_generation", true, false, 0,
     [](const Token& t, Worker& w) {
       CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256), sizeof kP256},
                             {CKA_TOKEN, &kFalse, sizeof kFalse}};
       CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &kFalse, sizeof kFalse}};
       CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
       CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
       const CK_RV rv = t.p11->C_GenerateKeyPair(w.s, &mech, pub, 2, priv, 1, &hpub, &hpriv);
       w.check("key pair generation", rv);
       if (rv != CKR_OK) return;
       w.check("public key destroy", t.p11->C_DestroyObject(w.s, hpub));
       w.check("private key destroy", t.p11->C_DestroyObject(w.s, hpriv));
     }},
};

// ---- The children ---------------------------------------------------------------

// A child's exit code: 0, or the step that went wrong.
enum ChildStep : int {
  kChildOk = 0,
  kInitialize = 2,
  kFinalizeInherited,
  kParentSessionServed,
  kOpen,
  kLogin,
  kFindKeys,
  kSign,
  kVerify,
  kFindNote,
  kReadNote,
  kFinalize,
  kInfoServed,
  kOpenServed,
  kLoginServed,
  kWriteServed,
  kRandomServed,
  kSignServed,
  kFindServed,
  kSeedServed,
  kFinalizeAgainServed,
  kStepCount
};
constexpr const char* kStepNames[kStepCount] = {
    "ok",
    "",
    "C_Initialize",
    "C_Finalize of the parent's initialisation",
    "the parent's session served",
    "C_OpenSession",
    "C_Login",
    "finding the signing key",
    "C_Sign",
    "C_Verify",
    "finding the note",
    "reading the note",
    "C_Finalize",
    "C_GetInfo served",
    "C_OpenSession served",
    "C_Login served",
    "an object write served",
    "C_GenerateRandom served",
    "C_SignInit served",
    "C_FindObjectsInit served",
    "C_SeedRandom served",
    "a second C_Finalize served",
};

struct ChildContext {
  const Token& token;
  CK_SESSION_HANDLE parent_session;  // a session of the parent's, logged in
  int round;
  int progress;  // the write end of a pipe to the parent

  // Tells the parent the step the child begins (the one it hung in, should
  // it be killed).
  void at(ChildStep step) const {
    const auto b = static_cast<uint8_t>(step);
    (void)!write(progress, &b, 1);
  }
};

// Initialises the module again, as the standard asks of a child, then works
// as a fresh process does.
int child_reinitialises(const ChildContext& c) {
  CK_FUNCTION_LIST_3_0* p11 = c.token.p11;
  // Half the children end the parent's initialisation first, as a child
  // answered CKR_CRYPTOKI_ALREADY_INITIALIZED would; the others start at once.
  if (c.round % 2 == 1) {
    c.at(kFinalizeInherited);
    if (p11->C_Finalize(nullptr) != CKR_OK) return kFinalizeInherited;
  }
  c.at(kInitialize);
  if (p11->C_Initialize(nullptr) != CKR_OK) return kInitialize;
  c.at(kParentSessionServed);
  CK_SESSION_INFO info{};
  if (p11->C_GetSessionInfo(c.parent_session, &info) != CKR_SESSION_HANDLE_INVALID) return kParentSessionServed;
  c.at(kOpen);
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return kOpen;
  c.at(kLogin);
  if (p11->C_Login(s, CKU_USER, p11_bytes(kP11UserPin), std::string(kP11UserPin).size()) != CKR_OK) return kLogin;
  c.at(kFindKeys);
  const CK_OBJECT_HANDLE priv = key_of(p11, s, kSigner, CKO_PRIVATE_KEY);
  const CK_OBJECT_HANDLE pub = key_of(p11, s, kSigner, CKO_PUBLIC_KEY);
  if (priv == CK_INVALID_HANDLE || pub == CK_INVALID_HANDLE) return kFindKeys;
  const Bytes msg(32, static_cast<CK_BYTE>(c.round));
  Bytes sig;
  c.at(kSign);
  if (sign(p11, s, priv, msg, &sig) != CKR_OK || sig.size() != 64) return kSign;
  c.at(kVerify);
  if (verify(p11, s, pub, msg, sig) != CKR_OK) return kVerify;
  c.at(kFindNote);
  CK_RV rv = CKR_OK;
  const std::vector<CK_OBJECT_HANDLE> notes = find(p11, s, kNote, &rv);
  if (rv != CKR_OK || notes.size() != 1) return kFindNote;
  c.at(kReadNote);
  Bytes value;
  if (value_of(p11, s, notes[0], &value) != CKR_OK || value != kNoteValue) return kReadNote;
  c.at(kFinalize);
  return p11->C_Finalize(nullptr) == CKR_OK ? kChildOk : kFinalize;
}

// Calls on with what it inherited, without initialising the module again:
// refused, never served and never hanging; then ends its copy of the
// parent's initialisation.
int child_calls_on(const ChildContext& c) {
  CK_FUNCTION_LIST_3_0* p11 = c.token.p11;
  const CK_SESSION_HANDLE s = c.parent_session;
  constexpr CK_RV kRefused = CKR_CRYPTOKI_NOT_INITIALIZED;
  c.at(kInfoServed);
  CK_INFO info{};
  if (p11->C_GetInfo(&info) != kRefused) return kInfoServed;
  c.at(kOpenServed);
  CK_SESSION_HANDLE opened = CK_INVALID_HANDLE;
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &opened) != kRefused) {
    return kOpenServed;
  }
  c.at(kLoginServed);
  if (p11->C_Login(s, CKU_USER, p11_bytes(kP11UserPin), std::string(kP11UserPin).size()) != kRefused) {
    return kLoginServed;
  }
  c.at(kWriteServed);
  CK_OBJECT_HANDLE h = 0;
  if (create_data(p11, s, true, "from-a-child", Bytes(8, 2), &h) != kRefused) return kWriteServed;
  c.at(kRandomServed);
  CK_BYTE b[16];
  if (p11->C_GenerateRandom(s, b, sizeof b) != kRefused) return kRandomServed;
  c.at(kSignServed);
  CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
  if (p11->C_SignInit(s, &mech, c.token.priv) != kRefused) return kSignServed;
  c.at(kFindServed);
  if (p11->C_FindObjectsInit(s, nullptr, 0) != kRefused) return kFindServed;
  c.at(kSeedServed);
  if (p11->C_SeedRandom(s, b, sizeof b) != kRefused) return kSeedServed;
  c.at(kFinalizeInherited);
  if (p11->C_Finalize(nullptr) != CKR_OK) return kFinalizeInherited;
  c.at(kFinalizeAgainServed);
  return p11->C_Finalize(nullptr) == kRefused ? kChildOk : kFinalizeAgainServed;
}

struct ChildKind {
  const char* name;
  int (*run)(const ChildContext& c);
};

void PrintTo(const ChildKind& k, std::ostream* os) { *os << k.name; }

const ChildKind kChildKinds[] = {{"reinitialises", child_reinitialises}, {"calls_on", child_calls_on}};

// ---- Files ------------------------------------------------------------------------

// Every file below the working directory by its path, with its bytes; lock
// companions (empty, made by the first lock of a file) left out.
std::map<std::string, Bytes> files_now(const std::string& root) {
  std::map<std::string, Bytes> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() == ".lock") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[std::filesystem::relative(e.path(), root).string()] =
        Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// The object store's files, which the parent's own object writes change
// (on the test bed, the simulated device's).
bool in_store(const std::string& path) {
  return path.find("/Store/") != std::string::npos || path.rfind("Store/", 0) == 0 ||
         path.find("/SeStore/") != std::string::npos;
}

// ---- The HSM ------------------------------------------------------------------------

enum class Hsm { software, testbed };

const char* hsm_name(Hsm h) { return h == Hsm::software ? "software" : "testbed"; }
void PrintTo(Hsm h, std::ostream* os) { *os << hsm_name(h); }

using Case = std::tuple<Work, ChildKind, ProcessPath, Hsm>;

// Every work, child and process path on the software HSM; on the test bed
// the works marked for it.
std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const Hsm hsm : {Hsm::software, Hsm::testbed}) {
    for (const Work& work : kWorks) {
      if (hsm == Hsm::testbed && !work.on_testbed) continue;
      for (const ChildKind& kind : kChildKinds) {
        for (const ProcessPath path : {ProcessPath::wiped_page, ProcessPath::process_id}) {
          out.emplace_back(work, kind, path, hsm);
        }
      }
    }
  }
  return out;
}

std::string case_name(const Case& c) {
  std::string name = std::string(std::get<0>(c).name) + "_" + std::get<1>(c).name + "_" + path_name(std::get<2>(c));
  return std::get<3>(c) == Hsm::software ? name : name + "_" + hsm_name(std::get<3>(c));
}

// ---- The test -----------------------------------------------------------------------

class BusyParent : public P11Test, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    path_.emplace(std::get<2>(GetParam()));
    if (!path_->available()) GTEST_SKIP() << "the kernel refuses MADV_WIPEONFORK";
    // P11Test starts the test bed on 127.0.0.1:5566 when ZEB_TESTBED names it.
    if (std::get<3>(GetParam()) == Hsm::testbed) {
      ASSERT_EQ(setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1), 0);
    } else {
      ASSERT_EQ(unsetenv("ZEB_TESTBED"), 0);
    }
    P11Test::SetUp();
    ASSERT_EQ(unsetenv("ZEB_TESTBED"), 0);
    add_token();
    add_token();  // slot 1, for object writes
    initialize();
    token_.p11 = p11;
    admin_ = open();
    ASSERT_EQ(login(admin_), CKR_OK);
    CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256), sizeof kP256},
                          {CKA_TOKEN, &kTrue, sizeof kTrue},
                          {CKA_LABEL, const_cast<char*>(kSigner.data()), kSigner.size()}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &kTrue, sizeof kTrue},
                           {CKA_LABEL, const_cast<char*>(kSigner.data()), kSigner.size()}};
    CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    ASSERT_EQ(p11->C_GenerateKeyPair(admin_, &mech, pub, 3, priv, 2, &token_.pub, &token_.priv), CKR_OK);
    ASSERT_EQ(sign(p11, admin_, token_.priv, kMessage, &token_.signature), CKR_OK);
    CK_OBJECT_HANDLE note = 0;
    ASSERT_EQ(create_data(p11, admin_, true, kNote, kNoteValue, &note), CKR_OK);
  }
  void TearDown() override {
    P11Test::TearDown();
    path_.reset();
  }

  // Runs the work on kWorkers threads until stopped.
  void start_workers(const Work& work) {
    workers_.resize(kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
      Worker& w = workers_[i];
      w.index = i;
      w.s = open(work.slot);
      if (work.logs_in) {
        ASSERT_EQ(login(w.s), CKR_OK);
      }
    }
    for (int i = 0; i < kWorkers; ++i) {
      threads_.emplace_back([this, &work, i] {
        // Busy, but behind the children on a machine of few cores: a child
        // that shares them equally with six busy threads takes several times
        // longer, which tells nothing.
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
        Worker& w = workers_[i];
        while (!stop_.load(std::memory_order_acquire)) {
          if (park_.load(std::memory_order_acquire)) {
            std::unique_lock lock(m_);
            ++parked_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !park_.load(std::memory_order_acquire); });
            --parked_;
            continue;
          }
          work.step(token_, w);
          ++w.done;
          calls_.fetch_add(1, std::memory_order_release);
        }
        std::lock_guard lock(m_);
        ++stopped_;
        cv_.notify_all();
      });
    }
  }

  // Stops the workers; a thread that never comes back fails the test and
  // ends the process (it cannot be joined).
  void stop_workers() {
    stop_.store(true, std::memory_order_release);
    {
      std::unique_lock lock(m_);
      if (!cv_.wait_for(lock, kStopLimit, [&] { return stopped_ == kWorkers; })) {
        std::fprintf(stderr, "a thread of the parent did not come back within %lld s\n",
                     static_cast<long long>(kStopLimit.count()));
        std::error_code ec;
        std::filesystem::current_path("/", ec);
        std::filesystem::remove_all(dir.path(), ec);
        _exit(1);
      }
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Waits until the parent's threads have finished `n` more calls, so that
  // each child is forked at a different point of their work.
  void let_workers_run(unsigned n) {
    const unsigned target = calls_.load(std::memory_order_acquire) + n;
    while (calls_.load(std::memory_order_acquire) < target) sched_yield();
  }

  size_t count_objects(CK_SESSION_HANDLE s) {
    std::vector<CK_OBJECT_HANDLE> all(1024);
    CK_ULONG n = 0;
    EXPECT_EQ(p11->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    EXPECT_EQ(p11->C_FindObjects(s, all.data(), all.size(), &n), CKR_OK);
    EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
    return n;
  }

  // Parks the parent's threads between two calls (see kParkAtFork), or lets
  // them go on.
  void park_workers(bool on) {
    std::unique_lock lock(m_);
    park_.store(on, std::memory_order_release);
    cv_.notify_all();
    if (on) cv_.wait(lock, [&] { return parked_ == kWorkers; });
  }

  // The child's exit code, or -1 (and killed) when it did not end within
  // kChildLimit, or -2 when it ended by a signal. `*step`: the last step it
  // told of on `progress` (the read end of its pipe).
  static int wait_child(pid_t pid, int progress, int* step) {
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    int status = 0;
    int code = 0;
    for (;;) {
      uint8_t b[64];
      for (ssize_t n; (n = read(progress, b, sizeof b)) > 0;) *step = b[n - 1];
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        code = -1;
        break;
      }
      const timespec pause{0, 1'000'000L};
      nanosleep(&pause, nullptr);
    }
    uint8_t b[64];
    for (ssize_t n; (n = read(progress, b, sizeof b)) > 0;) *step = b[n - 1];
    return code;
  }

  std::optional<ProcessPathScope> path_;
  Token token_;
  CK_SESSION_HANDLE admin_ = CK_INVALID_HANDLE;
  std::vector<Worker> workers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> park_{false};
  int parked_ = 0;
  std::atomic<unsigned> calls_{0};
  std::mutex m_;
  std::condition_variable cv_;
  int stopped_ = 0;
};

TEST_P(BusyParent, ChildStartsCleanAndTheParentGoesOn) {
  const Work& work = std::get<0>(GetParam());
  const ChildKind& kind = std::get<1>(GetParam());
  const std::map<std::string, Bytes> before = files_now(dir.path());
  std::mt19937 moments(44);  // the same points of the work on every run

  const int rounds = std::get<3>(GetParam()) == Hsm::testbed ? kTestbedRounds : kRounds;
  start_workers(work);
  if (HasFatalFailure()) return;
  std::vector<std::string> children_failed;
  std::string hung;
  for (int round = 0; round < rounds && hung.empty(); ++round) {
    let_workers_run(1 + moments() % 6);
    int progress[2];
    ASSERT_EQ(pipe2(progress, O_CLOEXEC | O_NONBLOCK), 0);
    const ChildContext context{token_, workers_[0].s, round, progress[1]};
    if (kParkAtFork) park_workers(true);
    const pid_t pid = fork();
    if (pid == 0) _exit(kind.run(context));
    if (kParkAtFork) park_workers(false);
    close(progress[1]);
    ASSERT_GE(pid, 0);
    int step = 0;
    const int code = wait_child(pid, progress[0], &step);
    close(progress[0]);
    const char* step_name = step > 0 && step < kStepCount ? kStepNames[step] : "before its first step";
    if (code == -1) {
      // One hung child tells enough: the rounds stop here.
      hung = "round " + std::to_string(round) + ": the child hung at " + step_name + " (killed after " +
             std::to_string(kChildLimit.count()) + " s)";
    } else if (code != kChildOk) {
      const char* what = code == -2 ? "crashed" : code < kStepCount ? kStepNames[code] : "?";
      children_failed.push_back("round " + std::to_string(round) + ": " + what +
                                (code == -2 ? std::string(" at ") + step_name : ""));
    }
  }
  stop_workers();

  EXPECT_TRUE(hung.empty()) << case_name(GetParam()) << ": " << hung;
  EXPECT_TRUE(children_failed.empty()) << case_name(GetParam()) << ": " << children_failed.size()
                                       << " children failed, first: "
                                       << (children_failed.empty() ? "" : children_failed.front());
  // The parent went on untouched: every call of its threads worked, and
  // their sessions stand as they were.
  std::map<std::string, Bytes> kept;
  for (const Worker& w : workers_) {
    EXPECT_TRUE(w.failures.empty()) << "worker " << w.index << ": " << w.failures.front();
    EXPECT_GT(w.done, 0) << "worker " << w.index;
    const CK_STATE state = work.logs_in ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    EXPECT_EQ(session_info(w.s).state, state) << "worker " << w.index;
    kept.insert(w.kept.begin(), w.kept.end());
  }
  // The tokens hold what the parent left: the key pair and the note, and on
  // the second token the objects its writers kept, nothing else.
  const CK_SESSION_HANDLE second = open(1);
  ASSERT_EQ(login(second), CKR_OK);
  EXPECT_EQ(count_objects(admin_), 3u);
  EXPECT_EQ(count_objects(second), kept.size());
  CK_RV rv = CKR_OK;
  const std::vector<CK_OBJECT_HANDLE> notes = find(p11, admin_, kNote, &rv);
  ASSERT_EQ(notes.size(), 1u);
  Bytes value;
  ASSERT_EQ(value_of(p11, admin_, notes[0], &value), CKR_OK);
  EXPECT_EQ(hex(value), hex(kNoteValue));
  for (const auto& [label, bytes] : kept) {
    const std::vector<CK_OBJECT_HANDLE> found = find(p11, second, label, &rv);
    ASSERT_EQ(found.size(), 1u) << label;
    ASSERT_EQ(value_of(p11, second, found[0], &value), CKR_OK) << label;
    EXPECT_EQ(hex(value), hex(bytes)) << label;
  }
  Bytes sig;
  EXPECT_EQ(sign(p11, admin_, token_.priv, kMessage, &sig), CKR_OK);
  EXPECT_EQ(verify(p11, admin_, token_.pub, kMessage, sig), CKR_OK);
  // Every file as the parent's own work left it: byte for byte, but the
  // object store's where its threads wrote objects (checked above); no
  // record or temporary file of an unfinished write anywhere.
  const std::map<std::string, Bytes> after = files_now(dir.path());
  const bool store_written = std::string(work.name) == "token_object_writes";
  for (const auto& [path, bytes] : before) {
    if (store_written && in_store(path)) continue;
    const auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path << " is gone";
    EXPECT_EQ(hex(it->second), hex(bytes)) << path << " changed";
  }
  for (const auto& [path, bytes] : after) {
    if (store_written && in_store(path)) continue;
    EXPECT_TRUE(before.count(path)) << path << " is new";
  }
  for (const auto& [path, bytes] : after) {
    EXPECT_EQ(path.find(".tmp."), std::string::npos) << path;
    EXPECT_EQ(path.find("update.pending"), std::string::npos) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, BusyParent, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace zt
