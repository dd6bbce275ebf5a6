// C_Initialize in a process out of descriptors (a limit of a few, or a host
// that holds all but a couple): it answers a code C_Initialize may return,
// and when it cannot start, its line on standard error names the file it
// could not open and why. It used to pass on the core's 0x50, with no line
// naming the cause.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "pkcs11/frame/standard_returns.h"
#include "support/guarded_child.h"
#include "support/p11_module.h"

namespace zt {
namespace {

class OutOfDescriptors : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    if (testbed) GTEST_SKIP() << "the software HSM's start-up";
    add_token();
  }
  // C_Initialize in a child made short of descriptors by `starve`, and then
  // a slot list when it started; the child's text is "<rv> <slots>" and
  // what the module wrote on standard error.
  struct Started {
    CK_RV rv = CKR_VENDOR_DEFINED;
    CK_ULONG slots = 0;
    std::string err;
  };
  Started start_up(const std::function<bool()>& starve) {
    Started s;
    const GuardedRun r = run_guarded([&](int fd) {
      if (dup2(fd, 2) < 0) return 125;  // the module's lines come back on the pipe
      close(fd);
      if (!starve()) return 126;
      const CK_RV rv = p11->C_Initialize(nullptr);
      CK_ULONG n = 0;
      if (rv == CKR_OK && p11->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) n = 99;
      dprintf(2, "\n=%lu %lu\n", rv, n);
      return 0;
    });
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0) << r.text;
    const size_t at = r.text.rfind("\n=");
    if (at == std::string::npos) return s;
    s.err = r.text.substr(0, at);
    std::sscanf(r.text.c_str() + at + 2, "%lu %lu", &s.rv, &s.slots);
    return s;
  }
};

// Each limit from 3 (the standard streams alone) up, on an HSM that the
// login configuration records already (a start-up before wrote it) and on
// one it does not: a start-up either serves the token or fails with its
// function's code and says why.
TEST_F(OutOfDescriptors, StartUpUnderASmallLimit) {
  initialize();
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  const std::string recorded = read_file("HSM.cfg");
  for (const bool record : {true, false}) {
    bool started = false;
    for (rlim_t limit = 3; limit <= 16; ++limit) {
      SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit) + (record ? ", HSM recorded" : ", no HSM.cfg"));
      if (record) {
        write_file("HSM.cfg", recorded);
      } else {
        std::filesystem::remove("HSM.cfg");
      }
      const Started s = start_up([=] {
        const rlimit low{limit, limit};
        return setrlimit(RLIMIT_NOFILE, &low) == 0;
      });
      EXPECT_TRUE(StandardReturns::get().allows("C_Initialize", s.rv)) << "0x" << std::hex << s.rv;
      if (s.rv == CKR_OK) {
        EXPECT_EQ(s.slots, 1u);
        started = true;
      } else {
        EXPECT_FALSE(started) << "a larger limit failed where a smaller one started";
        EXPECT_NE(s.err.find("[C_Initialize] "), std::string::npos) << s.err;
        EXPECT_NE(s.err.find("Too many open files"), std::string::npos) << s.err;
      }
    }
    EXPECT_TRUE(started) << "no limit up to 16 descriptors started the module";
  }
}

// A host that has opened every descriptor but `free` of a limit of 64, on
// an HSM the login configuration records.
TEST_F(OutOfDescriptors, StartUpInAHostThatHoldsAllButAFew) {
  initialize();
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  for (int free : {0, 1, 2, 3}) {
    SCOPED_TRACE(std::to_string(free) + " descriptors free");
    const Started s = start_up([=] {
      const rlimit limit{64, 64};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
      int last = -1;
      while ((last = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) {
      }
      for (int fd = 63; fd > 63 - free; --fd) close(fd);
      return true;
    });
    EXPECT_TRUE(StandardReturns::get().allows("C_Initialize", s.rv)) << "0x" << std::hex << s.rv;
    if (s.rv != CKR_OK) {
      EXPECT_NE(s.err.find("Too many open files"), std::string::npos) << s.err;
    } else {
      EXPECT_EQ(s.slots, 1u);
    }
  }
}

}  // namespace
}  // namespace zt
