// The system calls that open the store's files, put them in place, remove
// them and make that durable (sto_internal.h): apart from the rest of the store, so that
// only this file is compiled again for the test build, whose seams may
// replace them (seams.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "seams.h"
#include "store/sto_internal.h"

#if ZEB_TEST_SEAMS
namespace sto::seams {
std::atomic<OpenFn> open_fn{nullptr};
std::atomic<RenameFn> rename_fn{nullptr};
std::atomic<UnlinkFn> unlink_fn{nullptr};
std::atomic<SyncFolderFn> sync_folder_fn{nullptr};
}  // namespace sto::seams
#endif

namespace sto {

int sys_open_at(int dir, const char* name, int flags, unsigned mode) {
#if ZEB_TEST_SEAMS
  if (const seams::OpenFn f = seams::open_fn.load(std::memory_order_relaxed)) return f(dir, name, flags, mode);
#endif
  return ::openat(dir, name, flags, static_cast<mode_t>(mode));
}

int sys_rename(const TokenPaths& p, const char* from, const char* to) {
#if ZEB_TEST_SEAMS
  if (const seams::RenameFn f = seams::rename_fn.load(std::memory_order_relaxed)) return f(from, to);
#endif
  return ::renameat(p.fd, name_in_folder(from), p.fd, name_in_folder(to));
}

int sys_unlink(const TokenPaths& p, const char* path) {
#if ZEB_TEST_SEAMS
  if (const seams::UnlinkFn f = seams::unlink_fn.load(std::memory_order_relaxed)) return f(path);
#endif
  return ::unlinkat(p.fd, name_in_folder(path), 0);
}

int sys_sync_folder(int fd, [[maybe_unused]] const char* dir) {
#if ZEB_TEST_SEAMS
  if (const seams::SyncFolderFn f = seams::sync_folder_fn.load(std::memory_order_relaxed)) return f(fd, dir);
#endif
  return ::fsync(fd);
}

}  // namespace sto
