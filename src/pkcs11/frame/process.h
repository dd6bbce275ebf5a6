// What the module forgets in a child process: each unit that holds state for
// the process (locks, sessions, operations) renews it here, never ends it.
// Called by the one thread that settles a new process (P11_SettleProcess),
// while every other thread of the process waits for it outside the module.
// And what a process's exit leaves as it is (Lasting).
#pragma once

#include <memory>
#include <new>
#include <type_traits>

namespace zebp11 {

// Makes `x` a new T in place without ending the old one: a lock a thread of
// the parent may have held is not unlocked, and what a record owned (heap
// memory a thread of the parent may have been freeing) is left as it was.
template <class T>
void renew(T& x) noexcept {
  static_assert(std::is_nothrow_default_constructible_v<T>);
  ::new (static_cast<void*>(std::addressof(x))) T();
}

// Whether the module is being unloaded: set by a destructor function of the
// module's own, which dlclose runs before the static destructors and a
// process's exit only after them (process.cpp).
[[nodiscard]] bool unloading() noexcept;

// State that lasts as long as the module is loaded: a T, initialised as a
// static of its type would be, destroyed only while the module is unloaded
// (dlclose, once the host has finalised it), never by a host's exit (main
// returning, exit()), whose static destructors run while the host's other
// threads may still be inside calls that use it. A namespace-scope
// reference to *it keeps the uses as they were.
template <class T>
class Lasting {
 public:
  constexpr Lasting() noexcept(std::is_nothrow_default_constructible_v<T>) : value_() {}
  ~Lasting() {
    if (unloading()) std::destroy_at(&value_);
  }
  Lasting(const Lasting&) = delete;
  Lasting& operator=(const Lasting&) = delete;

  constexpr T& operator*() noexcept { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace zebp11

// The slot and session tables, empty, with new locks (tables.cpp).
void P11_ForgetParentTables() noexcept;
// The lock of C_Initialize and C_Finalize (entry_module.cpp).
void P11_ForgetParentLifecycle() noexcept;
// The log's lock (log.cpp).
void P11_ForgetParentLog() noexcept;
// The sessions' cryptographic operations, with new locks (crypto/operation.cpp).
void P11_ForgetParentOperations() noexcept;
