// The owner of the HSM folder swaps, a few hundred microseconds apart in a
// process of his, the token's folder (SwHsm/Tkn01) or its store folder
// (Store/<sn>/Tkn01) with his link to a copy of root's, while root's
// application logs in with a wrong PIN, or creates, changes and destroys
// token objects, again and again in one process (as a long-running client
// would). Nothing in root's copy is made, changed or removed; no wrong PIN
// is taken; the owner's right PIN serves between the tries.
#include <gtest/gtest.h>
#include <pkcs11/pkcs11.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkcs11/swaps/module_swaps.h"

namespace zt {
namespace {

TEST_F(ModuleInOwnersHsm, RacingSwapsOfTheTokenFolderBesideWrongLogins) {
  ASSERT_TRUE(bed_->swap_with_roots_copy("SwHsm/Tkn01"));
  const Swapper swapper(bed_->swap(), static_cast<unsigned>(::getpid()));
  ASSERT_TRUE(swapper.started()) << "no process of user " << kOtherUser;
  const unsigned tries = swap_tries(1000);
  const ChildRun r = run_child(
      [&] {
        CK_SESSION_HANDLE s = 0;
        CK_RV rv = start_session(p11_, &s);
        if (rv != CKR_OK) return failed("start: 0x%lx\n", rv);
        long swaps = 0;
        for (unsigned i = 0; i < tries; ++i) {
          swapper.go();
          rv = log_in(p11_, s, kWrongPin);
          const long n = swapper.stop();
          if (n < 0) return failed("the owner's process is gone\n");
          swaps += n;
          if (rv == CKR_OK) return failed("try %u: the wrong PIN was taken\n", i);
          const std::string changed = bed_->roots_copy_changes();
          if (!changed.empty()) return failed("try %u (0x%lx) in root's copy:\n%s", i, rv, changed.c_str());
          // The owner's right PIN, with nothing swapped: it serves, and
          // counts the wrong one off before the token locks.
          if ((rv = log_in(p11_, s, kP11UserPin)) != CKR_OK) {
            return failed("try %u: then the right PIN: 0x%lx\n", i, rv);
          }
          (void)p11_->C_Logout(s);
        }
        (void)p11_->C_Finalize(nullptr);
        if (swaps <= static_cast<long>(tries)) return failed("only %ld swaps\n", swaps);
        return 0;
      },
      900);
  EXPECT_FALSE(r.hung) << last_of(r.text);
  EXPECT_EQ(r.status, 0) << last_of(r.text);
}

TEST_F(ModuleInOwnersHsm, RacingSwapsOfTheStoreFolderBesideObjectWrites) {
  ASSERT_TRUE(bed_->swap_with_roots_copy(kStoreOfToken));
  const Swapper swapper(bed_->swap(), static_cast<unsigned>(::getpid()));
  ASSERT_TRUE(swapper.started()) << "no process of user " << kOtherUser;
  const unsigned tries = swap_tries(1500);
  const ChildRun r = run_child(
      [&] {
        CK_SESSION_HANDLE s = 0;
        CK_RV rv = start_session(p11_, &s);
        if (rv == CKR_OK) rv = log_in(p11_, s, kP11UserPin);
        if (rv != CKR_OK) return failed("start: 0x%lx\n", rv);
        long swaps = 0;
        unsigned served = 0;
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;  // root's note, while there is one
        for (unsigned i = 0; i < tries; ++i) {
          const char* call = h == CK_INVALID_HANDLE ? "C_CreateObject" : i % 2 != 0 ? "C_SetAttributeValue"
                                                                                     : "C_DestroyObject";
          char label[32];
          const int len = std::snprintf(label, sizeof label, "note %u", i);
          CK_ATTRIBUTE relabel{CKA_LABEL, label, static_cast<CK_ULONG>(len)};
          swapper.go();
          if (h == CK_INVALID_HANDLE) {
            rv = create_note(p11_, s, &h);
            if (rv != CKR_OK) h = CK_INVALID_HANDLE;
          } else if (i % 2 != 0) {
            rv = p11_->C_SetAttributeValue(s, h, &relabel, 1);
          } else if ((rv = p11_->C_DestroyObject(s, h)) == CKR_OK) {
            h = CK_INVALID_HANDLE;
          }
          const long n = swapper.stop();
          if (n < 0) return failed("the owner's process is gone\n");
          swaps += n;
          served += rv == CKR_OK ? 1 : 0;
          const std::string changed = bed_->roots_copy_changes();
          if (!changed.empty()) {
            return failed("try %u, %s (0x%lx), in root's copy:\n%s", i, call, rv, changed.c_str());
          }
        }
        (void)p11_->C_Finalize(nullptr);
        std::printf("%u of %u served, %ld swaps\n", served, tries, swaps);
        return swaps > static_cast<long>(tries) ? 0 : 1;
      },
      900);
  EXPECT_FALSE(r.hung) << last_of(r.text);
  EXPECT_EQ(r.status, 0) << last_of(r.text);
}

}  // namespace
}  // namespace zt
