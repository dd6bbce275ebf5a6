// Object store: the operations on a token's objects (the slots of
// swstore_functions that read and change single objects and the list).
//
// Each change follows one order (sto_recovery.cpp): its record, the object
// files it writes, the list (the commit point), the files it removes, and
// last the record's removal. The steps between them are named for the
// tests' kills: "create recorded", "first object written", "object written",
// "update recorded", "delete recorded", "object list saved", "object
// removed".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "oxlu/file.h"
#include "quarzel/secure.h"
#include "digest.h"
#include "steps.h"
#include "sto_rules.h"

namespace sto {

uint32_t open_token(const PERSISTENCY_INPUT& in, Opened* o, Intent intent) {
  uint32_t rv = token_paths(in, &o->paths);
  if (rv != STO_OK) return rv;
  if ((rv = make_dirs(o->paths)) != STO_OK) return rv;
  if ((rv = o->lock.acquire(o->paths.lock, LockMode::Alone)) != STO_OK) return rv;
  Settled settled = Settled::Clear;
  if ((rv = settle_record(o->paths, &settled)) != STO_OK) return rv;
  // The record that stays was named as it was found.
  return settled == Settled::LeftForOperator && intent == Intent::Change ? STO_ERR_FAILED : STO_OK;
}

uint32_t commit_delete(const PERSISTENCY_INPUT& in, Opened& o, const STO_SEOBJ_LIST& list, const RecordItem* items,
                       uint32_t count, uint32_t removal_failed) {
  uint32_t rv = STO_OK;
  if (count != 0) {
    if ((rv = write_record(o.paths, Change::Delete, items, count, nullptr, 0)) != STO_OK) return rv;
    swhsm::step("delete recorded");
  }
  if ((rv = save_list(in, o.paths, o.lock, list)) != STO_OK) return settle_after_failure(o.paths, rv);
  swhsm::step("object list saved");
  if (count == 0) return STO_OK;
  for (uint32_t i = 0; i < count; ++i) {
    // A file that cannot be removed yet stays named by the record.
    if (remove_object(o.paths, items[i].index, nullptr) != STO_OK) return removal_failed;
  }
  swhsm::step("object removed");
  drop_record(o.paths);
  return STO_OK;
}

}  // namespace sto

using namespace sto;

namespace {

// Object files hold keys (wrapped under the token key): owner only.
constexpr unsigned kObjectPerm = OXLU_PERM_SECRET;

// The opening of a read of one object: the lock shared with other readers,
// or, when a killed writer's record waits to be settled, held alone to
// settle it first.
uint32_t open_token_to_read(const PERSISTENCY_INPUT& in, Opened* o) {
  uint32_t rv = token_paths(in, &o->paths);
  if (rv != STO_OK) return rv;
  if ((rv = o->lock.acquire(o->paths.lock, LockMode::Shared)) != STO_OK) return rv;
  if (!record_exists(o->paths)) return STO_OK;
  o->lock.release();
  return open_token(in, o, Intent::Read);
}

// Reads a whole object file through `fd` into `out` (capacity *len): its
// length to *len, or the size needed with STO_ERR_TOO_SMALL.
uint32_t read_object(int fd, uint8_t* out, uint32_t* len) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return STO_ERR_NOT_FOUND;
  if (st.st_size > static_cast<off_t>(STO_MAX_OBJECT_LEN)) return STO_ERR_NOT_FOUND;
  const auto size = static_cast<uint32_t>(st.st_size);
  if (size > *len) {
    *len = size;
    return STO_ERR_TOO_SMALL;
  }
  uint32_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return STO_ERR_NOT_FOUND;
    got += static_cast<uint32_t>(n);
  }
  *len = size;
  return STO_OK;
}

void copy_entry_fields(STO_SEOBJ& e, const STO_SEOBJ& m) {
  std::memcpy(e.TknId, m.TknId, sizeof e.TknId);
  std::memcpy(e.ObjId, m.ObjId, sizeof e.ObjId);
  std::memcpy(e.ObjLabel, m.ObjLabel, sizeof e.ObjLabel);
  e.ObjType = m.ObjType;
  e.ObjKeyAlgo = m.ObjKeyAlgo;
  e.u32DataLen = m.u32DataLen;
}

