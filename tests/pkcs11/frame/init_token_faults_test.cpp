// C_InitToken out of descriptors: EMFILE and ENFILE from each of its opens
// on (the module lets go of what it keeps and tries once more, in vain), a
// host that holds all but a few descriptors, and a small RLIMIT_NOFILE. Whatever it answers (a code
// C_InitToken may return), a fresh process finds the token as it was before
// (objects, label, both PINs) or, after CKR_OK, initialised with its label.
// It used to answer 0x6, 0x30 or 0xE0 with the token's objects gone and its
// old label, and from some open on its user PIN reset as well.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pkcs11/frame/memory_hsm.h"
#include "pkcs11/frame/placed_faults.h"
#include "pkcs11/frame/standard_returns.h"
#include "pkcs11/frame/token_as_found.h"
#include "support/file_faults.h"
#include "support/guarded_child.h"
#include "support/p11_module.h"
#include "support/sanitizer.h"
#include "support/swapped_folder.h"

namespace zt {
namespace {

class InitTokenOutOfDescriptors : public MemoryHsmTest {
 protected:

  // A token initialised (label "before", the SO PIN and user PIN above,
  // two objects) or, with `fresh`, one never initialised (its SO PIN the
  // HSM's serial number), kept as found.
  void make_token_as_found(bool fresh) {
    ASSERT_EQ(make_token(kSoPin, fresh), "Tkn01");
    serial_ = token_serial();
    if (!fresh) {
      const GuardedRun r = run_guarded([&](int) { return fill_token(p11_); });
      ASSERT_EQ(r.status, 0) << r.text;
    }
    as_found_ = std::make_unique<AsFound>();
  }
  // The token's serial number, from its file's first line ("Sn=...").
  std::string token_serial() {
    const std::string cfg = read_file("SwHsm/Tkn01/TknUser.cfg");
    EXPECT_EQ(cfg.rfind("Sn=", 0), 0u);
    return cfg.substr(3, 16);
  }

  // The tries of one test, one after the other in one child process under a
  // watchdog (the module loaded once). Each starts from the files as found:
  // the module started, C_InitToken with `pin` and the label "after"
  // between `starve` and `feed` (what makes the process short of
  // descriptors, and what gives them back: plain calls, for no object of a
  // class with virtual members may be made or dropped meanwhile: the
  // undefined-behaviour sanitizer checks one's type through a pipe of its
  // own), the module finalised; then what a fresh process (a child of that
  // one, whose module starts anew) finds. Each try is said to the parent as
  // a line: its name, the answer, the descriptors the call asked for, what
  // was found.
  class Tries {
   public:
    Tries(int fd, CK_FUNCTION_LIST_3_0* p11, const AsFound& as_found, std::string serial)
        : fd_(fd), p11_(p11), as_found_(as_found), serial_(std::move(serial)) {}
    using Step = std::function<void()>;
    // The call's answer and the descriptors it asked for.
    std::pair<CK_RV, unsigned> init_token(const std::string& name, const char* pin, const Step& starve,
                                          const Step& feed) {
      as_found_.put_back();
      CK_RV rv = CKR_VENDOR_DEFINED;
      unsigned opens = 0;
      if (p11_->C_Initialize(nullptr) == CKR_OK) {
        const Label after("after");
        starve();
        rv = p11_->C_InitToken(0, p11_bytes(pin), std::strlen(pin), const_cast<CK_UTF8CHAR*>(after.bytes));
        opens = OpensFail::count();
        feed();
        (void)p11_->C_Finalize(nullptr);
      }
      say(name, rv, opens, found());
      return {rv, opens};
    }
    // The same with the opens from the `from`-th on failing with `err`.
    std::pair<CK_RV, unsigned> init_token(const std::string& name, const char* pin, unsigned from, int err) {
      std::optional<OpensFail> fault;
      return init_token(name, pin, [&] { fault.emplace(from, err); }, [&] { fault.reset(); });
    }
    // The files as found, as a fresh process finds them.
    void look(const std::string& name) {
      as_found_.put_back();
      say(name, CKR_OK, 0, found());
    }

