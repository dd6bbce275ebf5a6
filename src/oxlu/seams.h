// The switches under the file content writes and the process numbers: never
// set by the product, set by the test seams (oxlu/testing.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace oxlu::seams {
using WriteFn = ssize_t (*)(int fd, const void* buf, size_t n);
extern std::atomic<WriteFn> write_fn;  // null: write(2)
using SyncFn = int (*)(int fd);
extern std::atomic<SyncFn> folder_sync_fn;  // null: fsync(2) of a folder after a rename
extern std::atomic<bool> process_page_refused;  // this_process() numbers by process ID
extern std::atomic<pid_t> process_id_reported;  // the process ID it reads (0: getpid())
}  // namespace oxlu::seams
