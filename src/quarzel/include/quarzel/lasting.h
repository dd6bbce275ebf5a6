// State that lasts as long as the library is loaded. A host that ends
// (main returning, exit()) runs the static destructors while its other
// threads may still be inside calls: a table, a cache or a lock destroyed
// then would be used after it is gone. So such state is destroyed only as
// the library is unloaded (dlclose, which a host calls once it has
// finalised the library, no call left inside), never at a host's exit,
// where it goes with the process, still reachable (a leak checker finds it
// in the library's memory).
#pragma once

#include <memory>
#include <type_traits>

namespace quarzel {

// Whether the library is being unloaded: set by a destructor function of the
// library's own, which dlclose runs before the static destructors and a
// process's exit only after them.
[[nodiscard]] bool library_unloading() noexcept;

// A T, initialised as a static of its type would be (constantly, where its
// constructor allows), destroyed only while the library is being unloaded.
// A namespace-scope reference to *it keeps the uses as they were:
//   Lasting<Table> g_table_kept;
//   Table& g_table = *g_table_kept;
template <class T>
class Lasting {
 public:
  constexpr Lasting() noexcept(std::is_nothrow_default_constructible_v<T>) : value_() {}
  ~Lasting() {
    if (library_unloading()) std::destroy_at(&value_);
  }
  Lasting(const Lasting&) = delete;
  Lasting& operator=(const Lasting&) = delete;

  constexpr T& operator*() noexcept { return value_; }
  constexpr const T& operator*() const noexcept { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace quarzel