   private:
    std::string found() {
      const GuardedRun r = run_guarded_text([&] { return token_as_found(p11_, serial_); }, 30);
      return r.status == 0 ? r.text : "no look (" + std::to_string(r.status) + ")";
    }
    void say(const std::string& name, CK_RV rv, unsigned opens, const std::string& found) {
      char head[64];
      std::snprintf(head, sizeof head, "\t%lx\t%u\t", rv, opens);
      const std::string line = name + head + found + "\n";
      (void)!::write(fd_, line.data(), line.size());
    }
    int fd_;
    CK_FUNCTION_LIST_3_0* p11_;
    const AsFound& as_found_;
    std::string serial_;
  };
  struct Try {
    std::string name;
    CK_RV rv = CKR_VENDOR_DEFINED;
    unsigned opens = 0;
    std::string found;
  };
  // Runs `tries` in a child; what each said.
  std::vector<Try> run(const std::function<void(Tries&)>& tries) {
    const GuardedRun r = run_guarded(
        [&](int fd) {
          const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
          if (null >= 0) dup2(null, 2);  // the module's lines are not what is looked at
          Tries t(fd, p11_, *as_found_, serial_);
          tries(t);
          return 0;
        },
        300);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0);
    std::vector<Try> out;
    std::istringstream in(r.text);
    for (std::string line; std::getline(in, line);) {
      Try t;
      std::istringstream fields(line);
      std::string rv, opens;
      std::getline(fields, t.name, '\t');
      std::getline(fields, rv, '\t');
      std::getline(fields, opens, '\t');
      std::getline(fields, t.found);
      t.rv = std::strtoul(rv.c_str(), nullptr, 16);
      t.opens = static_cast<unsigned>(std::strtoul(opens.c_str(), nullptr, 10));
      out.push_back(t);
    }
    return out;
  }
  // The tries after the first two ("before": the files as found; "done":
  // the initialisation with no fault): each answer is C_InitToken's, and
  // what a fresh process finds is the token as found or, answered CKR_OK, as
  // the initialisation with no fault leaves it.
  void check(const std::vector<Try>& tries) {
    ASSERT_GE(tries.size(), 3u);
    const Try& before = tries[0];
    const Try& done = tries[1];
    ASSERT_EQ(done.rv, CKR_OK) << done.found;
    ASSERT_NE(done.found, before.found);
    unsigned failed = 0;
    for (size_t i = 2; i < tries.size() && !HasFailure(); ++i) {
      const Try& t = tries[i];
      SCOPED_TRACE(t.name);
      EXPECT_TRUE(StandardReturns::get().allows("C_InitToken", t.rv)) << "0x" << std::hex << t.rv;
      EXPECT_EQ(t.found, t.rv == CKR_OK ? done.found : before.found) << "answered 0x" << std::hex << t.rv;
      failed += t.rv != CKR_OK;
    }
    EXPECT_GT(failed, 0u) << "no try failed the call";
  }

  // Every placed fault on the initialisation with `pin`: EMFILE and ENFILE
  // from each of the call's opens on.
  void each_placed_fault(const char* pin) {
    const std::vector<Try> tries = run([&](Tries& t) {
      t.look("before");
      const unsigned opens = t.init_token("done", pin, UINT_MAX, 0).second;
      for (unsigned k = 1; k <= opens; ++k) {
        for (const int err : {EMFILE, ENFILE}) {
          const std::string name = "from open " + std::to_string(k) + " of " + std::to_string(opens) + " on, " +
                                   std::strerror(err);
          (void)t.init_token(name, pin, k, err);
        }
      }
    });
    ASSERT_GE(tries.size(), 2u);
    EXPECT_GT(tries[1].opens, 5u) << "the stand-ins for the file calls saw next to none of the module's";
    check(tries);
  }

  std::unique_ptr<AsFound> as_found_;
  std::string serial_;
};

// A token initialised already, with objects: initialised again.
TEST_F(InitTokenOutOfDescriptors, AgainFromEachOpenOn) {
  make_token_as_found(false);
  ASSERT_FALSE(HasFatalFailure());
  each_placed_fault(kSoPin);
}

// A token never initialised: its SO PIN set, with its label.
TEST_F(InitTokenOutOfDescriptors, FirstFromEachOpenOn) {
  make_token_as_found(true);
  ASSERT_FALSE(HasFatalFailure());
  each_placed_fault(kSoPin);
}

// Few descriptors left once the module started: the host holds every one
// but a few, or its limit (RLIMIT_NOFILE) leaves only a few above those
// open. From none up to the room the initialisation needs.
TEST_F(InitTokenOutOfDescriptors, AgainWithFewDescriptorsLeft) {
  if (kTypeChecksWantDescriptors) GTEST_SKIP() << "the sanitizer's type checks want descriptors of their own";
  make_token_as_found(false);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<Try> tries = run([&](Tries& t) {
    t.look("before");
    (void)t.init_token("done", kSoPin, [] {}, [] {});
    for (const bool host : {true, false}) {
      for (int free = 0; free <= 12; ++free) {
        std::vector<int> held;  // the host's (its limit lowered first, so that they are few)
        held.reserve(256);
        rlimit was{};
        const auto starve = [&] {
          (void)getrlimit(RLIMIT_NOFILE, &was);
          int highest = 2;
          for (int fd = 3; fd < 1024; ++fd) {
            if (fcntl(fd, F_GETFD) >= 0) highest = fd;
          }
          const rlimit low{host ? rlim_t{256} : static_cast<rlim_t>(highest + 1 + free), was.rlim_max};
          if (setrlimit(RLIMIT_NOFILE, &low) != 0 || !host) return;
          for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
          for (int i = 0; i < free && !held.empty(); ++i) {
            ::close(held.back());
            held.pop_back();
          }
        };
        const auto feed = [&] {
          for (const int fd : held) ::close(fd);
          (void)setrlimit(RLIMIT_NOFILE, &was);
        };
        const std::string name =
            std::to_string(free) + " descriptors free" + (host ? ", the host holding the rest" : ", by the limit");
        if (t.init_token(name, kSoPin, starve, feed).first == CKR_OK) break;  // the room it needs
      }
    }
  });
  check(tries);
  // Each way let the initialisation through at last.
  size_t worked = 0;
  for (const Try& t : tries) worked += t.name.find(" free, ") != std::string::npos && t.rv == CKR_OK;
  EXPECT_EQ(worked, 2u) << "no room of up to 12 descriptors let the initialisation through";
}

}  // namespace
}  // namespace zt
