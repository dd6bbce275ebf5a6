// Test seams of the software HSM, in its test build swhsm_seamed only: the
// product has no seam.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

namespace swhsm::testing {

// Called between the writes of the composite changes with the name of the
// step just done: the device's token creation, deletion and HSM reset
// ("change recorded", "token file written", "token store made", "token
// list prepared" (its ID told, the list not yet renamed), "token list
// saved", "count saved", "HSM record reset", "files removed"), the store's
// object writes ("first object written", "object written", "update
// recorded", "object list saved"), so that a test can end the process there
// as a crash would; and each time a session's copy of its token's keys is
// checked against the token file ("token file checked"). nullptr removes it.
using StepHook = void (*)(const char* step);
void set_step_hook(StepHook hook);

// Drops the store's whole list cache (as a fresh process would start).
void clear_store_cache();

// The system calls by which the store puts its files in place (rename),
// removes them (unlink), makes that durable (a folder's fsync, given the
// folder's path) and opens them (openat, each open of a change: its files,
// its temporary files, the folder it syncs), each replaceable, to see their
// order or to fail one. A null member is the system's call;
// set_store_calls(nullptr) restores them all.
struct StoreCalls {
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*sync_folder)(int fd, const char* dir);
  int (*open_at)(int dir, const char* name, int flags, unsigned mode);
};
void set_store_calls(const StoreCalls* calls);

// The list cache's looks at a token's object list file (objlist.cfg) and
// the clock it reads them by: `saw` may change what a look found (its change
// time, as a file system that stamps changes by a coarse clock shows one made
// in the tick of the last), `now` the time the clock gave (when the list was
// read, against which a change time proves the file). A null member is what
// the system gives; set_list_looks(nullptr) restores both.
struct ListLooks {
  void (*saw)(struct stat* st);
  void (*now)(struct timespec* t);
};
void set_list_looks(const ListLooks* looks);

// The clock of the token files' change stamp: how long a look at it is
// trusted and how long a writer waits, in nanoseconds of `now`, a writer's
// wait being a call of `sleep_until`. nullptr: the system's monotonic clock.
// Both must keep working in child processes.
struct StampClock {
  int64_t (*now)();
  void (*sleep_until)(int64_t t_ns);
};
void set_stamp_clock(const StampClock* clock);

// Whether a device session slot holds its copy of the token's keys.
bool session_holds_token_keys(int slot);

// Starts a write of a token file that never ends, as a writer that died in
// the middle leaves it (for a child process that then exits).
void start_token_file_change_and_never_end();

}  // namespace swhsm::testing
