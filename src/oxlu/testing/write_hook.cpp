// Test seams of the file utilities and the process numbers (see oxlu/testing.h).
#include "oxlu/testing.h"

#include "seams.h"

namespace oxlu::testing {

void set_write_function(WriteFn fn) { seams::write_fn.store(fn); }

void set_folder_sync_function(SyncFn fn) { seams::folder_sync_fn.store(fn); }

void refuse_process_page(bool on) { seams::process_page_refused.store(on); }

void refuse_uncopied_region(bool on) { seams::uncopied_region_refused.store(on); }

void report_process_id(pid_t pid) { seams::process_id_reported.store(pid); }

}  // namespace oxlu::testing