// One object to add to a token's list: its bytes and its list entry.
struct NewObject {
  const uint8_t* data;
  uint32_t len;
  const STO_SEOBJ* entry;
};

// Adds objects to the token's list as one change: load, allocate and save
// under one hold of the lock, so no other process takes the same index or
// writes the list in between. The files are written above the list's
// sequence and the files already there, and named by the record before
// they are written: a kill before the list is saved leaves files that the
// next opening removes as the record says.
uint32_t create_listed(PERSISTENCY_INPUT_PTR in, const NewObject* objects, uint32_t n, uint32_t* indices) {
  for (uint32_t i = 0; i < n; ++i) {
    if (objects[i].len > STO_MAX_OBJECT_LEN) return STO_ERR_FAILED;
  }
  Opened o;
  uint32_t rv = open_token(*in, &o, Intent::Change);
  if (rv != STO_OK) return rv;
  auto list = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
  if (!list) return STO_ERR_HOST_MEMORY;
  if ((rv = load_list(*in, o.paths, o.lock, list.get())) != STO_OK) return rv;
  if ((rv = skip_existing_objects(o.paths, list.get())) != STO_OK) return rv;
  RecordItem items[2] = {};
  for (uint32_t i = 0; i < n; ++i) {
    if ((rv = allocate_index(list.get(), *objects[i].entry, &indices[i])) != STO_OK) return rv;
    items[i].index = indices[i];
    items[i].entry = *listed_entry(*list, indices[i]);
    if (!swhsm::sha256(objects[i].data, objects[i].len, items[i].digest)) return STO_ERR_FAILED;
  }
  if ((rv = write_record(o.paths, Change::Create, items, n, nullptr, 0)) != STO_OK) return rv;
  swhsm::step("create recorded");
  for (uint32_t i = 0; i < n; ++i) {
    char path[STO_PATH_LEN];
    if ((rv = object_path(o.paths, indices[i], path)) != STO_OK) return settle_after_failure(o.paths, rv);
    if (oxlu_write_file_atomic(path, objects[i].data, objects[i].len, kObjectPerm) != OXLU_OK) {
      return settle_after_failure(o.paths, STO_ERR_FAILED);
    }
    swhsm::step(i + 1 < n ? "first object written" : "object written");
  }
  if ((rv = save_list(*in, o.paths, o.lock, *list)) != STO_OK) return settle_after_failure(o.paths, rv);
  swhsm::step("object list saved");
  drop_record(o.paths);
  return STO_OK;
}

}  // namespace

extern "C" {

uint32_t Sto_GetStorageInfo(PERSISTENCY_INPUT_PTR, uint8_t*, STO_LAYOUT*, STO_LAYOUT*) { return STO_OK; }

uint32_t Sto_SetLayout(PERSISTENCY_INPUT_PTR, STO_LAYOUT*, STO_LAYOUT*) { return STO_OK; }

uint32_t Sto_CreateObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t* pu32ObjectIndex, uint8_t* pObject,
                          uint32_t u32ObjectLen, STO_SEOBJ* pSto_objmeta) {
  if (pStoInput == nullptr || pu32ObjectIndex == nullptr || pSto_objmeta == nullptr ||
      (pObject == nullptr && u32ObjectLen != 0)) {
    return STO_ERR_NULL;
  }
  const NewObject object{pObject, u32ObjectLen, pSto_objmeta};
  uint32_t index = 0;
  const uint32_t rv = create_listed(pStoInput, &object, 1, &index);
  if (rv == STO_OK) *pu32ObjectIndex = index;
  return rv;
}

