// The lock descriptors a process holds, and the descriptors it keeps between
// calls (oxlu/kept.h), listed so that a new process can close its copies of
// them.
//
// A flock, like an open-file lock, belongs to the open file description,
// which a child shares with its parent through every descriptor it
// inherited: the child's copy keeps the lock held after the parent let go of
// it or died, for as long as the child keeps the descriptor, and every writer
// of that file waits for the child. So every descriptor that may carry such a
// lock is listed from its open until it is unlocked, and a new process closes
// its copies of the listed ones (it never unlocks them: a living parent holds
// the lock through its own descriptor): a child of fork() in a fork handler,
// before fork() returns in it, whether it ever calls in or not; one made
// without the C library's fork handlers (_Fork(), a raw fork system call) at
// its first call into the module (close_inherited_locks, through the core's
// VRK_ForgetParentState); exec closes them all (each is opened O_CLOEXEC).
//
// A child closes its copies where their numbers still name the files they
// named in the parent: one made without the fork handlers may have closed
// them itself by its first call, and opened files of its own that took those
// numbers, which stay open. Nothing in a child may use or close those numbers
// again: the objects that hold a lock descriptor (oxlu::WriteLock, the
// store's lock) live within one call on one thread, which no child goes on
// with, and whatever else a child copied from its parent it forgets (renew),
// never ends.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace oxlu {

namespace held_locks {
// What open_held_lock is made of: a mark taken before the open, and the
// listing after it, false (and the descriptor closed) when a fork may have
// copied it unlisted in between. `st` is the descriptor's fstat: what a new
// process's copy must still name to be closed.
[[nodiscard]] uint64_t fork_mark() noexcept;
[[nodiscard]] bool list(int fd, const struct stat& st, uint64_t mark) noexcept;
}  // namespace held_locks

// Opens, with `open(st)` (a descriptor, or -1 with errno set; *st filled with
// the descriptor's fstat, as the opens of the file layer do anyway), a
// descriptor that is to carry a lock, and lists it; the caller locks it
// after. Should a fork fall between the open and the listing, the descriptor
// is closed and opened again: the child may hold a copy that is not listed,
// which must never be locked.
template <class Open>
int open_held_lock(struct stat* st, Open&& open) {
  for (;;) {
    const uint64_t mark = held_locks::fork_mark();
    const int fd = open(st);
    if (fd < 0 || held_locks::list(fd, *st, mark)) return fd;
  }
}

// Unlists `fd` and closes it. The caller has unlocked it first, or never
// locked it: a child forked meanwhile keeps nothing.
void close_held_lock(int fd) noexcept;

// Unlists `fd`, a descriptor open_held_lock gave, that is closed otherwise
// (a stream's close). The caller has unlocked it first.
void unlist_held_lock(int fd) noexcept;

// In a new process, before it takes any lock of its own: closes its copies of
// the lock and kept descriptors its parent listed, each only while its
// number still names the file it was listed with, and lists none of them any
// more (it keeps none). Only system calls that are safe in a fork handler
// (fstat, close).
void close_inherited_locks() noexcept;

}  // namespace oxlu
