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

// ThreadSanitizer runs the module and its children several times slower.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace zt
