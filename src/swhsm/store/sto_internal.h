// Internals shared by the object store's source files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "oxlu/folder.h"
#include "oxlu/kept.h"
#include "swhsm/sto.h"

namespace sto {

// The files of a token's folder that are the store's own, besides
// "<n>.obj": the list, the lock (which also holds the change stamp and the
// record of a change under way) and the record file of earlier versions.
inline constexpr char kListFile[] = "objlist.cfg";
inline constexpr char kLockFile[] = "objlist.lock";
inline constexpr char kPendingFile[] = "update.pending";

// Who a file or folder the store makes is given to.
struct Owner {
  uid_t uid;
  gid_t gid;
};

// The paths of one token's store, each shorter than 128 bytes, and its
// folder once held (hold_folder): the store reaches every file of its own
// in it through `fd` and the file's name alone, and names it by its path.
struct TokenPaths {
  char store[STO_PATH_LEN];    // R "/Store"
  char hsm[STO_PATH_LEN];      // R "/Store/" sn
  char dir[STO_PATH_LEN];      // R "/Store/" sn "/" id
  char list[STO_PATH_LEN];     // dir "/objlist.cfg"
  char lock[STO_PATH_LEN];     // dir "/objlist.lock"
  char pending[STO_PATH_LEN];  // dir "/update.pending"
  int fd = -1;                 // the folder held (-1: none yet)
  Owner owner{};               // the folder's owner when it was last held
  uid_t user = 0;              // the effective user it was held for
};
// The name in the token's folder of the file at `path` (its last part).
[[nodiscard]] const char* name_in_folder(const char* path);

// Builds the paths of the token that `in` names: 0, 0x150 when a path does
// not fit, 6 when the serial number or token id is empty or not usable as a
// directory name.
[[nodiscard]] uint32_t token_paths(const PERSISTENCY_INPUT& in, TokenPaths* out);
// dir "/" index ".obj": 0 or 0x150.
[[nodiscard]] uint32_t object_path(const TokenPaths& p, uint32_t index, char (&out)[STO_PATH_LEN]);
// Creates the missing directories of the tree (mode 0777 less the umask),
// each given to the owner of the folder it is made in: 0, or 6 with the
// directory named.
[[nodiscard]] uint32_t make_dirs(const TokenPaths& p);
// Names the first folder of the token's tree that is missing or no folder
// (as the store found when it could not open the token's lock there):
// STO_ERR_FAILED.
[[nodiscard]] uint32_t name_missing_folder(const TokenPaths& p, int err);

// ---- Reads of single objects between changes (sto_reads.cpp) -------------------
//
// A read of one object under the store lock costs a dozen system calls
// (the lock opened, passed, taken, checked and let go; the object opened,
// checked, read and closed). Between changes a process reads an object
// through descriptors it keeps in the token's folder instead: the store
// lock, opened for reading only and never locked, and the object's file,
// each opened under the lock. Such a read takes no lock and proves, in at
// most six system calls, what the locked read would find: the lock's path
// still leads to the lock kept (one lstat) and its descriptor still names it
// (one fstat); its change stamp is still the one under which this process
// last found the token with no record to settle and its record slot is
// blank (its first bytes, one pread: every change that writes more than one
// file draws a new stamp with its record, before its first write, and the
// record stays until the change is done); the object's path still leads to the
// file kept (one stat: the store replaces an object only by a rename, so a
// change by another process, a copy renamed over it, a file exchanged or
// moved by hand, the folder moved aside or put back from a snapshot, each
// leaves another file or none at that name, on any file system, whatever
// its change times tell) and its descriptor still names it (one fstat); and
// that file's bytes are read as they stand (one pread: a copy written over
// it in place, or a file cut short, reads as it is now). Whatever of it
// fails sends the read to the lock, which reads, settles and names as it
// always did. A descriptor found intact once in a call is not looked at
// again in it (oxlu/kept.h); an object's size is told by the same two looks
// at its name and descriptor.

// A file of a held token folder that this process keeps open between
// calls, read-only (oxlu/kept.h): an open file keeps its inode, so no other
// file can take its identity while it is held. Used only once fstat shows
// its descriptor still names it (a host may have closed and reused the
// number); a forked child closes its copy as it begins.
struct HeldFile {
  oxlu::KeptFd kept;
  bool is(const struct stat& st) const { return kept.is(st); }
};

// A file opened for the caller (listed as a kept one is, so that it may be
// kept), closed with it unless taken.
struct OpenedFile {
  int fd = -1;
  struct stat st {};
  OpenedFile() = default;
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
};

class StoreLock;

// What this process keeps of one held token folder for the reads above.
// Threads share it; its lock guards only the table, never a system call.
class FolderReads {
 public:
  // Object files kept per folder: a few keys in use read unlocked; past
  // that, the oldest is closed (a host's descriptors are few).
  static constexpr size_t kKept = 8;
  // Reads object `index` into `out` (capacity *len) without
  // the lock, when all of the above proves it current: true with *rv
  // (STO_OK, or STO_ERR_TOO_SMALL with the length needed in *len). False
  // when the caller must read under the lock (nothing copied then).
  [[nodiscard]] bool read(const TokenPaths& p, uint32_t index, uint8_t* out, uint32_t* len,
                          uint32_t* rv);
  // The size of object `index` into *len, when its file is kept and its
  // name still leads to it (a look at its path and at its descriptor): true.
  // False when the caller must look in the folder, held anew.
  [[nodiscard]] bool size(const TokenPaths& p, uint32_t index, uint32_t* len);
  // The token as `lock` (held) shows it, with no record in its slot and
  // none of an earlier version's left: its stamp proves the token clear
  // until it changes. The lock file is opened for reading the first time,
  // and whenever it is another file than the one kept.
  void note_clear(const TokenPaths& p, const StoreLock& lock);
  // The token as `lock` (just taken) shows it: a stamp moved since the last
  // note_clear is another's change, which may have removed or replaced
  // objects whose files are kept: those go.
  void note_found(const TokenPaths& p, const StoreLock& lock);
  // Keeps `file` (taken: its descriptor is kept or closed) as object
  // `index`'s file, in place of any other.
  void keep(uint32_t index, OpenedFile& file);
  // Closes the file kept for object `index`, if any.
  void forget(uint32_t index);
  // Closes every file kept (`all`), or those whose names in the folder held
  // at `folder` no longer lead to them.
  void let_go_of(bool all, int folder);

