// The process a piece of state belongs to. A child made by fork() (or
// glibc's _Fork(), or a raw fork system call) starts with a copy of its
// parent's memory: sessions, keys, random generators, and locks that threads
// of the parent held at that moment and that no thread of the child will
// ever release. What holds such state compares the process it was made in
// with this_process() and, in a child, forgets it (renew) instead of using
// or ending it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace oxlu {

// A number for the process the caller runs in: the same at every call in one
// process, and never one that an ancestor was given before it forked this
// process, however the child was made and whatever ID it was given. Where
// the kernel wipes a marked page in every child (MADV_WIPEONFORK, Linux
// 4.14) it costs a few loads and no system call; elsewhere a region that no
// child gets (MADV_DONTFORK) is read through the kernel (process_vm_readv,
// with gettid: two system calls), in place of the process ID's. Should no
// such region be had (no memory), or the kernel not tell whether it is there
// (a sandbox that refuses the call), it is the process ID with the count of
// fork() calls that made the process's line, so that a descendant given its
// ancestor's ID again is still told apart (but one made from it by _Fork()
// or a raw system call alone), marked so that it never equals a number of
// the other kinds; the process that mapped the region keeps its number as
// long as it has the ID it mapped it with.
[[nodiscard]] uint64_t this_process() noexcept;

// Whether this_process() runs on the wiped page (false: on the region no
// child gets, or the process ID).
[[nodiscard]] bool process_page_in_use() noexcept;

// The process ID (getpid()), asked of the system once per thread of each
// process where this_process() needs no system call to tell a child.
[[nodiscard]] pid_t this_process_id() noexcept;

// Makes `x` a new T in place without ending the old one: for a lock that a
// thread of the parent may have held, or a record whose end (unlocking,
// freeing, closing) is the parent's to run, never the child's. What the old
// one owned is left as it was.
template <class T>
void renew(T& x) noexcept {
  static_assert(std::is_nothrow_default_constructible_v<T>);
  ::new (static_cast<void*>(std::addressof(x))) T();
}
template <class T, size_t N>
void renew(T (&xs)[N]) noexcept {
  for (T& x : xs) renew(x);
}

}  // namespace oxlu
