// The owner's swap of a folder of his with his link to a copy of root's,
// placed between each two file calls of root's application: a login with a
// wrong PIN (the token's folder swapped), and a login and a token object's
// creation (the token's store folder swapped), each from the module's
// start-up on. After each, root's copy is as it was, and the call answered
// (no crash, no hang; no wrong PIN taken).
#include <gtest/gtest.h>
#include <pkcs11/pkcs11.h>

#include <functional>
#include <optional>
#include <string>

#include "pkcs11/swaps/module_swaps.h"
#include "support/file_steps.h"

namespace zt {
namespace {

constexpr unsigned kMaxCalls = 20000;

void swap_once(void* swap) { (void)static_cast<const FolderSwap*>(swap)->exchange(); }

// Runs `calls` in a child for k = 1, 2, ... with the swap before its k-th
// file call, until the calls end without meeting it. The count starts when
// the calls call `start` (the calls before are not swapped between).
class PlacedModuleSwap : public ModuleInOwnersHsm {
 protected:
  using Calls = std::function<int(const std::function<void()>& start)>;
  void place_everywhere(const std::string& folder, const Calls& calls) {
    ASSERT_TRUE(bed_->swap_with_roots_copy(folder));
    const SharedStepReport report;
    ASSERT_TRUE(report.ok());
    const FolderSwap* swap = &bed_->swap();
    unsigned k = 1;
    for (; k <= kMaxCalls; ++k) {
      ASSERT_TRUE(bed_->restore());
      const ChildRun r = run_child([&] {
        std::optional<StepAt> at;
        return calls([&] { at.emplace(k, swap_once, const_cast<FolderSwap*>(swap), report.get()); });
      });
      swap->put_back();
      const StepReport& met = *report.get();
      const std::string where = "swapped before call " + std::to_string(k) + " (" + met.before + ") of " +
                                std::to_string(met.calls) + ": ";
      ASSERT_FALSE(r.hung) << where << r.text;
      ASSERT_FALSE(r.signaled) << where << "ended by signal " << r.status << "\n" << r.text;
      ASSERT_EQ(r.status, 0) << where << r.text;
      const std::string changed = bed_->roots_copy_changes();
      ASSERT_EQ(changed, "") << where << r.text;
      if (!met.reached) break;
    }
    EXPECT_LE(k, kMaxCalls) << "the calls made more than " << kMaxCalls << " file calls";
    EXPECT_GT(k, 10u) << "the stand-ins for the file calls saw next to none of the module's";
  }
};

TEST_F(PlacedModuleSwap, AWrongLoginFromStartUpOn) {
  place_everywhere("SwHsm/Tkn01", [&](const std::function<void()>& start) {
    start();
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = start_session(p11_, &s);
    if (rv == CKR_OK && (rv = log_in(p11_, s, kWrongPin)) == CKR_OK) return failed("the wrong PIN was taken\n");
    (void)p11_->C_Finalize(nullptr);
    return 0;
  });
}

TEST_F(PlacedModuleSwap, ALoginAndATokenObjectsCreation) {
  place_everywhere(kStoreOfToken, [&](const std::function<void()>& start) {
    start();
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = start_session(p11_, &s);
    CK_OBJECT_HANDLE h = 0;
    if (rv == CKR_OK && (rv = log_in(p11_, s, kP11UserPin)) == CKR_OK) rv = create_note(p11_, s, &h);
    (void)p11_->C_Finalize(nullptr);
    return 0;
  });
}

}  // namespace
}  // namespace zt
