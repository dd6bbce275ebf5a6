// The owner's swap of one of his folders with his link to a copy of root's,
// placed between each two steps of root's change: before the change's
// first file call, its second, ... until it ends without meeting that
// call. After each, root's copy is as it was, and the change answered
// success or a refusal naming a file.
#include <gtest/gtest.h>

#include <string>

#include "support/file_steps.h"
#include "swap_fixture.h"

namespace zt {
namespace {

// More calls than any change makes: a change still going past them is
// going round in circles.
constexpr unsigned kMaxCalls = 20000;

class PlacedSwap : public OwnersHsm, public ::testing::WithParamInterface<SwapCase> {};

void swap_once(void* swap) { (void)static_cast<const FolderSwap*>(swap)->exchange(); }

TEST_P(PlacedSwap, RootsCopyStaysUntouchedWhereverTheSwapFalls) {
  const SwapCase& c = GetParam();
  ASSERT_TRUE(bed_->swap_with_roots_copy(c.folder));
  const SharedStepReport report;
  ASSERT_TRUE(report.ok());
  const FolderSwap* swap = &bed_->swap();

  unsigned k = 1;
  for (; k <= kMaxCalls; ++k) {
    ASSERT_TRUE(bed_->restore());
    const ChildRun r = run_child([&] {
      const StepAt at(k, swap_once, const_cast<FolderSwap*>(swap), report.get());
      return tool_main(c.args);
    });
    swap->put_back();
    const StepReport& met = *report.get();
    const std::string where = "swapped before call " + std::to_string(k) + " (" + met.before + ") of " +
                              std::to_string(met.calls) + ": ";
    ASSERT_EQ(bad_answer(r), "") << where << r.text;
    const std::string changed = bed_->roots_copy_changes();
    ASSERT_EQ(changed, "") << where << "exit " << r.status << "\n" << r.text;
    if (!met.reached) break;
  }
  EXPECT_LE(k, kMaxCalls) << "the change made more than " << kMaxCalls << " file calls";
  EXPECT_GT(k, 10u) << "the stand-ins for the file calls saw next to none of the change's";
}

INSTANTIATE_TEST_SUITE_P(Changes, PlacedSwap, ::testing::ValuesIn(tool_swap_cases()), swap_case_name);

}  // namespace
}  // namespace zt
