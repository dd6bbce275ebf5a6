// Test seams of the software store (see swhsm/testing.h).
#include "store/sto_internal.h"
#include "swhsm/testing.h"

namespace swhsm::testing {

void clear_store_cache() { sto::cache_clear(); }

}  // namespace swhsm::testing
