// What the process numbers off the wiped page share: the numbers handed out
// and the process ID (process.cpp), and the region no child gets
// (process_region.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace oxlu::process_detail {

// A number never handed out before in this line of processes: a child
// inherits the count, so the numbers it takes are larger than every one its
// ancestors took before forking it.
[[nodiscard]] uint64_t hand_out() noexcept;

// The process ID as this_process() reads it (a test seam may stand in).
[[nodiscard]] pid_t process_id() noexcept;

// This process's number on the region no child gets; false when the process
// is numbered on its process ID instead. Errno as the caller left it.
[[nodiscard]] bool region_number(uint64_t& number) noexcept;

// In a child of fork(), before fork() returns in it: a region of its own
// while it has a single thread, when its parent had one.
void region_after_fork() noexcept;

}  // namespace oxlu::process_detail
