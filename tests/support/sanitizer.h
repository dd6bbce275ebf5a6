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

// ThreadSanitizer's runtime (GCC 12's) takes no lock of its stack depot
// around fork(): a child copied while a thread of the parent was recording a
// stack it had not seen before waits for ever at its own first such record,
// whatever the code under test does.
inline constexpr bool kStackDepotForkUnsafe = kThreadSanitizer;

// The undefined-behaviour sanitizer, built beside AddressSanitizer here,
// checks an object's dynamic type by reading its table through a pipe of
// its own: in a process that has no descriptor left it takes every type it
// had not checked before for a wrong one. A test that takes the real
// descriptors away from the code under test (a low RLIMIT_NOFILE, a host
// that holds them all) runs where no such check is built in; one that
// places the failures at the calls themselves runs everywhere.
inline constexpr bool kTypeChecksWantDescriptors = kAllocatorForkUnsafe;

}  // namespace zt
