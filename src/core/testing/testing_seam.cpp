// Test seam: start the core on caller-supplied tables.
#include "core_internal.h"
#include "zeb/core_testing.h"

namespace zeb::core::testing {

void start_with_tables(const DA_Functions_t* device, const SA_Functions_t* store) {
  if (g_pHsmMutex == nullptr) (void)Sync_CreateMtx(&g_pHsmMutex);  // the first lock reports a missing mutex
  set_device_table(device);
  set_store_table(store);
  (void)CA_SetFunctionList(VRK_HSM_TYPE_SOFTWARE);  // the software table always exists
}

void use_store_table(const SA_Functions_t* store) { set_store_table(store); }

}  // namespace zeb::core::testing
