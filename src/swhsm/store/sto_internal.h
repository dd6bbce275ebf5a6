// Internals shared by the object store's source files.
#pragma once

#include <cstdint>

#include "swhsm/sto.h"

namespace sto {

// The files of a token's folder the store replaces (each also has its lock
// companion and, while written, a temporary file), besides "<n>.obj".
inline constexpr char kListFile[] = "objlist.cfg";
inline constexpr char kPendingFile[] = "update.pending";

// The paths of one token's store, each shorter than 128 bytes.
struct TokenPaths {
  char store[STO_PATH_LEN];    // R "/Store"
  char hsm[STO_PATH_LEN];      // R "/Store/" sn
  char dir[STO_PATH_LEN];      // R "/Store/" sn "/" id
  char list[STO_PATH_LEN];     // dir "/objlist.cfg"
  char lock[STO_PATH_LEN];     // dir "/objlist.lock"
  char pending[STO_PATH_LEN];  // dir "/update.pending"
};

// Builds the paths of the token that `in` names: 0, 0x150 when a path does
// not fit, 6 when the serial number or token id is empty or not usable as a
// directory name.
[[nodiscard]] uint32_t token_paths(const PERSISTENCY_INPUT& in, TokenPaths* out);
// dir "/" index ".obj": 0 or 0x150.
[[nodiscard]] uint32_t object_path(const TokenPaths& p, uint32_t index, char (&out)[STO_PATH_LEN]);
// Creates the missing directories of the tree (mode 0777 less the umask): 0,
// or 6 with the directory named.
[[nodiscard]] uint32_t make_dirs(const TokenPaths& p);

// How a lock is held: shared with other readers of single objects, or alone
// by whoever reads or changes the list.
enum class LockMode { Shared, Alone };

// The token's store lock. acquire() waits a bounded time for it (6, named,
// when it cannot be had); the destructor releases it.
class StoreLock {
 public:
  StoreLock() = default;
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  [[nodiscard]] uint32_t acquire(const char* lock_path, LockMode mode);
  void release();
  // The change stamp (0 when none was ever written).
  uint64_t stamp() const;
  // Draws and records a new stamp; false when it cannot be written.
  [[nodiscard]] bool renew_stamp(uint64_t* out);
  // Unlinks the lock file while holding it alone: whoever waits for it then
  // finds it unlinked and takes the path's new one (see acquire).
  void unlink_held(const char* lock_path);

 private:
  int fd_ = -1;
  LockMode mode_ = LockMode::Shared;
};

// What a token's store is opened for. A read goes on past a record left
// for the operator; a change is refused while one stays.
enum class Intent { Read, Change };

// Paths of the token, the directories made, its store lock held alone and
// any record a killed writer left settled: the opening of every operation
// on the list. STO_ERR_FAILED (named) for a change while a record stays.
struct Opened {
  TokenPaths paths{};
  StoreLock lock;
};
[[nodiscard]] uint32_t open_token(const PERSISTENCY_INPUT& in, Opened* o, Intent intent);

// List access under the lock held alone.
//   load_list: from the cache when its stamp is current, else from the file,
//   which must be whole (check_list) and agree with the folder
//   (check_against_folder); a missing list is written empty only when the
//   folder holds no object file.
//   save_list: new stamp, file replaced atomically, cache updated.
[[nodiscard]] uint32_t load_list(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock, STO_SEOBJ_LIST* out);
[[nodiscard]] uint32_t save_list(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock, const STO_SEOBJ_LIST& list);
// The list file as it stands, whole or refused, without the cache or the
// folder (for settling a record, whose change the folder may show half
// done). STO_ERR_NOT_FOUND, unnamed, when there is none.
[[nodiscard]] uint32_t read_list(const TokenPaths& p, STO_SEOBJ_LIST* out);
// Removes the cached list of the token (if any).
void cache_drop(const PERSISTENCY_INPUT& in);
// Drops the whole list cache (as a fresh process would start).
void cache_clear();
// The used entry that lists object `index`, or null.
[[nodiscard]] STO_SEOBJ* listed_entry(STO_SEOBJ_LIST& list, uint32_t index);

// ---- The record of a change under way (sto_recovery.cpp) -----------------------
//
// Every change of a token's objects is first written, whole and sealed, to
// "update.pending": what it creates, updates or deletes. Saving the list is
// the commit point; once the object files follow, the record goes. Whoever
// next opens the token settles a record a killed writer left: it finishes a
// committed change and undoes one that was not, exactly as the record says.

enum class Change : uint32_t { Create = 1, Update = 2, Delete = 3 };

// One object a change names: its index, its list entry (as the change leaves
// it for a create or update, as it was for a delete) and, for the objects a
// change writes, the SHA-256 of the bytes written.
struct RecordItem {
  uint32_t index;
  STO_SEOBJ entry;
  uint8_t digest[32];
};

// Writes the record; `payload` is the new object of an update (else empty).
[[nodiscard]] uint32_t write_record(const TokenPaths& p, Change kind, const RecordItem* items, uint32_t count,
                                    const uint8_t* payload, uint32_t payload_len);
// What settling found.
enum class Settled { Clear, LeftForOperator };
// Settles a record (lock held alone). STO_OK with Clear when none is left;
// STO_OK with LeftForOperator when a record that does not verify or does not
// match the list stays (named) — changes must then be refused; any other
// code when settling failed (the record stays for a later try).
[[nodiscard]] uint32_t settle_record(const TokenPaths& p, Settled* out);
// Settles at once, the lock still held, the record of a change that failed
// between its record and its end: finished if its list was saved, else
// undone (a record that stays is settled at the next opening). Returns `rv`.
[[nodiscard]] uint32_t settle_after_failure(const TokenPaths& p, uint32_t rv);
// Whether a record lies in the token directory (one system call).
[[nodiscard]] bool record_exists(const TokenPaths& p);
// Removes the record once its change is complete.
void drop_record(const TokenPaths& p);
// Saves `list`, which no longer names the objects `items` name, as one
// recorded deletion: the record, the list (the commit), the object files,
// the record dropped. A failure before the commit changes nothing; after it
// the record finishes the removal at the token's next opening, and
// `removal_failed` is returned.
[[nodiscard]] uint32_t commit_delete(const PERSISTENCY_INPUT& in, Opened& o, const STO_SEOBJ_LIST& list,
                                     const RecordItem* items, uint32_t count, uint32_t removal_failed);

// Index allocation past the object files present: moves the list's sequence
// above every object file in the token directory when the next index's file
// exists (a list put back from a backup has files above its sequence): no
// object file is ever written over. One existence check in the usual case.
[[nodiscard]] uint32_t skip_existing_objects(const TokenPaths& p, STO_SEOBJ_LIST* list);

}  // namespace sto
