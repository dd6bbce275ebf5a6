// Object store: the object list (objlist.cfg), its cache and index
// allocation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "digest.h"
#include "oxlu/file.h"
#include "oxlu/process.h"
#include "quarzel/secure.h"
#include "seams.h"
#include "sto_rules.h"

#if ZEB_TEST_SEAMS
namespace sto::seams {
std::atomic<ListSawFn> list_saw_fn{nullptr};
std::atomic<ListClockFn> list_clock_fn{nullptr};
}  // namespace sto::seams
#endif

namespace sto {
namespace {

STO_SEOBJ_LIST_CACHE g_objectlist_cache[STO_CACHE_SLOTS];
// The file lock orders processes and threads on one token; this guards the
// cache itself, which threads working on different tokens share.
std::mutex g_cache_mutex;

bool slot_empty(const STO_SEOBJ_LIST_CACHE& c) { return c.hsm_sn[0] == 0 && c.tkn_id[0] == 0; }

bool slot_matches(const STO_SEOBJ_LIST_CACHE& c, const PERSISTENCY_INPUT& in) {
  return std::memcmp(c.hsm_sn, in.HsmSn, 16) == 0 && std::memcmp(c.tkn_id, in.TknId, 16) == 0;
}

STO_SEOBJ_LIST_CACHE* cache_find(const PERSISTENCY_INPUT& in) {
  for (auto& c : g_objectlist_cache) {
    if (!slot_empty(c) && slot_matches(c, in)) return &c;
  }
  return nullptr;
}

// A read of the list takes the cached one without reading the file only on
// a proof that the file is still the one read then, resting on nothing an
// operator's copy keeps: a copy written over it in place (`cp`, `dd
// conv=notrunc`) keeps its inode and size, and `cp -p` gives it the copy's
// modification time. Its change time the system alone sets, to the time of
// each change: a file found with the change time, inode and size it had
// when it was read is unchanged, but only where that time tells two changes
// apart. So the look made before the read proves the file only where the
// file system keeps change times finer than a second (one that keeps whole
// seconds shows no nanoseconds), and only when it came well after the change
// it shows: the system stamps changes by a clock that moves in ticks, and a
// change in the tick of the last one keeps its time. Anything else, and
// every change, reads the list as it stands; its bytes alone then tell
// whether the checks of the cached one hold for it.
constexpr int64_t kSettledNs = 100'000'000;  // many ticks of the system's clock

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

#if ZEB_TEST_SEAMS
// A test may stand in for what a look at the list found, and for the clock.
void seam_saw(struct stat* st) {
  if (const seams::ListSawFn f = seams::list_saw_fn.load(std::memory_order_relaxed)) f(st);
}
void seam_clock(timespec* now) {
  if (const seams::ListClockFn f = seams::list_clock_fn.load(std::memory_order_relaxed)) f(now);
}
#endif

bool proves(const struct stat& seen, const timespec& before) {
  return seen.st_ctim.tv_nsec != 0 && ns_of(before) - ns_of(seen.st_ctim) > kSettledNs;
}

bool same_file(const STO_SEOBJ_LIST_CACHE& c, const struct stat& st) {
  return c.file_proof != 0 && c.file_dev == static_cast<uint64_t>(st.st_dev) &&
         c.file_ino == static_cast<uint64_t>(st.st_ino) && c.file_size == static_cast<int64_t>(st.st_size) &&
         c.file_ctime_sec == static_cast<int64_t>(st.st_ctim.tv_sec) &&
         c.file_ctime_nsec == static_cast<int64_t>(st.st_ctim.tv_nsec);
}

// The file as `seen` by a look made at `before` or later, kept with the
// slot's list where it proves it.
void note_file(STO_SEOBJ_LIST_CACHE& c, const struct stat* seen, const timespec& before) {
  c.file_proof = seen != nullptr && proves(*seen, before) ? 1 : 0;
  if (c.file_proof == 0) return;
  c.file_dev = static_cast<uint64_t>(seen->st_dev);
  c.file_ino = static_cast<uint64_t>(seen->st_ino);
  c.file_size = static_cast<int64_t>(seen->st_size);
  c.file_ctime_sec = static_cast<int64_t>(seen->st_ctim.tv_sec);
  c.file_ctime_nsec = static_cast<int64_t>(seen->st_ctim.tv_nsec);
}

// Same key, else the first empty slot, else slot 0. `seen`: the file the
// list was read from, looked at no earlier than `before` (none for a list
// saved: its file is new).
void cache_put(const PERSISTENCY_INPUT& in, const STO_SEOBJ_LIST& list, uint64_t stamp, const uint8_t (&digest)[32],
               const struct stat* seen = nullptr, const timespec& before = {}) {
  std::lock_guard<std::mutex> guard(g_cache_mutex);
  STO_SEOBJ_LIST_CACHE* slot = cache_find(in);
  if (slot == nullptr) {
    for (auto& c : g_objectlist_cache) {
      if (slot_empty(c)) {
        slot = &c;
        break;
      }
    }
  }
  if (slot == nullptr) slot = &g_objectlist_cache[0];
  std::memcpy(slot->hsm_sn, in.HsmSn, 16);
  std::memcpy(slot->tkn_id, in.TknId, 16);
  slot->object_list_cache = list;
  slot->stamp = stamp;
  std::memcpy(slot->digest, digest, sizeof slot->digest);
  note_file(*slot, seen, before);
}

// The cached list into *out (and its digest), when it was read under
// `stamp` from the very file `now` shows, as proven above.
bool cache_proven(const PERSISTENCY_INPUT& in, uint64_t stamp, const struct stat& now, STO_SEOBJ_LIST* out,
                  uint8_t (*digest)[32]) {
  if (stamp == 0) return false;
  std::lock_guard<std::mutex> guard(g_cache_mutex);
  const STO_SEOBJ_LIST_CACHE* c = cache_find(in);
  if (c == nullptr || c->stamp != stamp || !same_file(*c, now)) return false;
  *out = c->object_list_cache;
  if (digest != nullptr) std::memcpy(*digest, c->digest, sizeof *digest);
  return true;
}

// The digest of `read`, the list as its file holds it now, when the cache
// holds these very bytes under `stamp` (checked against the folder then);
// the file they were read from is noted for the next reads.
bool cache_same(const PERSISTENCY_INPUT& in, uint64_t stamp, const STO_SEOBJ_LIST& read, const struct stat& seen,
                const timespec& before, uint8_t (&digest)[32]) {
  if (stamp == 0) return false;
  std::lock_guard<std::mutex> guard(g_cache_mutex);
  STO_SEOBJ_LIST_CACHE* c = cache_find(in);
  if (c == nullptr || c->stamp != stamp || std::memcmp(&c->object_list_cache, &read, sizeof read) != 0) return false;
  std::memcpy(digest, c->digest, sizeof digest);
  note_file(*c, &seen, before);
  return true;
}

// Object lists hold no key, but the label and ID of every object, private
// keys' included: owner only, as the object files are (a list an earlier
// version made open to all is narrowed at its next rewrite).
constexpr unsigned kListPerm = OXLU_PERM_SECRET;

// The list file as it stands, read through one descriptor into *out: its
// length in *len (a file larger than a list told by its size).
// STO_ERR_NOT_FOUND, unnamed, when there is none. `st`: the file read, as
// fstat found it before the read. With `found`, what stands at the list's
// name itself (no link followed), as looked at before the open.
uint32_t read_list_file(const TokenPaths& p, STO_SEOBJ_LIST* out, size_t* len, struct stat* st, struct stat* found) {
  const int fd = open_regular(p, p.list, st, found);
  if (fd < 0) {
    if (st->st_mode != 0) return refuse_not_regular(p, p.list, *st);
    if (errno == ENOENT) return STO_ERR_NOT_FOUND;
    oxlu_note_file_error("read", p.list, errno);
    return STO_ERR_FAILED;
  }
  size_t got = 0;
  bool ok = true;
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  while (ok && got < sizeof *out) {
    const ssize_t n = ::pread(fd, bytes + got, sizeof *out - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (!ok) {
    oxlu_note_file_error("read", p.list, errno);
    ::close(fd);
    return STO_ERR_FAILED;
  }
  ::close(fd);
  if (got == sizeof *out && static_cast<uint64_t>(st->st_size) > got) got = static_cast<size_t>(st->st_size);
  *len = got;
  return STO_OK;
}

}  // namespace

void cache_clear() {
  {
    std::lock_guard<std::mutex> guard(g_cache_mutex);
    std::memset(g_objectlist_cache, 0, sizeof g_objectlist_cache);
  }
  forget_held_folders();
}

void cache_drop(const PERSISTENCY_INPUT& in) {
  std::lock_guard<std::mutex> guard(g_cache_mutex);
  STO_SEOBJ_LIST_CACHE* c = cache_find(in);
  if (c != nullptr) std::memset(c, 0, sizeof *c);
}

uint32_t allocate_index(STO_SEOBJ_LIST* list, const STO_SEOBJ& meta, uint32_t* index) {
  if (list->ObjNum >= STO_MAX_OBJECTS) return STO_ERR_FULL;
  if (list->ObjSeq >= STO_LAST_INDEX) return STO_ERR_SEQUENCE;
  STO_SEOBJ* slot = nullptr;
  for (auto& e : list->seobj_array) {
    if (entry_free(e)) {
      slot = &e;
      break;
    }
  }
  // A count that claims room where no entry is free belongs to a damaged
  // list: storing an object without an entry would lose it.
  if (slot == nullptr) return STO_ERR_FULL;
  const uint32_t idx = list->ObjSeq + 1;
  list->ObjNum += 1;
  list->ObjSeq = idx;
  std::memcpy(slot->TknId, meta.TknId, sizeof slot->TknId);
  std::memcpy(slot->ObjId, meta.ObjId, sizeof slot->ObjId);
  std::memcpy(slot->ObjLabel, meta.ObjLabel, sizeof slot->ObjLabel);
  slot->ObjType = meta.ObjType;
  slot->ObjKeyAlgo = meta.ObjKeyAlgo;
  slot->u32DataLen = meta.u32DataLen;
  slot->ObjIndex = idx;
  *index = idx;
  return STO_OK;
}

bool entry_free(const STO_SEOBJ& e) { return e.ObjIndex == 0 && e.ObjId[0] == 0; }

STO_SEOBJ* listed_entry(STO_SEOBJ_LIST& list, uint32_t index) {
  for (auto& e : list.seobj_array) {
    if (e.ObjIndex == index && !entry_free(e)) return &e;
  }
  return nullptr;
}

uint32_t read_list(const TokenPaths& p, STO_SEOBJ_LIST* out) {
  // Read under the store lock, which every writer of the list holds alone.
  size_t len = 0;
  struct stat st {};
  const uint32_t rv = read_list_file(p, out, &len, &st, nullptr);
  return rv == STO_OK ? check_list(p.list, *out, len) : rv;
}

bool list_digest(const STO_SEOBJ_LIST& list, uint8_t (&out)[32]) {
  return swhsm::sha256(reinterpret_cast<const uint8_t*>(&list), sizeof list, out);
}

bool stage_list(const TokenPaths& p, const STO_SEOBJ_LIST& list, Staged* staged, const struct stat* found) {
  return staged->write(p, p.list, &list, sizeof list, kListPerm, found);
}

uint32_t commit_list(const TokenPaths& p, const STO_SEOBJ_LIST& list, const struct stat* found) {
  Staged staged;
  return stage_list(p, list, &staged, found) && staged.commit() ? STO_OK : STO_ERR_FAILED;
}

void cache_saved(const PERSISTENCY_INPUT& in, const STO_SEOBJ_LIST& list, uint64_t stamp, const uint8_t (&digest)[32]) {
  cache_put(in, list, stamp, digest);
}

uint32_t load_list(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock, ListFor use, STO_SEOBJ_LIST* out,
                   uint8_t (*digest)[32], struct stat* found) {
  const uint64_t stamp = lock.stamp();
  if (use == ListFor::Read) {
    struct stat now {};
    if (::fstatat(p.fd, kListFile, &now, 0) == 0) {
#if ZEB_TEST_SEAMS
      seam_saw(&now);
#endif
      if (cache_proven(in, stamp, now, out, digest)) return STO_OK;
    }
  }
  // A read's list is given only once read whole and checked (one refused
  // leaves the caller's as it was); a change reads into its own.
  std::unique_ptr<STO_SEOBJ_LIST> read;
  STO_SEOBJ_LIST* list = out;
  if (use == ListFor::Read) {
    if (!(read = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>())) return STO_ERR_HOST_MEMORY;
    list = read.get();
  }
  timespec before {};
  (void)::clock_gettime(CLOCK_REALTIME, &before);
#if ZEB_TEST_SEAMS
  seam_clock(&before);
#endif
  size_t len = 0;
  struct stat seen {};
  uint32_t rv = read_list_file(p, list, &len, &seen, found);
#if ZEB_TEST_SEAMS
  if (rv == STO_OK) seam_saw(&seen);
#endif
  if (rv == STO_ERR_NOT_FOUND) {
    // Made afresh only for a folder that holds no object: a list moved away
    // beside its objects would otherwise come back blank and disown them.
    if ((rv = check_missing_list(p)) != STO_OK) return rv;
    std::memset(list, 0, sizeof *list);
    if ((rv = save_list(in, p, lock, *list)) != STO_OK) return rv;
    if (list != out) *out = *list;
    if (digest != nullptr && !list_digest(*list, *digest)) return STO_ERR_FAILED;
    return STO_OK;
  }
  if (rv != STO_OK) return rv;
  uint8_t d[32];
  if (len != sizeof *list || !cache_same(in, stamp, *list, seen, before, d)) {
    if ((rv = check_list(p.list, *list, len)) != STO_OK) return rv;
    if ((rv = check_against_folder(p, *list)) != STO_OK) return rv;
    if (!list_digest(*list, d)) return STO_ERR_FAILED;
    cache_put(in, *list, stamp, d, &seen, before);
  }
  if (list != out) *out = *list;
  if (digest != nullptr) std::memcpy(*digest, d, sizeof d);
  return STO_OK;
}

uint32_t save_list(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock, const STO_SEOBJ_LIST& list,
                   const struct stat* found) {
  // The folder to sync opened before anything changes: past the rename no
  // descriptor is wanted.
  FolderSync folder;
  if (!folder.open(p)) return STO_ERR_FAILED;
  // The stamp changes before the file does (StoreLock::write).
  if (!lock.write(nullptr, 0, false)) {
    oxlu_note_file_error("write", p.lock, errno);
    cache_drop(in);
    return STO_ERR_FAILED;
  }
  if (const uint32_t rv = commit_list(p, list, found); rv != STO_OK) {
    cache_drop(in);  // the file may or may not hold the new list now
    return rv;
  }
  // Renamed into place, the list found is gone: the save stands, synced or
  // not (a folder that cannot be synced is named all the same).
  if (!folder.sync()) {
    cache_drop(in);
    return STO_OK;
  }
  uint8_t d[32];
  if (!list_digest(list, d)) {
    cache_drop(in);
    return STO_OK;
  }
  cache_put(in, list, lock.stamp(), d);
  return STO_OK;
}

}  // namespace sto

// In a child the cache's lock is a new one: a thread of the parent may have
// held it. A slot is emptied by its key alone (a list half written into it
// is never read: a slot is filled whole before it is found), and only where
// it holds one: a page written for nothing would be a page copied.
extern "C" void Sto_ForgetParentState(void) {
  oxlu::renew(sto::g_cache_mutex);
  for (STO_SEOBJ_LIST_CACHE& c : sto::g_objectlist_cache) {
    if (sto::slot_empty(c)) continue;
    std::memset(c.hsm_sn, 0, sizeof c.hsm_sn);
    std::memset(c.tkn_id, 0, sizeof c.tkn_id);
  }
  sto::forget_parents_held_folders();
}
