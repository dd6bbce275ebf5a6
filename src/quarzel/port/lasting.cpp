// The library's unloading, as its Lasting state sees it (quarzel/lasting.h).
#include "quarzel/lasting.h"

#include <atomic>

namespace quarzel {
namespace {

std::atomic<bool> g_unloading{false};

// In the library's destructor functions (.fini_array): dlclose runs them
// before it runs the static destructors (the C++ run-time's own entry,
// which runs them, is the first of the array, and the array runs from its
// end); a process's exit runs every static destructor first, as exit
// handlers, and only then the destructor functions of what is loaded.
__attribute__((destructor)) void mark_unloading() { g_unloading.store(true, std::memory_order_release); }

}  // namespace

bool library_unloading() noexcept { return g_unloading.load(std::memory_order_acquire); }

}  // namespace quarzel