 private:
  struct Kept {
    uint32_t index = 0;
    std::shared_ptr<const HeldFile> file;
  };
  // Closes a kept file its name no longer names (a removed file held open
  // stays on the disk, and on some network file systems in the folder,
  // for as long as it is held), unless another took its place meanwhile.
  void let_go(const std::shared_ptr<const HeldFile>& stale);
  // The file kept for object `index`, if any (no look at it).
  std::shared_ptr<const HeldFile> kept_file(uint32_t index);
  // Whether `file`, kept for object `index`, is still what the object's path
  // leads to and its descriptor still names it, with what the look at the
  // path found in *st (a file kept that fails either is let go). With
  // `after_stamp` (a read, which looks at the stamp next), a proof made
  // earlier in the same call serves.
  [[nodiscard]] bool named(const TokenPaths& p, uint32_t index, const std::shared_ptr<const HeldFile>& file,
                           bool after_stamp, struct stat* st);
  std::mutex mutex_;
  std::shared_ptr<const HeldFile> lock_;
  uint64_t clear_stamp_ = 0;  // 0: none proven
  Kept objects_[kKept];
  size_t next_ = 0;
};

// Reads a whole object file through `fd` (a regular file, `st` as fstat
// found it) into `out` (capacity *len): its length to *len, or the size
// needed with STO_ERR_TOO_SMALL; STO_ERR_NOT_FOUND when it cannot be read
// whole.
[[nodiscard]] uint32_t read_object(int fd, const struct stat& st, uint8_t* out, uint32_t* len);

// ---- The token folders in use (sto_folders.cpp) ----------------------------------
//
// Where the user running is not the owner of a folder on the way to a
// token's store, a link in it, or the path file, may lead root only to a
// folder of that owner's. The token's folder is held by the file layer's
// resolver (oxlu/folder.h), judged and held in one step, and looked at again
// (one stat) at each opening: every file of the store in it is opened,
// made, renamed and removed through its descriptor, never again through
// the path.

// A token folder held, with what this process keeps in it between calls.
struct HeldFolder {
  oxlu::FolderRef folder;
  mutable FolderReads reads;
  explicit HeldFolder(oxlu::FolderRef f) : folder(std::move(f)) {}
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
};

// Holds the token's folder: p->fd and p->owner are set, and *out keeps the
// descriptor for as long as the caller uses it. STO_ERR_NOT_FOUND, *err
// set, when the folder is missing or no folder (the caller names it:
// name_missing_folder); STO_ERR_FAILED, named, when it is refused.
[[nodiscard]] uint32_t hold_folder(TokenPaths* p, std::shared_ptr<const HeldFolder>* out, int* err);
// What this process keeps for the token's folder `dir`, if it keeps it,
// with no look at the folder or its descriptor (a read that proves its
// files without the folder needs no more).
[[nodiscard]] std::shared_ptr<const HeldFolder> find_held(const char* dir);
// The folder of the token's path `dir` (p.store, p.hsm or p.dir) below the
// store's root, held by the resolver (made, with Make::missing, where
// missing): an OXLU_* result.
[[nodiscard]] int hold_store_folder(const char* dir, oxlu::FolderRef* out, oxlu::Make make = oxlu::Make::no);
// The file layer's refusal (this thread's file error) said as the store
// says its own: STO_ERR_FAILED.
[[nodiscard]] uint32_t refused();
// Removes the held token folder from the folder it lies in (a link that
// stands for it there, the link): 0, or -1 with errno set. Only the folder
// held is removed, wherever its path leads meanwhile.
[[nodiscard]] int remove_token_folder(const TokenPaths& p);
// Lets go of every folder held (a fresh process's store holds none); a
// call under way keeps the one it uses until it ends.
void forget_held_folders();
// The same in a forked child, whose parent's threads may have held the
// table's lock: the parent's folders are forgotten, not closed.
void forget_parents_held_folders();

// How a lock is held: shared with other readers of single objects, or alone
// by whoever reads or changes the list.
enum class LockMode { Shared, Alone };
// Whether an acquisition waits (a bounded time) for another holder, or
// answers kLockBusy at once.
enum class LockWait { Bounded, None };
// An acquisition that would have waited: the lock is held alone by another
// process, or one waits for it so (never a result of the store's calls).
inline constexpr uint32_t kLockBusy = 0x603;

// ---- The device's word on a write (sto_guard.cpp) -----------------------------

// The device's look (WriteGuard::look), made under the store's lock held
// alone by each creation and update of a token object before it writes:
// STO_OK with no guard set.
[[nodiscard]] uint32_t guard_look(const PERSISTENCY_INPUT& in);
// After the `tries`-th write met STO_TOKEN_FILE_REPLACED, with the lock let
// go: the device's word on the session's keys as its token file now stands
// (STO_OK: write again), or STO_ERR_FAILED, named, once it was replaced at
// every try.
[[nodiscard]] uint32_t guard_again(const PERSISTENCY_INPUT& in, unsigned tries);
// Runs `write` (which takes the lock and looks) until the guard lets it
// through or refuses it.
template <class Write>
uint32_t guarded_write(const PERSISTENCY_INPUT& in, Write&& write) {
  for (unsigned tries = 1;; ++tries) {
    const uint32_t rv = write();
    if (rv != STO_TOKEN_FILE_REPLACED) return rv;
    if (const uint32_t again = guard_again(in, tries); again != STO_OK) return again;
  }
}

// The token's store lock, "objlist.lock". Its bytes: the change stamp (8
// bytes; whoever saves the list draws a new one, and a process checks a
// list it reads again whenever the stamp differs from the one it cached),
// then the slot of the record of a change under way (sto_recovery.cpp),
// blank when there is none. acquire() waits a bounded time for the lock (6,
// named, when it cannot be had); the destructor releases it. The lock file
// is owner-only, as the key records are: a user who could open it could
// hold it and stop every change of the token.
class StoreLock {
 public:
  StoreLock() = default;
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  // The lock of the token's folder held in `p`. ENOENT or ENOTDIR from
  // opening the lock file is left to the caller (the token's folder is
  // missing) with STO_ERR_NOT_FOUND and *err set. With LockWait::None a
  // lock that cannot be had at once is kLockBusy, unnamed.
  [[nodiscard]] uint32_t acquire(const TokenPaths& p, LockMode mode, int* err = nullptr,
                                 LockWait wait = LockWait::Bounded);
  void release();
  // The change stamp as acquire() found it, or as renewed since (0 when none
  // was ever written).
  uint64_t stamp() const { return stamp_; }
  // Whether acquire() found the record slot in use.
  bool record_slot_used() const { return slot_used_; }
  // Whether the lock is held, and the lock file's identity while it is.
  bool held() const { return fd_ >= 0; }
  bool is(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }
  bool is(const HeldFile& f) const { return f.kept.dev() == dev_ && f.kept.ino() == ino_; }
  // Writes a new stamp and, with it (one write), `record` into the record
  // slot (none: the stamp alone). With `durable` the bytes reach the disk
  // before this returns. False, errno set, when they cannot be written.
  [[nodiscard]] bool write(const uint8_t* record, size_t len, bool durable);
  // Reads `len` bytes of the record slot from offset `at` of it: the number
  // read (fewer at the file's end), or -1.
  long read_slot(uint8_t* out, size_t len, size_t at) const;
  // Marks the record slot blank again. False, errno set, when it cannot.
  [[nodiscard]] bool clear_slot();
  // Unlinks the lock file while holding it alone: whoever waits for it then
  // finds it unlinked and takes the path's new one (see acquire).
  void unlink_held(const TokenPaths& p);

