// Every change of a token answers what a fresh process then finds: CKR_OK
// with the change in effect, a failure with the token as found, nothing in
// between. C_SetPIN (the user's, the SO's), C_InitPIN, C_InitToken (a token
// never initialised given its SO PIN and label; one in use made anew, its
// objects wiped), the creation of token objects (C_CreateObject,
// C_GenerateKey, C_GenerateKeyPair) and their destruction (C_DestroyObject),
// each under a failure placed at each of its opens, content writes,
// renames, syncs, links and removals in turn, once and from there on, with
// EIO and the errors that take other ways (EMFILE, ENOSPC). A created
// object's handle serves the caller told CKR_OK; a destroyed one's is gone,
// and one whose destruction failed still serves. The fresh process goes on
// to change the token (an object made and destroyed): no record is left
// that cannot be settled. C_SetPIN whose opens failed with EIO from its
// 16th on used to answer CKR_FUNCTION_FAILED with the new PIN in effect.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pkcs11/frame/memory_hsm.h"
#include "pkcs11/frame/placed_faults.h"
#include "pkcs11/frame/token_as_found.h"
#include "support/file_faults.h"
#include "support/guarded_child.h"
#include "support/p11_module.h"
#include "support/swapped_folder.h"

namespace zt {
namespace {

constexpr char kNewPin[] = "new-pin-98765";
constexpr CK_RV kNotSetUp = CKR_VENDOR_DEFINED | 1;

// What a change's call works on, set up before it in the same module.
struct Held {
  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE target = 0;   // the object a destruction destroys
  CK_OBJECT_HANDLE made[2] = {};  // what a creation answered
};

CK_RV open_rw(CK_FUNCTION_LIST_3_0* p11, Held& h) {
  return p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h.s);
}

CK_RV login(CK_FUNCTION_LIST_3_0* p11, Held& h, CK_USER_TYPE who, const char* pin) {
  const CK_RV rv = open_rw(p11, h);
  return rv != CKR_OK ? rv : p11->C_Login(h.s, who, p11_bytes(pin), std::strlen(pin));
}

// The answer of a read of `h` through the session.
CK_RV read_back(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
  CK_OBJECT_CLASS cls = 0;
  CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
  return p11->C_GetAttributeValue(s, h, &a, 1);
}

// Whether each handle a creation answered serves ("" after a failure: the
// caller holds none).
std::string made_serve(CK_FUNCTION_LIST_3_0* p11, const Held& h, CK_RV rv, int count) {
  if (rv != CKR_OK) return "";
  std::string out;
  for (int i = 0; i < count; ++i) {
    const CK_RV read = read_back(p11, h.s, h.made[i]);
    out += read == CKR_OK ? "serves " : "read 0x" + std::to_string(read) + " ";
  }
  return out;
}

CK_RV create_data(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const char* value, CK_OBJECT_HANDLE* out) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_VALUE, const_cast<char*>(value), std::strlen(value)}};
  return p11->C_CreateObject(s, t, 3, out);
}

// One change: what it needs set up in a started module, the call, and what
// the caller then holds (the fault gone).
struct Change {
  const char* name;
  bool fresh;  // on a token never initialised
  bool locked;  // its user locked (too many wrong PINs)
  std::function<CK_RV(CK_FUNCTION_LIST_3_0*, Held&)> prepare;
  std::function<CK_RV(CK_FUNCTION_LIST_3_0*, Held&)> call;
  std::function<std::string(CK_FUNCTION_LIST_3_0*, const Held&, CK_RV)> held;
  const char* held_after_failure = "";  // what the caller holds after a failure
};

std::string nothing_held(CK_FUNCTION_LIST_3_0*, const Held&, CK_RV) { return ""; }
CK_RV no_setup(CK_FUNCTION_LIST_3_0*, Held&) { return CKR_OK; }

