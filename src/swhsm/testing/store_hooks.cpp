// Test seams of the software store (see swhsm/testing.h).
#include "seams.h"
#include "store/sto_internal.h"
#include "swhsm/testing.h"

namespace swhsm::testing {

// Forgets every cached object list, so the next read of any token's list goes back to its file.
void clear_store_cache() { sto::cache_clear(); }

void set_store_calls(const StoreCalls* calls) {
  const StoreCalls none{};
  // A null `calls` binds to the value-initialised `none`, so all four seams are stored as null,
  // which the header defines as the system's own calls.
  const StoreCalls& c = calls != nullptr ? *calls : none;
  sto::seams::rename_fn.store(c.rename);
  sto::seams::unlink_fn.store(c.unlink);
  sto::seams::sync_folder_fn.store(c.sync_folder);
  sto::seams::open_fn.store(c.open_at);
}

void set_list_looks(const ListLooks* looks) {
  const ListLooks none{};
  // A null `looks` likewise stores null in both seams.
  const ListLooks& l = looks != nullptr ? *looks : none;
  sto::seams::list_saw_fn.store(l.saw);
  sto::seams::list_clock_fn.store(l.now);
}

}  // namespace swhsm::testing
