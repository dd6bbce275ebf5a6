// The hook on the steps of steps.h, the store's system calls
// (store/sto_syscalls.cpp) and the list cache's looks (store/sto_list.cpp),
// in the test build only (ZEB_TEST_SEAMS=1,
// swhsm_seamed): set by its test seams (swhsm/testing.h). The product is
// compiled with ZEB_TEST_SEAMS=0 and has none. Only the sources the build
// lists as the library's seams include this header.
#pragma once

#if !defined(ZEB_TEST_SEAMS)
#error "a source that reads a test seam is listed in SEAMS of its library (cmake/ZebLibrary.cmake)"
#endif

#if ZEB_TEST_SEAMS
#include <sys/stat.h>
#include <time.h>

#include <atomic>

namespace swhsm::seams {

using StepHook = void (*)(const char* step);
extern StepHook step_hook;  // null: nothing happens at a step

}  // namespace swhsm::seams

namespace sto::seams {

using OpenFn = int (*)(int dir, const char* name, int flags, unsigned mode);
using RenameFn = int (*)(const char* from, const char* to);
using UnlinkFn = int (*)(const char* path);
using SyncFolderFn = int (*)(int fd, const char* dir);
extern std::atomic<OpenFn> open_fn;               // null: openat(2)
extern std::atomic<RenameFn> rename_fn;           // null: rename(2)
extern std::atomic<UnlinkFn> unlink_fn;           // null: unlink(2)
extern std::atomic<SyncFolderFn> sync_folder_fn;  // null: fsync(2)

// The list cache's looks at an object list file and its clock for them
// (store/sto_list.cpp).
using ListSawFn = void (*)(struct stat* st);
using ListClockFn = void (*)(struct timespec* now);
extern std::atomic<ListSawFn> list_saw_fn;      // null: what the look found
extern std::atomic<ListClockFn> list_clock_fn;  // null: the system's clock

}  // namespace sto::seams
#endif