 private:
  // A lock file others may open is replaced, held, by an owner-only one.
  void make_owner_only(const TokenPaths& p);
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  LockMode mode_ = LockMode::Shared;
  uint64_t stamp_ = 0;
  bool slot_used_ = false;
};

// Where a record's slot starts in the lock file, after the stamp.
inline constexpr size_t kRecordSlotAt = sizeof(uint64_t);

// What a token's store is opened for. A read goes on past a record left
// for the operator; a change is refused while one stays. Only the making
// of a new token's store makes its folders: any other opening of a token
// whose folder is missing is refused, the folder named.
enum class Intent { Read, Change, MakeStore };

// Paths of the token, its store lock held alone and any record a killed
// writer left settled: the opening of every operation on the list. `list`
// is given room by open_list, which also loads it and takes its SHA-256
// (the state a change finds). `clear`: the opening found no record to
// settle, or settled every one; while the lock is still held with its slot
// blank when the operation ends, the folder's reads take its stamp as
// proven clear (FolderReads::note_clear): no one else wrote meanwhile.
struct Opened {
  Opened() = default;
  ~Opened();
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  TokenPaths paths{};
  std::shared_ptr<const HeldFolder> folder;
  StoreLock lock;
  std::unique_ptr<STO_SEOBJ_LIST> list;
  uint8_t list_digest[32] = {};
  bool digest_known = false;
  bool clear = false;
  // What open_list found at the list's name (no link followed): the look
  // of the save that replaces it, when that is a regular file.
  struct stat list_found {};
  [[nodiscard]] const struct stat* list_as_found() const { return S_ISREG(list_found.st_mode) ? &list_found : nullptr; }
};
// STO_ERR_FAILED (named) for a missing folder (but with MakeStore), and for
// a change while a record stays.
[[nodiscard]] uint32_t open_token(const PERSISTENCY_INPUT& in, Opened* o, Intent intent);
// open_token, then the token's list loaded into o->list as it stands, for
// a change (load_list).
[[nodiscard]] uint32_t open_list(const PERSISTENCY_INPUT& in, Opened* o, Intent intent);

// What a list is loaded for: a read, which takes the cached list where the
// file is proven unchanged since it was read (sto_list.cpp), or a change,
// which starts from the file as it stands.
enum class ListFor { Read, Change };

// List access under the lock held alone.
//   load_list: the file as it stands, read but for a read proven as above;
//   it must be whole (check_list) and agree with the folder
//   (check_against_folder), which the cache spares where it holds the very
//   bytes read under the same stamp; a missing list is written empty only
//   when the folder holds no object file. `digest`, when given, receives the
//   list's SHA-256; `found` what stands at the list's name (no link
//   followed), for the save that replaces it under the same hold.
//   save_list: a list saved on its own (no record: one rename): new stamp,
//   file replaced atomically, cache updated.
//   commit_list: the list's file replaced atomically, nothing else (the
//   commit of a recorded change, whose record renewed the stamp).
//   `found`, for both: the regular file that load_list found at the list's
//   name under this hold (Staged::write), or none: looked at anew.
[[nodiscard]] uint32_t load_list(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock, ListFor use,
                                 STO_SEOBJ_LIST* out, uint8_t (*digest)[32] = nullptr, struct stat* found = nullptr);
[[nodiscard]] uint32_t save_list(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock,
                                 const STO_SEOBJ_LIST& list, const struct stat* found = nullptr);
[[nodiscard]] uint32_t commit_list(const TokenPaths& p, const STO_SEOBJ_LIST& list,
                                   const struct stat* found = nullptr);
class Staged;
// The list written beside its file, for `staged` to rename into place (a
// change that must want no descriptor past its commit point): false, named,
// on failure. `found` as for commit_list.
[[nodiscard]] bool stage_list(const TokenPaths& p, const STO_SEOBJ_LIST& list, Staged* staged,
                              const struct stat* found = nullptr);
// The list file as it stands, whole or refused, without the cache or the
// folder (for settling a record, whose change the folder may show half
// done). STO_ERR_NOT_FOUND, unnamed, when there is none.
[[nodiscard]] uint32_t read_list(const TokenPaths& p, STO_SEOBJ_LIST* out);
// The SHA-256 of a list as its file holds it.
[[nodiscard]] bool list_digest(const STO_SEOBJ_LIST& list, uint8_t (&out)[32]);
// Puts a list a change has just committed into the cache, with the stamp
// its record drew and its digest.
void cache_saved(const PERSISTENCY_INPUT& in, const STO_SEOBJ_LIST& list, uint64_t stamp, const uint8_t (&digest)[32]);
// Removes the cached list of the token (if any).
void cache_drop(const PERSISTENCY_INPUT& in);
// Drops the whole list cache (as a fresh process would start).
void cache_clear();
// The used entry that lists object `index`, or null.
[[nodiscard]] STO_SEOBJ* listed_entry(STO_SEOBJ_LIST& list, uint32_t index);
// Whether a list entry is free (names no object).
[[nodiscard]] bool entry_free(const STO_SEOBJ& e);

// ---- The store's files as it opens them (sto_files.cpp) --------------------------
//
// A token's folder may belong to another user while root runs the store
// (an administrator's tool or client in a service account's HSM). The file
// the store locks and writes in place, its lock, is opened without following
// a link or waiting on a FIFO and used only when it is a regular file its
// folder's owner could write himself, or the running user's own with no
// other name: never a write, creation, truncation or change of mode or owner
// of what a link points to. Anything else is refused, the path and what
// stands there named. Whatever the store makes or puts in place belongs to
// the owner of the file it replaces, or where there is none, to the folder's
// owner. Files it only reads may be links (an operator's), but what stands
// behind them must be a regular file.

// Gives the file or folder open at `fd` (`st` as fstat found it) to `owner`
// when another user owns it. Only root may: for anyone else the file stays
// the running user's.
void give_to(int fd, const struct stat& st, const Owner& owner);
// Opens the store lock of the token's folder held in `p`, read and write,
// making it (mode `perm`) when it is missing; `st` receives what fstat
// found. -1 when it cannot be used: with *err set to ENOENT or ENOTDIR (the
// folder is gone: the caller names it), else with the lock named (what
// stands there, or the system's reason).
[[nodiscard]] int open_lock_file(const TokenPaths& p, unsigned perm, struct stat* st, int* err);
// Opens a file the store only reads, `path` in the token's folder held in
// `p`: links followed, never a FIFO waited on or a device opened. The
// descriptor of a regular file, with `st`; else -1, errno set, and `st`
// describing what stands there when it is no regular file (its st_mode then
// not 0). With `at_name`, what stands at the name itself (no link followed)
// as the look before the open found it, there too.
[[nodiscard]] int open_regular(const TokenPaths& p, const char* path, struct stat* st,
                               struct stat* at_name = nullptr);
// Names what stands at `path` in the token's folder in place of a regular
// file (`st` as stat or lstat found it): "<path> is not a regular file: a
// FIFO stands there". STO_ERR_FAILED.
[[nodiscard]] uint32_t refuse_not_regular(const TokenPaths& p, const char* path, const struct stat& st);

// The system calls that open the store's files, put them in place, remove
// them and make that durable: openat(2), renameat(2) and unlinkat(2) in the
// token's folder held in `p`, and a folder's fsync(2) (sto_syscalls.cpp).
// The test build's seams (swhsm/testing.h) may replace each, given the
// paths, to see their order or fail one; the product has no such seam. Each
// open goes through oxlu::open_with_room: out of descriptors, it lets go of
// what the process keeps and tries once more.
[[nodiscard]] int sys_open_at(int dir, const char* name, int flags, unsigned mode = 0);
[[nodiscard]] int sys_rename(const TokenPaths& p, const char* from, const char* to);
[[nodiscard]] int sys_unlink(const TokenPaths& p, const char* path);
[[nodiscard]] int sys_sync_folder(int fd, const char* dir);

// ---- Files written under the store lock (sto_write.cpp) -------------------------
//
// The lock held alone keeps every other writer of the token's files out, so
// the store's files need no lock of their own.

// Removes `path`, a file this process made in the token's folder held in
// `p` (`made`: the fstat of the descriptor it was made and written through),
// as a change that fails or is taken back does: only while the name still
// names that very file (oxlu::still_names), so that one put in its place
// meanwhile (an operator's) stays, named. Called while that descriptor is
// still open wherever there is one. True also when the file is gone or left
// so; false, errno set, when it cannot be looked at or removed.
[[nodiscard]] bool remove_made(const TokenPaths& p, const char* path, const struct stat& made);

// A file replaced whole: written to a temporary file beside it and synced;
// commit() renames it into place. A staged file not committed is removed
// (remove_made).
class Staged {
 public:
  Staged() = default;
  ~Staged();
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  // `path` in the token's folder held in `p`, which must stay held until
  // the staged file is committed or gone. Owner and permissions: those of
  // the file replaced, never more open than `perm`; for a new file the
  // folder's owner and `perm` less the umask. False, named, on failure, and
  // when what stands at `path` is not a regular file (it is left as it is).
  // `found`: the regular file at `path` as a look (no link followed) found
  // it under this hold of the lock, which then serves as the look.
  [[nodiscard]] bool write(const TokenPaths& p, const char* path, const void* data, size_t len, unsigned perm,
                           const struct stat* found = nullptr);
  // False, named, on failure (the temporary file then goes).
  [[nodiscard]] bool commit();

