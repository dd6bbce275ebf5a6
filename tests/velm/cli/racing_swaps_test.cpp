// The owner of an HSM folder (uid 65534) swaps one of his folders with his
// link to a copy of root's, a few hundred microseconds apart, in a process
// of his, while root runs a change there: a PIN change, a token's deletion,
// a reset, a creation. Whatever each try answered (success, or a refusal
// that names a file: never a crash or a hang), nothing in root's copy was
// made, changed or removed. Each try starts from the HSM as it was set up.
#include <gtest/gtest.h>

#include <string>

#include "swap_fixture.h"

namespace zt {
namespace {

class RacingSwaps : public OwnersHsm, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(RacingSwaps, RootsCopyStaysUntouchedWhateverTheTryAnswers) {
  const SwapCase& c = GetParam();
  ASSERT_TRUE(bed_->swap_with_roots_copy(c.folder));
  const Swapper swapper(bed_->swap(), static_cast<unsigned>(::getpid()));
  ASSERT_TRUE(swapper.started()) << "no process of user " << kOtherUser;

  const unsigned tries = swap_tries(200);
  long swaps = 0;
  unsigned served = 0;
  for (unsigned i = 0; i < tries; ++i) {
    ASSERT_TRUE(bed_->restore());
    swapper.go();
    const ChildRun r = run_child([&] { return tool_main(c.args); });
    const long n = swapper.stop();
    ASSERT_GE(n, 0) << "the owner's process is gone";
    swaps += n;
    served += r.status == 0 ? 1 : 0;
    const std::string bad = bad_answer(r);
    ASSERT_EQ(bad, "") << "try " << i << ": " << r.text;
    const std::string changed = bed_->roots_copy_changes();
    ASSERT_EQ(changed, "") << "try " << i << " (" << (r.status == 0 ? "served" : "refused") << ", exit "
                           << r.status << "):\n"
                           << r.text;
  }
  // The swaps fell in the commands' time (not only between them).
  EXPECT_GT(swaps, static_cast<long>(tries)) << served << " of " << tries << " tries served";
}

INSTANTIATE_TEST_SUITE_P(Changes, RacingSwaps, ::testing::ValuesIn(tool_swap_cases()), swap_case_name);

}  // namespace
}  // namespace zt
