// The switches under the file content writes, the folder syncs and the
// process numbers, in the test build only (ZEB_TEST_SEAMS=1, oxlu_seamed): set
// by its test seams (oxlu/testing.h). The product is compiled with
// ZEB_TEST_SEAMS=0 and has none of them. Only the sources the build lists as
// the library's seams include this header.
#pragma once

#if !defined(ZEB_TEST_SEAMS)
#error "a source that reads a test seam is listed in SEAMS of its library (cmake/ZebLibrary.cmake)"
#endif

#if ZEB_TEST_SEAMS
#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace oxlu::seams {
using WriteFn = ssize_t (*)(int fd, const void* buf, size_t n);
extern std::atomic<WriteFn> write_fn;  // null: write(2)
using SyncFn = int (*)(int fd);
extern std::atomic<SyncFn> folder_sync_fn;  // null: fsync(2) of a folder after a rename
extern std::atomic<bool> process_page_refused;     // this_process() off the wiped page
extern std::atomic<bool> uncopied_region_refused;  // and, refused too, by process ID
extern std::atomic<pid_t> process_id_reported;  // the process ID it reads (0: getpid())
}  // namespace oxlu::seams
#endif
