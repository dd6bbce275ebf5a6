// Test seams of the file utilities and the process numbers, in the test build
// oxlu_seamed only: the product has no seam.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace oxlu::testing {

// The write(2) used for file content (nullptr restores write(2)). A
// replacement may write part of the bytes and fail, to model a full disk.
using WriteFn = ssize_t (*)(int fd, const void* buf, size_t n);
void set_write_function(WriteFn fn);

// The fsync(2) of the folder after a replacement's rename (nullptr restores
// fsync(2)): to model a disk that fails it.
using SyncFn = int (*)(int fd);
void set_folder_sync_function(SyncFn fn);

// this_process() off the wiped page, as where the kernel refuses
// MADV_WIPEONFORK: on the region no child gets (false: back on the wiped
// page, where the kernel has it). Every holder of process-bound state then
// sees a new process once and forgets what it held: switch only while
// nothing is in use.
void refuse_process_page(bool on);

// With the wiped page refused, this_process() on the process ID, as where no
// region could be had either (false: back on the region).
void refuse_uncopied_region(bool on);

// The process ID that this_process() reads on the process ID (0: getpid()),
// standing in for the kernel's reuse of an ID: a descendant of a process
// given that process's ID. Set in a process before its first call.
void report_process_id(pid_t pid);

}  // namespace oxlu::testing
