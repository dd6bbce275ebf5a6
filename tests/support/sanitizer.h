// What a test of forking needs to know of the sanitizer it runs under.
#pragma once

namespace zt {

// AddressSanitizer's allocator (GCC 12's) takes none of its locks around
// fork(), as the C library's malloc does: a child can wait for ever on an
// allocator lock that a thread of its parent held at the fork, whatever the
// code under test does.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAllocatorForkUnsafe = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAllocatorForkUnsafe = true;
#else
inline constexpr bool kAllocatorForkUnsafe = false;
#endif
#else
inline constexpr bool kAllocatorForkUnsafe = false;
#endif

}  // namespace zt