const Change kChanges[] = {
    {"SetUserPin", false, false, [](auto* p11, Held& h) { return login(p11, h, CKU_USER, kUserPin); },
     [](auto* p11, Held& h) {
       return p11->C_SetPIN(h.s, p11_bytes(kUserPin), std::strlen(kUserPin), p11_bytes(kNewPin),
                            std::strlen(kNewPin));
     },
     nothing_held},
    {"SetSoPin", false, false, [](auto* p11, Held& h) { return login(p11, h, CKU_SO, kSoPin); },
     [](auto* p11, Held& h) {
       return p11->C_SetPIN(h.s, p11_bytes(kSoPin), std::strlen(kSoPin), p11_bytes(kNewPin), std::strlen(kNewPin));
     },
     nothing_held},
    {"InitPin", false, false, [](auto* p11, Held& h) { return login(p11, h, CKU_SO, kSoPin); },
     [](auto* p11, Held& h) { return p11->C_InitPIN(h.s, p11_bytes(kNewPin), std::strlen(kNewPin)); },
     nothing_held},
    {"InitPinLocked", false, true, [](auto* p11, Held& h) { return login(p11, h, CKU_SO, kSoPin); },
     [](auto* p11, Held& h) { return p11->C_InitPIN(h.s, p11_bytes(kNewPin), std::strlen(kNewPin)); },
     nothing_held},
    {"InitTokenNeverInitialised", true, false, no_setup,
     [](auto* p11, Held&) {
       const Label after("after");
       return p11->C_InitToken(0, p11_bytes(kSoPin), std::strlen(kSoPin), const_cast<CK_UTF8CHAR*>(after.bytes));
     },
     nothing_held},
    {"InitTokenAnew", false, false, no_setup,
     [](auto* p11, Held&) {
       const Label after("after");
       return p11->C_InitToken(0, p11_bytes(kSoPin), std::strlen(kSoPin), const_cast<CK_UTF8CHAR*>(after.bytes));
     },
     nothing_held},
    {"CreateObject", false, false, [](auto* p11, Held& h) { return login(p11, h, CKU_USER, kUserPin); },
     [](auto* p11, Held& h) { return create_data(p11, h.s, "made", &h.made[0]); },
     [](auto* p11, const Held& h, CK_RV rv) { return made_serve(p11, h, rv, 1); }},
    {"GenerateKey", false, false, [](auto* p11, Held& h) { return login(p11, h, CKU_USER, kUserPin); },
     [](auto* p11, Held& h) {
       CK_MECHANISM m{CKM_AES_KEY_GEN, nullptr, 0};
       CK_BBOOL yes = CK_TRUE;
       CK_ULONG len = 16;
       char label[] = "made-key";
       CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, sizeof yes},
                           {CKA_VALUE_LEN, &len, sizeof len},
                           {CKA_LABEL, label, sizeof label - 1}};
       return p11->C_GenerateKey(h.s, &m, t, 3, &h.made[0]);
     },
     [](auto* p11, const Held& h, CK_RV rv) { return made_serve(p11, h, rv, 1); }},
    {"GenerateKeyPair", false, false, [](auto* p11, Held& h) { return login(p11, h, CKU_USER, kUserPin); },
     [](auto* p11, Held& h) {
       CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
       CK_BBOOL yes = CK_TRUE;
       CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
       char pub_label[] = "made-pub", priv_label[] = "made-priv";
       CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                             {CKA_EC_PARAMS, p256, sizeof p256},
                             {CKA_LABEL, pub_label, sizeof pub_label - 1}};
       CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_LABEL, priv_label, sizeof priv_label - 1}};
       return p11->C_GenerateKeyPair(h.s, &m, pub, 3, priv, 2, &h.made[0], &h.made[1]);
     },
     [](auto* p11, const Held& h, CK_RV rv) { return made_serve(p11, h, rv, 2); }},
    {"DestroyObject", false, false,
     [](auto* p11, Held& h) {
       CK_RV rv = login(p11, h, CKU_USER, kUserPin);
       CK_OBJECT_CLASS cls = CKO_DATA;
       char value[] = "second";
       CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, value, sizeof value - 1}};
       CK_ULONG n = 0;
       if (rv == CKR_OK) rv = p11->C_FindObjectsInit(h.s, t, 2);
       if (rv == CKR_OK) rv = p11->C_FindObjects(h.s, &h.target, 1, &n);
       if (rv == CKR_OK) rv = p11->C_FindObjectsFinal(h.s);
       return rv == CKR_OK && n != 1 ? kNotSetUp : rv;
     },
     [](auto* p11, Held& h) { return p11->C_DestroyObject(h.s, h.target); },
     [](auto* p11, const Held& h, CK_RV) {
       const CK_RV read = read_back(p11, h.s, h.target);
       return read == CKR_OK                      ? std::string("serves")
              : read == CKR_OBJECT_HANDLE_INVALID ? std::string("gone")
                                                  : "read 0x" + std::to_string(read);
     },
     "serves"},
};

