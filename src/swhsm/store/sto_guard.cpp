// Object store: the device's word on a write of a token object (WriteGuard
// in swhsm/sto.h). The look runs under the store's lock held alone and only
// looks; the keys are taken again, and the write tried again, with the lock
// let go.
#include <atomic>

#include "oxlu/file.h"
#include "sto_internal.h"

namespace sto {

namespace {

std::atomic<const WriteGuard*> g_guard{nullptr};

// A token file replaced this often while one write waited for the store's
// lock is a writer that never stops (a host counting failed logins in a
// loop): the write fails rather than wait for it.
constexpr unsigned kTries = 4;

}  // namespace

void set_write_guard(const WriteGuard* guard) { g_guard.store(guard, std::memory_order_release); }

uint32_t guard_look(const PERSISTENCY_INPUT& in) {
  const WriteGuard* g = g_guard.load(std::memory_order_acquire);
  return g == nullptr || g->look == nullptr ? STO_OK : g->look(in);
}

uint32_t guard_again(const PERSISTENCY_INPUT& in, unsigned tries) {
  const WriteGuard* g = g_guard.load(std::memory_order_acquire);
  if (g == nullptr || g->again == nullptr) return STO_ERR_FAILED;  // a look with no way to ask again
  if (tries >= kTries) {
    oxlu_note_problem("the token file of %.16s was replaced at each of %u tries to write its object: nothing is written",
                      reinterpret_cast<const char*>(in.TknId), tries);
    return STO_ERR_FAILED;
  }
  return g->again(in);
}

}  // namespace sto