 private:
  const TokenPaths* paths_ = nullptr;
  char path_[STO_PATH_LEN] = {};
  char tmp_[STO_PATH_LEN + 32] = {};
  int fd_ = -1;  // the temporary file, open until committed or gone: only it goes uncommitted
  bool staged_ = false;
};
// A new file at `path` in the token's folder held in `p`, which must not
// exist (anything there is left as it is): created, given to the folder's
// owner, written and synced. False, named, on failure; a file it created
// and could not fill goes (remove_made).
// With `keep`, the file is opened for reading too and left open there,
// with its fstat, for the caller to keep (with no descriptor to be had,
// its fstat alone: what was written, told by its identity).
[[nodiscard]] bool write_new_file(const TokenPaths& p, const char* path, const void* data, size_t len,
                                  unsigned perm, OpenedFile* keep = nullptr);
// Makes the renames and removals in the token's folder held in `p`
// durable. Where the file system cannot sync a folder that is no failure
// (the files themselves are synced already); any other failure, an I/O
// error above all, is: false, named.
[[nodiscard]] bool sync_dir(const TokenPaths& p);
// The same in two steps, for a change that must not want a descriptor past
// its commit point: the folder opened before it (false, named, when no
// descriptor can be had: nothing is changed yet), synced after it as often
// as the change needs (a failure named as sync_dir names it).
class FolderSync {
 public:
  FolderSync() = default;
  ~FolderSync();
  FolderSync(const FolderSync&) = delete;
  FolderSync& operator=(const FolderSync&) = delete;
  [[nodiscard]] bool open(const TokenPaths& p);
  [[nodiscard]] bool sync();