// The errors placed on each kind of call: EIO on all, and those that take
// another way: an open out of descriptors (EMFILE) is tried again once what
// is kept is let go, and a folder that will not open for any reason but EIO
// is one that cannot be synced; a sync's ENOSPC is not taken for an I/O
// error where a file is put back. Elsewhere ENOSPC goes EIO's way (a write,
// a rename, a link that fails fails alike), and an open's is EMFILE's.
struct Placed {
  Call kind;
  const char* name;
  std::vector<int> errors;
};
const Placed kPlaced[] = {
    {Call::open, "open", {EIO, EMFILE}}, {Call::write, "write", {EIO}}, {Call::rename, "rename", {EIO}},
    {Call::sync, "sync", {EIO, ENOSPC}}, {Call::link, "link", {EIO}},   {Call::unlink, "unlink", {EIO}},
};

// The files under the working directory (the copy as found aside), as a
// fresh process meets them: names, kinds, modes and bytes, digested. Two
// tries that leave the same files are found alike: the second is not
// looked at again.
std::string files_digest() {
  namespace fs = std::filesystem;
  std::vector<std::string> entries;
  for (auto it = fs::recursive_directory_iterator("."); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (it.depth() == 0 && p.filename() == "as-found") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string e = p.string() + '\0' + std::to_string(st.st_mode) + '\0';
    if (S_ISLNK(st.st_mode)) {
      e += fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      e += read_file(p.string());
    }
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const std::string& e : entries) all += std::to_string(e.size()) + ':' + e;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(all.data(), all.size(), d, &len, EVP_sha256(), nullptr) != 1) return all;
  return std::string(reinterpret_cast<char*>(d), len);
}

// The values of a session's objects, sorted: a data object's value, any
// other object's label.
std::string objects_of(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s) {
  if (const CK_RV rv = p11->C_FindObjectsInit(s, nullptr, 0); rv != CKR_OK) return " (no search " + std::to_string(rv) + ")";
  CK_OBJECT_HANDLE h[16];
  CK_ULONG n = 0;
  const CK_RV found = p11->C_FindObjects(s, h, 16, &n);
  (void)p11->C_FindObjectsFinal(s);
  if (found != CKR_OK) return " (no search " + std::to_string(found) + ")";
  std::vector<std::string> names;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE c{CKA_CLASS, &cls, sizeof cls};
    char text[64] = {};
    CK_ATTRIBUTE v{CKA_VALUE, text, sizeof text};
    CK_RV rv = p11->C_GetAttributeValue(s, h[i], &c, 1);
    if (rv == CKR_OK && cls != CKO_DATA) v.type = CKA_LABEL;
    if (rv == CKR_OK) rv = p11->C_GetAttributeValue(s, h[i], &v, 1);
    names.push_back(rv == CKR_OK ? std::string(text, v.ulValueLen) : "(unreadable " + std::to_string(rv) + ")");
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += " " + name;
  return out;
}

// Which of `pins` logs `who` in on the session ("none" when none does).
std::string which_pin(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_USER_TYPE who,
                      const std::vector<std::pair<const char*, std::string>>& pins) {
  for (const auto& [name, pin] : pins) {
    if (p11->C_Login(s, who, p11_bytes(pin.c_str()), pin.size()) == CKR_OK) return name;
  }
  return "none";
}

// The token as a started module finds it: its label, which of the PINs
// known opens it for each user, its objects, and whether it takes a change
// (an object made and destroyed again).
std::string token_state(CK_FUNCTION_LIST_3_0* p11, const std::string& serial) {
  CK_TOKEN_INFO info{};
  if (const CK_RV rv = p11->C_GetTokenInfo(0, &info); rv != CKR_OK) return "no token " + std::to_string(rv);
  std::string out = "label \"" + p11_text(info.label) + "\"";
  Held h;
  if (const CK_RV rv = open_rw(p11, h); rv != CKR_OK) return out + ", no session " + std::to_string(rv);
  const std::string so =
      which_pin(p11, h.s, CKU_SO, {{"as set", kSoPin}, {"new", kNewPin}, {"the HSM's serial", kP11HsmSn}});
  if (so != "none") (void)p11->C_Logout(h.s);
  const std::string user =
      which_pin(p11, h.s, CKU_USER, {{"as set", kUserPin}, {"new", kNewPin}, {"the serial", serial}});
  out += ", SO PIN " + so + ", user PIN " + user;
  if (user == "none") return out;
  out += ", objects:" + objects_of(p11, h.s);
  CK_OBJECT_HANDLE probe = 0;
  CK_RV rv = create_data(p11, h.s, "probe", &probe);
  if (rv == CKR_OK) rv = p11->C_DestroyObject(h.s, probe);
  return out + (rv == CKR_OK ? ", takes a change" : ", refuses a change " + std::to_string(rv));
}

