// The process number (oxlu::this_process, taken at every call into the
// module) on each way of telling a child from its parent, from 1, 2, 4 and 8
// threads at once: the page the kernel wipes in every child, the region no
// child gets (where the kernel wipes none), and the process ID (where no such
// region could be had). And a file's writer lock taken and let go, whose
// descriptor is listed and unlisted for children on the way.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "oxlu/file.h"
#include "oxlu/process.h"
#include "oxlu/testing.h"

namespace {

enum Path : int64_t { kWipedPage, kUncopiedRegion, kProcessId };

void BM_ThisProcess(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  if (state.thread_index() == 0) {
    oxlu::testing::refuse_process_page(path != kWipedPage);
    oxlu::testing::refuse_uncopied_region(path == kProcessId);
    if (path == kWipedPage && !oxlu::process_page_in_use()) state.SkipWithError("the kernel refuses MADV_WIPEONFORK");
  }
  for (auto _ : state) benchmark::DoNotOptimize(oxlu::this_process());
  if (state.thread_index() == 0) {
    oxlu::testing::refuse_process_page(false);
    oxlu::testing::refuse_uncopied_region(false);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThisProcess)->ArgName("path")->DenseRange(kWipedPage, kProcessId)->ThreadRange(1, 8)->UseRealTime();

void BM_WriteLockCycle(benchmark::State& state) {
  char tmpl[] = "/tmp/zeb-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(tmpl) + "/f.cfg";
  for (auto _ : state) {
    oxlu::WriteLock lock;
    if (lock.acquire(path.c_str()) != OXLU_OK) state.SkipWithError("the lock failed");
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLockCycle);

}  // namespace