uint32_t Sto_CreateObjectPair(PERSISTENCY_INPUT_PTR pStoInput, uint8_t* pFirst, uint32_t u32FirstLen,
                              STO_SEOBJ* pFirstEntry, uint8_t* pSecond, uint32_t u32SecondLen, STO_SEOBJ* pSecondEntry,
                              uint32_t* pu32FirstIndex, uint32_t* pu32SecondIndex) {
  if (pStoInput == nullptr || pFirstEntry == nullptr || pSecondEntry == nullptr || pu32FirstIndex == nullptr ||
      pu32SecondIndex == nullptr || (pFirst == nullptr && u32FirstLen != 0) ||
      (pSecond == nullptr && u32SecondLen != 0)) {
    return STO_ERR_NULL;
  }
  const NewObject objects[2] = {{pFirst, u32FirstLen, pFirstEntry}, {pSecond, u32SecondLen, pSecondEntry}};
  uint32_t index[2] = {};
  const uint32_t rv = create_listed(pStoInput, objects, 2, index);
  if (rv == STO_OK) {
    *pu32FirstIndex = index[0];
    *pu32SecondIndex = index[1];
  }
  return rv;
}

uint32_t Sto_UpdateObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex, uint8_t* pObject,
                          uint32_t u32ObjectLen, STO_SEOBJ* pSto_objmeta) {
  if (pStoInput == nullptr || pSto_objmeta == nullptr || (pObject == nullptr && u32ObjectLen != 0)) {
    return STO_ERR_NULL;
  }
  if (u32ObjectLen > STO_MAX_OBJECT_LEN) return STO_ERR_FAILED;
  Opened o;
  uint32_t rv = open_token(*pStoInput, &o, Intent::Change);
  if (rv != STO_OK) return rv;
  auto list = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
  if (!list) return STO_ERR_HOST_MEMORY;
  if ((rv = load_list(*pStoInput, o.paths, o.lock, list.get())) != STO_OK) return rv;
  STO_SEOBJ* e = listed_entry(*list, u32ObjectIndex);
  if (e == nullptr) return STO_ERR_NOT_FOUND;
  copy_entry_fields(*e, *pSto_objmeta);
  char path[STO_PATH_LEN];
  if ((rv = object_path(o.paths, u32ObjectIndex, path)) != STO_OK) return rv;
  // One write commits: the record of the new entry and object, then the
  // list (the commit point), then the object file.
  RecordItem item{u32ObjectIndex, *e, {}};
  if (!swhsm::sha256(pObject, u32ObjectLen, item.digest)) return STO_ERR_FAILED;
  if ((rv = write_record(o.paths, Change::Update, &item, 1, pObject, u32ObjectLen)) != STO_OK) return rv;
  swhsm::step("update recorded");
  if ((rv = save_list(*pStoInput, o.paths, o.lock, *list)) != STO_OK) return settle_after_failure(o.paths, rv);
  swhsm::step("object list saved");
  // Committed all the same if this fails: the record finishes it at the
  // next opening.
  if (oxlu_write_file_atomic(path, pObject, u32ObjectLen, kObjectPerm) != OXLU_OK) return STO_ERR_FAILED;
  swhsm::step("object written");
  drop_record(o.paths);
  return STO_OK;
}

uint32_t Sto_DeleteObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex) {
  if (pStoInput == nullptr) return STO_ERR_NULL;
  Opened o;
  uint32_t rv = open_token(*pStoInput, &o, Intent::Change);
  if (rv != STO_OK) return rv;
  auto list = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
  if (!list) return STO_ERR_HOST_MEMORY;
  if ((rv = load_list(*pStoInput, o.paths, o.lock, list.get())) != STO_OK) return rv;
  STO_SEOBJ* e = listed_entry(*list, u32ObjectIndex);
  if (e == nullptr) return STO_ERR_NOT_FOUND;
  // The entry goes first, the file once the list is saved: a kill between
  // them leaves the record naming the file to remove.
  const RecordItem item{u32ObjectIndex, *e, {}};
  std::memset(e, 0, sizeof *e);
  list->ObjNum -= 1;
  return commit_delete(*pStoInput, o, *list, &item, 1, STO_ERR_NOT_FOUND);
}