class ChangesUnderFailures : public MemoryHsmTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    MemoryHsmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const Change& c = kChanges[GetParam()];
    ASSERT_EQ(make_token(kSoPin, c.fresh), "Tkn01");
    const std::string cfg = read_file("SwHsm/Tkn01/TknUser.cfg");
    ASSERT_EQ(cfg.rfind("Sn=", 0), 0u);
    serial_ = cfg.substr(3, 16);
    if (!c.fresh) {
      const GuardedRun r = run_guarded([&](int) { return fill_token(p11_); }, 30);
      ASSERT_EQ(r.status, 0) << r.text;
    }
    if (c.locked) {
      const GuardedRun r = run_guarded([&](int) { return lock_user(); }, 30);
      ASSERT_EQ(r.status, 0) << r.text;
    }
    as_found_ = std::make_unique<AsFound>();
  }

  // The user locked by wrong PINs, in a started module: 0, or the failing step.
  int lock_user() {
    Held h;
    if (p11_->C_Initialize(nullptr) != CKR_OK || open_rw(p11_, h) != CKR_OK) return 1;
    CK_RV rv = CKR_OK;
    for (int i = 0; i < 64 && rv != CKR_PIN_LOCKED; ++i) rv = p11_->C_Login(h.s, CKU_USER, p11_bytes(kNewPin), 13);
    CK_TOKEN_INFO info{};
    if (rv != CKR_PIN_LOCKED || p11_->C_GetTokenInfo(0, &info) != CKR_OK || !(info.flags & CKF_USER_PIN_LOCKED)) {
      return 2;
    }
    return p11_->C_Finalize(nullptr) == CKR_OK ? 0 : 3;
  }

  // One try: its name, the answer, what the caller then held, what a fresh
  // process found, and the step the module's log named where it said the
  // change stands.
  struct Try {
    std::string name;
    CK_RV rv = 0;
    std::string held;
    std::string found;
    std::string named;
  };

  // Every try, in a child under a watchdog (the module loaded once, started
  // and finalised by each try), each from the files as found.
  std::vector<Try> run_tries(const Change& c) {
    const GuardedRun r = run_guarded(
        [&](int fd) {
          null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
          if (null_ >= 0) dup2(null_, 2);  // the module's lines are looked at during the change alone
          unsigned counts[file_faults::kCallKinds] = {};
          say(fd, {"as found", 0, "", look(), ""});
          say(fd, attempt(c, "done", Call::open, 0, 0, false, counts));
          for (const Placed& p : kPlaced) {
            const unsigned n = counts[static_cast<unsigned>(p.kind)];
            for (unsigned k = 1; k <= n; ++k) {
              for (const int err : p.errors) {
                for (const bool for_good : {false, true}) {
                  const std::string name = std::string(p.name) + " " + std::to_string(k) + " of " +
                                           std::to_string(n) + (for_good ? " on" : " once") + ", " +
                                           std::strerror(err);
                  unsigned ignored[file_faults::kCallKinds] = {};
                  say(fd, attempt(c, name, p.kind, k, err, for_good, ignored));
                }
              }
            }
          }
          return 0;
        },
        600);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0);
    std::vector<Try> out;
    std::istringstream in(r.text);
    for (std::string line; std::getline(in, line);) {
      Try t;
      std::istringstream fields(line);
      std::string rv;
      std::getline(fields, t.name, '\t');
      std::getline(fields, rv, '\t');
      std::getline(fields, t.held, '\t');
      std::getline(fields, t.found, '\t');
      std::getline(fields, t.named);
      t.rv = std::strtoul(rv.c_str(), nullptr, 16);
      out.push_back(t);
    }
    return out;
  }

  Try attempt(const Change& c, const std::string& name, Call kind, unsigned nth, int err, bool for_good,
              unsigned (&counts)[file_faults::kCallKinds]) {
    as_found_->put_back();
    Try t{name, kNotSetUp, "", "", ""};
    if (p11_->C_Initialize(nullptr) == CKR_OK) {
      Held h;
      int log[2] = {-1, -1};
      if (c.prepare(p11_, h) == CKR_OK && ::pipe2(log, O_CLOEXEC | O_NONBLOCK) == 0) {
        // The change's log, at the level errors are logged (a pipe: no
        // file's content, whose writes the fault would count).
        p11_set_log_level(4);
        dup2(log[1], 2);
        {
          const CallsFail fault(kind, nth, err, for_good);
          t.rv = c.call(p11_, h);
        }
        dup2(null_, 2);
        p11_set_log_level(5);
        for (unsigned i = 0; i < file_faults::kCallKinds; ++i) counts[i] = CallsFail::count(static_cast<Call>(i));
        t.held = c.held(p11_, h, t.rv);
        t.named = named_step(log[0]);
      }
      for (const int end : log) {
        if (end >= 0) ::close(end);
      }
      (void)p11_->C_Finalize(nullptr);
    }
    const std::string files = files_digest();
    if (const auto seen = found_.find(files); seen != found_.end()) {
      t.found = seen->second;
    } else {
      t.found = found_[files] = look();
    }
    return t;
  }

  // The token as a fresh process finds it (a child of the one that ran the
  // change, whose module starts anew).
  std::string look() {
    const GuardedRun r = run_guarded_text(
        [&] {
          if (p11_->C_Initialize(nullptr) != CKR_OK) return std::string("no start-up");
          const std::string out = token_state(p11_, serial_);
          (void)p11_->C_Finalize(nullptr);
          return out;
        },
        30);
    return r.status == 0 ? r.text : "no look (" + std::to_string(r.status) + ")";
  }

  // What the log read from `fd` says of a change that stands: the step it
  // names, "" where it says none stands.
  static std::string named_step(int fd) {
    std::string logged;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) logged.append(buf, static_cast<size_t>(n));
    static constexpr char kStands[] = "the change stands, but the disk did not confirm its write: ";
    const size_t at = logged.find(kStands);
    if (at == std::string::npos) return "";
    const size_t from = at + sizeof kStands - 1;
    const size_t end = logged.find_first_of("\n\033", from);
    return logged.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }

  static void say(int fd, const Try& t) {
    char rv[32];
    std::snprintf(rv, sizeof rv, "\t%lx\t", t.rv);
    const std::string line = t.name + rv + t.held + "\t" + t.found + "\t" + t.named + "\n";
    (void)!::write(fd, line.data(), line.size());
  }

  int null_ = -1;
  std::unique_ptr<AsFound> as_found_;
  std::string serial_;
  std::map<std::string, std::string> found_;  // by the files' digest, in the child that tries
};