 private:
  const char* dir_ = nullptr;
  int fd_ = -1;  // -1 once opened: a folder its user may not read (no sync)
};

// ---- The record of a change under way (sto_recovery.cpp) -----------------------
//
// Every change of a token's objects that touches more than one file is
// first written, whole and sealed, to the record slot of the token's lock:
// the token it is for, the SHA-256 of the list it found and of the list it
// writes, and what it creates (index, list entry, bytes), updates (index,
// new entry, new bytes) or deletes (index, old entry). Saving the list is
// the commit point. Whoever next holds the token's store lock alone settles
// a record a killed writer left: forward when the list is the one the change
// wrote, back when it is the one it found; in any other state it is named
// and left, and no object of the token changes until an operator clears it.

enum class Change : uint32_t { Create = 1, Update = 2, Delete = 3 };

// One object a change names: its index, its list entry (as the change leaves
// it for a create or update, as it was for a delete) and, for the objects a
// change writes, the bytes written.
struct RecordItem {
  uint32_t index;
  STO_SEOBJ entry;
  const uint8_t* bytes;
  uint32_t len;
};

// A change as its record names it, written and cleared under the lock.
struct ChangeRecord {
  Change kind;
  const RecordItem* items;
  uint32_t count;
  uint8_t list_before[32];
  uint8_t list_after[32];
};
// Writes the record (with a new stamp) into the lock's record slot; with
// `durable`, synced before this returns (a change whose finishing needs the
// record's bytes: an update).
[[nodiscard]] uint32_t write_record(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock,
                                    const ChangeRecord& r, bool durable);
// Clears the record once its change is complete (a record left is settled
// again, to the same end).
void drop_record(StoreLock& lock);
// The same for a change that answers whether its record went: false, the
// failure named, when it stays.
[[nodiscard]] bool drop_record(const TokenPaths& p, StoreLock& lock);
// What settling found.
enum class Settled { Clear, LeftForOperator };
// Settles a record (lock held alone): the one in the lock's record slot, and
// one an earlier version left in update.pending. STO_OK with Clear when none
// is left; STO_OK with LeftForOperator when a record that does not verify
// or does not match the list stays (named) — changes must then be refused;
// any other code when settling failed (the record stays for a later try).
[[nodiscard]] uint32_t settle_record(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock, Settled* out);
// Whether update.pending lies in the token directory (one system call).
[[nodiscard]] bool legacy_record_exists(const TokenPaths& p);
// Saves `list`, which no longer names the objects `items` name, as one
// recorded deletion: the record, the list (the commit), the object files,
// the record cleared. A failure before the commit changes nothing and is
// returned; after it the deletion stands (STO_OK), and a file that cannot
// be removed yet, or a folder that cannot be synced after the removals,
// leaves the record for the token's next opening to finish
// (STO_ERR_CHANGE_UNFINISHED, named). A folder that cannot be synced right
// after the commit has `found` (the list as the deletion found it) put back,
// and the deletion fails (named); with no `found`, or where it cannot be put
// back, the deletion stands (STO_ERR_CHANGE_UNFINISHED).
[[nodiscard]] uint32_t commit_delete(const PERSISTENCY_INPUT& in, Opened& o, const STO_SEOBJ_LIST& list,
                                     const RecordItem* items, uint32_t count, const STO_SEOBJ_LIST* found);

// Index allocation past the object files present: moves the list's sequence
// above every object file in the token directory when the next index's file
// exists (a list put back from a backup has files above its sequence): no
// object file is ever written over. One existence check in the usual case.
[[nodiscard]] uint32_t skip_existing_objects(const TokenPaths& p, STO_SEOBJ_LIST* list);

}  // namespace sto