uint32_t Sto_GetObjectSize(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex, uint32_t* pu32ObjectLen) {
  if (pStoInput == nullptr || pu32ObjectLen == nullptr) return STO_ERR_NULL;
  TokenPaths p{};
  uint32_t rv = token_paths(*pStoInput, &p);
  if (rv != STO_OK) return rv;
  char path[STO_PATH_LEN];
  if ((rv = object_path(p, u32ObjectIndex, path)) != STO_OK) return rv;
  // Object files are only ever replaced by rename, so a size is always that
  // of one whole object.
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return STO_ERR_FAILED;
  if (st.st_size > static_cast<off_t>(STO_MAX_OBJECT_LEN)) return STO_ERR_FAILED;
  *pu32ObjectLen = static_cast<uint32_t>(st.st_size);
  return STO_OK;
}

uint32_t Sto_GetObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex, uint8_t* pObject,
                       uint32_t* pu32ObjectLen) {
  if (pStoInput == nullptr || pObject == nullptr || pu32ObjectLen == nullptr) return STO_ERR_NULL;
  Opened o;
  uint32_t rv = open_token_to_read(*pStoInput, &o);
  if (rv != STO_OK) return rv == STO_ERR_FAILED ? STO_ERR_NOT_FOUND : rv;
  char path[STO_PATH_LEN];
  if ((rv = object_path(o.paths, u32ObjectIndex, path)) != STO_OK) return rv;
  // Object files change only by rename, under the store lock held alone: with
  // the lock shared, the file opened is one whole object and stays as it is,
  // so it needs no lock of its own. Its size is known before anything is
  // copied: a buffer too small is left as it was.
  // (Non-blocking: something other than a file there is refused, not waited on.)
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return STO_ERR_NOT_FOUND;
  rv = read_object(fd, pObject, pu32ObjectLen);
  ::close(fd);
  return rv;
}

uint32_t Sto_SaveObjectList(PERSISTENCY_INPUT_PTR pStoInput, STO_SEOBJ_LIST* pListData) {
  if (pStoInput == nullptr || pListData == nullptr) return STO_ERR_NULL;
  Opened o;
  uint32_t rv = open_token(*pStoInput, &o, Intent::Change);
  if (rv != STO_OK) return rv;
  // A list refused as damaged is never written over.
  auto current = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
  if (!current) return STO_ERR_HOST_MEMORY;
  if ((rv = load_list(*pStoInput, o.paths, o.lock, current.get())) != STO_OK) return rv;
  return save_list(*pStoInput, o.paths, o.lock, *pListData);
}

uint32_t Sto_LoadObjectList(PERSISTENCY_INPUT_PTR pStoInput, STO_SEOBJ_LIST* pListData) {
  if (pStoInput == nullptr || pListData == nullptr) return STO_ERR_NULL;
  Opened o;
  const uint32_t rv = open_token(*pStoInput, &o, Intent::Read);
  if (rv != STO_OK) return rv;
  return load_list(*pStoInput, o.paths, o.lock, pListData);
}

void Sto_NameDamagedObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex) {
  TokenPaths p{};
  char path[STO_PATH_LEN];
  if (pStoInput == nullptr || token_paths(*pStoInput, &p) != STO_OK || object_path(p, u32ObjectIndex, path) != STO_OK) {
    return;
  }
  struct stat st {};
  if (::stat(path, &st) != 0) return;
  (void)refuse("%s is damaged: its %lld bytes do not pass the object's integrity check", path,
               static_cast<long long>(st.st_size));
}

}  // extern "C"

extern "C" const SA_Functions_t swstore_functions = {
    SWStore_FUNCTIONS,  Sto_GetStorageInfo, Sto_SetLayout,     Sto_Initialize,    Sto_CreateTokenStorage,
    Sto_CreateObject,   Sto_UpdateObject,   Sto_DeleteObject,  Sto_DeleteObjList, Sto_DeleteObjDir,
    Sto_GetObjectSize,  Sto_GetObject,      Sto_SaveObjectList, Sto_LoadObjectList,
};