TEST_P(ChangesUnderFailures, AnswerAndDiskAgree) {
  const Change& c = kChanges[GetParam()];
  const std::vector<Try> tries = run_tries(c);
  ASSERT_GE(tries.size(), 2u);
  const Try& before = tries[0];
  const Try& done = tries[1];
  ASSERT_EQ(done.rv, CKR_OK) << done.found;
  ASSERT_NE(done.found, before.found);
  // A token in use takes a change after it (one never initialised has no
  // user to make an object).
  if (!c.fresh) {
    ASSERT_NE(done.found.find("takes a change"), std::string::npos) << done.found;
  }
  ASSERT_GT(tries.size(), 10u) << "the stand-ins for the file calls met next to none of the change's";
  // What the caller holds after CKR_OK: as after the change with no fault.
  const std::string& held_done = done.held;
  unsigned failed = 0;
  for (size_t i = 2; i < tries.size(); ++i) {
    const Try& t = tries[i];
    SCOPED_TRACE(t.name);
    ASSERT_NE(t.rv, kNotSetUp) << t.found;
    EXPECT_EQ(t.found, t.rv == CKR_OK ? done.found : before.found) << "answered 0x" << std::hex << t.rv;
    EXPECT_EQ(t.held, t.rv == CKR_OK ? held_done : c.held_after_failure) << "answered 0x" << std::hex << t.rv;
    // A change said to stand names the step that failed: a file and the
    // system's reason.
    if (!t.named.empty()) {
      EXPECT_EQ(t.rv, CKR_OK);
      EXPECT_EQ(t.named.rfind("cannot ", 0), 0u) << t.named;
    }
    failed += t.rv != CKR_OK;
  }
  EXPECT_GT(failed, 0u) << "no placed failure failed the change";
}

INSTANTIATE_TEST_SUITE_P(Each, ChangesUnderFailures, ::testing::Range<size_t>(0, std::size(kChanges)),
                         [](const ::testing::TestParamInfo<size_t>& i) { return kChanges[i.param].name; });

}  // namespace
}  // namespace zt
