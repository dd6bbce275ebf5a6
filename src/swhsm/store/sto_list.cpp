// Object store: the object list (objlist.cfg), its cache and index
// allocation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "digest.h"
#include "oxlu/file.h"
#include "oxlu/process.h"
#include "quarzel/secure.h"
#include "sto_rules.h"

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

// Same key, else the first empty slot, else slot 0.
void cache_put(const PERSISTENCY_INPUT& in, const STO_SEOBJ_LIST& list, uint64_t stamp, uint64_t file_id,
               const uint8_t (&digest)[32]) {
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
  slot->file_id = file_id;
  std::memcpy(slot->digest, digest, sizeof slot->digest);
}

// The list file as it stands (0 when it cannot be seen).
uint64_t file_identity(const TokenPaths& p) {
  struct stat st {};
  if (::fstatat(p.fd, kListFile, &st, 0) != 0) return 0;
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the fields
  for (uint64_t v : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
                     static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ctim.tv_nsec)}) {
    h = (h ^ v) * 1099511628211ull;
  }
  return h == 0 ? 1 : h;
}

// Object lists hold no key, but the label and ID of every object, private
// keys' included: owner only, as the object files are (a list an earlier
// version made open to all is narrowed at its next rewrite).
constexpr unsigned kListPerm = OXLU_PERM_SECRET;

// The cached list when both its stamp and its file identity are current.
bool cache_get(const PERSISTENCY_INPUT& in, uint64_t stamp, uint64_t file_id, STO_SEOBJ_LIST* out,
               uint8_t (*digest)[32]) {
  if (stamp == 0 || file_id == 0) return false;
  std::lock_guard<std::mutex> guard(g_cache_mutex);
  const STO_SEOBJ_LIST_CACHE* c = cache_find(in);
  if (c == nullptr || c->stamp != stamp || c->file_id != file_id) return false;
  *out = c->object_list_cache;
  if (digest != nullptr) std::memcpy(*digest, c->digest, sizeof *digest);
  return true;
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
  struct stat st {};
  const int fd = open_regular(p, p.list, &st);
  if (fd < 0) {
    if (st.st_mode != 0) return refuse_not_regular(p, p.list, st);
    if (errno == ENOENT) return STO_ERR_NOT_FOUND;
    oxlu_note_file_error("read", p.list, errno);
    return STO_ERR_FAILED;
  }
  size_t len = 0;
  bool ok = true;
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  while (ok && len < sizeof *out) {
    const ssize_t n = ::pread(fd, bytes + len, sizeof *out - len, static_cast<off_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  if (!ok) {
    oxlu_note_file_error("read", p.list, errno);
    ::close(fd);
    return STO_ERR_FAILED;
  }
  ::close(fd);
  // A file larger than a list is told by its size.
  if (len == sizeof *out && static_cast<uint64_t>(st.st_size) > len) len = static_cast<size_t>(st.st_size);
  return check_list(p.list, *out, len);
}

bool list_digest(const STO_SEOBJ_LIST& list, uint8_t (&out)[32]) {
  return swhsm::sha256(reinterpret_cast<const uint8_t*>(&list), sizeof list, out);
}

bool stage_list(const TokenPaths& p, const STO_SEOBJ_LIST& list, Staged* staged) {
  return staged->write(p, p.list, &list, sizeof list, kListPerm);
}

uint32_t commit_list(const TokenPaths& p, const STO_SEOBJ_LIST& list) {
  Staged staged;
  return stage_list(p, list, &staged) && staged.commit() ? STO_OK : STO_ERR_FAILED;
}

void cache_saved(const PERSISTENCY_INPUT& in, const TokenPaths& p, const STO_SEOBJ_LIST& list, uint64_t stamp,
                 const uint8_t (&digest)[32]) {
  cache_put(in, list, stamp, file_identity(p), digest);
}

uint32_t load_list(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock, STO_SEOBJ_LIST* out,
                   uint8_t (*digest)[32]) {
  const uint64_t stamp = lock.stamp();
  const uint64_t file_id = file_identity(p);
  if (cache_get(in, stamp, file_id, out, digest)) return STO_OK;
  auto list = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
  if (!list) return STO_ERR_HOST_MEMORY;
  uint32_t rv = read_list(p, list.get());
  if (rv == STO_ERR_NOT_FOUND) {
    // Made afresh only for a folder that holds no object: a list moved away
    // beside its objects would otherwise come back blank and disown them.
    if ((rv = check_missing_list(p)) != STO_OK) return rv;
    std::memset(list.get(), 0, sizeof *list);
    if ((rv = save_list(in, p, lock, *list)) != STO_OK) return rv;
    *out = *list;
    if (digest != nullptr && !list_digest(*list, *digest)) return STO_ERR_FAILED;
    return STO_OK;
  }
  if (rv != STO_OK) return rv;
  if ((rv = check_against_folder(p, *list)) != STO_OK) return rv;
  uint8_t d[32];
  if (!list_digest(*list, d)) return STO_ERR_FAILED;
  cache_put(in, *list, stamp, file_id, d);
  *out = *list;
  if (digest != nullptr) std::memcpy(*digest, d, sizeof d);
  return STO_OK;
}

uint32_t save_list(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock, const STO_SEOBJ_LIST& list) {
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
  if (const uint32_t rv = commit_list(p, list); rv != STO_OK) {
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
  cache_saved(in, p, list, lock.stamp(), d);
  return STO_OK;
}

}  // namespace sto

// In a child the cache's lock is a new one: a thread of the parent may have
// held it.
extern "C" void Sto_ForgetParentState(void) {
  oxlu::renew(sto::g_cache_mutex);
  std::memset(sto::g_objectlist_cache, 0, sizeof sto::g_objectlist_cache);
  sto::forget_parents_held_folders();
}
