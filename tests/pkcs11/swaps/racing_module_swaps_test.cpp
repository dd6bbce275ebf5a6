// The owner of the HSM folder swaps, a few hundred microseconds apart in a
// process of his, the token's folder (SwHsm/Tkn01) or its store folder
// (Store/<sn>/Tkn01) with his link to a copy of root's, while root's
// application starts, logs in with a wrong PIN, or logs in and creates,
// changes and destroys a token object, and ends, again and again in one
// process. Nothing in root's copy is made, changed or removed, and no wrong
// PIN is taken. Each try starts from the HSM as it was set up.
#include <gtest/gtest.h>
#include <pkcs11/pkcs11.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "pkcs11/swaps/module_swaps.h"

namespace zt {
namespace {

class RacingModuleSwaps : public ModuleInOwnersHsm {
 protected:
  // `tries` runs of `calls` (which gives CKR_OK, or the code of the call
  // that failed, naming it in *call) with `folder` swapped beside them; the
  // child's exit status 0, or 1 with what went wrong said.
  void race(const std::string& folder, unsigned tries, const std::function<CK_RV(const char** call)>& calls) {
    ASSERT_TRUE(bed_->swap_with_roots_copy(folder));
    const Swapper swapper(bed_->swap(), static_cast<unsigned>(::getpid()));
    ASSERT_TRUE(swapper.started()) << "no process of user " << kOtherUser;
    const ChildRun r = run_child(
        [&] {
          long swaps = 0;
          unsigned served = 0;
          for (unsigned i = 0; i < tries; ++i) {
            if (!bed_->restore()) return failed("try %u: the HSM not restored\n", i);
            const char* call = "";
            swapper.go();
            const CK_RV rv = calls(&call);
            (void)p11_->C_Finalize(nullptr);
            const long n = swapper.stop();
            if (n < 0) return failed("the owner's process is gone\n");
            swaps += n;
            served += rv == CKR_OK ? 1 : 0;
            if (rv == CKR_PIN_INCORRECT + 0x1000) return failed("try %u: the wrong PIN was taken\n", i);
            const std::string changed = bed_->roots_copy_changes();
            if (!changed.empty()) {
              return failed("try %u, %s (0x%lx), in root's copy:\n%s", i, call, rv, changed.c_str());
            }
          }
          std::printf("%u of %u served, %ld swaps\n", served, tries, swaps);
          return swaps > static_cast<long>(tries) ? 0 : failed("too few swaps\n");
        },
        900);
    EXPECT_FALSE(r.hung) << last_of(r.text);
    EXPECT_FALSE(r.signaled) << "ended by signal " << r.status << "\n" << last_of(r.text);
    EXPECT_EQ(r.status, 0) << last_of(r.text);
  }
};

TEST_F(RacingModuleSwaps, RacingSwapsOfTheTokenFolderBesideWrongLogins) {
  race("SwHsm/Tkn01", swap_tries(500), [&](const char** call) {
    CK_SESSION_HANDLE s = 0;
    *call = "the start";
    CK_RV rv = start_session(p11_, &s);
    if (rv != CKR_OK) return rv;
    *call = "C_Login";
    rv = log_in(p11_, s, kWrongPin);
    // A wrong PIN taken: a code no call gives.
    return rv == CKR_OK ? CKR_PIN_INCORRECT + 0x1000 : rv;
  });
}

TEST_F(RacingModuleSwaps, RacingSwapsOfTheStoreFolderBesideObjectWrites) {
  race(kStoreOfToken, swap_tries(500), [&](const char** call) {
    CK_SESSION_HANDLE s = 0;
    *call = "the start";
    CK_RV rv = start_session(p11_, &s);
    if (rv == CKR_OK) *call = "C_Login", rv = log_in(p11_, s, kP11UserPin);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    if (rv == CKR_OK) *call = "C_CreateObject", rv = create_note(p11_, s, &h);
    char label[] = "root's other note";
    CK_ATTRIBUTE relabel{CKA_LABEL, label, sizeof label - 1};
    if (rv == CKR_OK) *call = "C_SetAttributeValue", rv = p11_->C_SetAttributeValue(s, h, &relabel, 1);
    if (rv == CKR_OK) *call = "C_DestroyObject", rv = p11_->C_DestroyObject(s, h);
    return rv;
  });
}

}  // namespace
}  // namespace zt
