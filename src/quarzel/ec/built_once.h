// A value built at its first use without a lock.
//
// Threads that find it missing each build one and the first to publish
// wins; the others drop theirs. No thread ever waits for another, so a child
// forked while a parent thread was building finds nothing published and
// builds its own, where a lazy static's guard would leave it waiting for ever
// on a thread it does not have (and std::call_once too, wherever the C
// library's pthread_once does not start afresh in a child).
#pragma once

#include <atomic>
#include <memory>

namespace quarzel::ec {

template <class T>
class BuiltOnce {
 public:
  constexpr BuiltOnce() = default;
  BuiltOnce(const BuiltOnce&) = delete;
  BuiltOnce& operator=(const BuiltOnce&) = delete;
  ~BuiltOnce() { delete value_.load(std::memory_order_acquire); }

  // The published value, built by `make` (returning std::unique_ptr<T>) when
  // there is none yet.
  template <class Make>
  const T& get(Make&& make) const {
    if (const T* v = value_.load(std::memory_order_acquire)) return *v;
    std::unique_ptr<T> fresh = make();
    T* seen = nullptr;
    if (value_.compare_exchange_strong(seen, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return *fresh.release();
    return *seen;
  }

 private:
  mutable std::atomic<T*> value_{nullptr};
};

}  // namespace quarzel::ec
