// Object store: the operations on a token's objects (the slots of
// swstore_functions that read and change single objects and the list).
//
// Each change that touches more than one file follows one order
// (sto_recovery.cpp): its record, the object files it writes, the list (the
// commit point), the files it removes or renames into place, and last the
// record cleared. The steps between them are named for the tests' kills:
// "create recorded", "first object written", "object written", "update
// recorded", "delete recorded", "object list saved", "object removed". An
// update that leaves the object's list entry as it is replaces one file by
// one rename, which needs no record.
//
// What a change answers is what the token holds, for this process and a
// fresh one: a failure leaves the token as it was, STO_OK means the change
// stands. So every descriptor a change needs is had before its commit point
// (the folder it syncs is opened first), and a failure before it takes back
// all it wrote. Past it, a folder that cannot be synced has the change taken
// back where the list it found can be put back (a create, a delete whose
// files are still there), failing; where that cannot be, the change stands,
// and its record stays for the token's next opening to sync it again. A
// create or delete that stands though a step after its commit failed (a
// sync, a removal, its record's clearing) answers STO_ERR_CHANGE_UNFINISHED,
// the first failure named.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "digest.h"
#include "oxlu/file.h"
#include "oxlu/held_locks.h"
#include "quarzel/secure.h"
#include "steps.h"
#include "sto_rules.h"

namespace sto {

Opened::~Opened() {
  if (clear && folder) folder->reads.note_clear(paths, lock);
}

uint32_t open_token(const PERSISTENCY_INPUT& in, Opened* o, Intent intent) {
  uint32_t rv = token_paths(in, &o->paths);
  if (rv != STO_OK) return rv;
  // Each level judged as it is made.
  if (intent == Intent::MakeStore && (rv = make_dirs(o->paths)) != STO_OK) return rv;
  int err = 0;
  rv = hold_folder(&o->paths, &o->folder, &err);
  if (rv == STO_OK) rv = o->lock.acquire(o->paths, LockMode::Alone, &err);
  if (rv == STO_ERR_NOT_FOUND) return name_missing_folder(o->paths, err);
  if (rv != STO_OK) return rv;
  o->folder->reads.note_found(o->paths, o->lock);
  Settled settled = Settled::Clear;
  if ((rv = settle_record(in, o->paths, o->lock, &settled)) != STO_OK) return rv;
  o->clear = settled == Settled::Clear;
  // The record that stays was named as it was found.
  return settled == Settled::LeftForOperator && intent != Intent::Read ? STO_ERR_FAILED : STO_OK;
}

uint32_t open_list(const PERSISTENCY_INPUT& in, Opened* o, Intent intent) {
  uint32_t rv = open_token(in, o, intent);
  if (rv != STO_OK) return rv;
  o->list = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
  if (!o->list) return STO_ERR_HOST_MEMORY;
  if ((rv = load_list(in, o->paths, o->lock, ListFor::Change, o->list.get(), &o->list_digest, &o->list_found)) != STO_OK) return rv;
  o->digest_known = true;
  return STO_OK;
}

}  // namespace sto

using namespace sto;

namespace {

// Object files hold keys (wrapped under the token key): owner only.
constexpr unsigned kObjectPerm = OXLU_PERM_SECRET;

// The token's folder held for a read of one object (o->paths and
// o->folder).
uint32_t hold_token_folder(const PERSISTENCY_INPUT& in, Opened* o) {
  uint32_t rv = token_paths(in, &o->paths);
  if (rv != STO_OK) return rv;
  int err = 0;
  rv = hold_folder(&o->paths, &o->folder, &err);
  return rv == STO_ERR_NOT_FOUND ? name_missing_folder(o->paths, err) : rv;
}

// The lock of a read of one object, in the folder held: shared with other
// readers, or, when a killed writer's record waits to be settled, held
// alone to settle it first. With LockWait::None, kLockBusy while another
// process holds it alone.
uint32_t lock_to_read(const PERSISTENCY_INPUT& in, Opened* o, LockWait wait) {
  int err = 0;
  const uint32_t rv = o->lock.acquire(o->paths, LockMode::Shared, &err, wait);
  if (rv == STO_ERR_NOT_FOUND) return name_missing_folder(o->paths, err);
  if (rv != STO_OK) return rv;
  if (!o->lock.record_slot_used() && !legacy_record_exists(o->paths)) {
    // Changed by another meanwhile: what this process keeps of objects it
    // removed or replaced goes now, not at the next change of its own.
    o->folder->reads.note_found(o->paths, o->lock);
    o->clear = true;
    return STO_OK;
  }
  o->lock.release();
  return open_token(in, o, Intent::Read);
}

// A read of object `index` (file `path`) while another process holds the
// lock alone, changing the token's objects (or settling a killed writer's
// record), answered from the disk as it stands rather than after the
// change, as a locked read would answer it just before: the list and every
// object file are replaced whole by a rename, a new object's file is
// written whole before a list names it, and a deletion saves the list
// before it removes the file. So, with the file looked for before the list
// is read: no file and no entry is an object gone (destroyed meanwhile), as
// its size says too, STO_ERR_NOT_FOUND; a file whose index the list gave
// out is read (a deletion that has saved the list removes it next). True
// with *rv set, or false when the caller must wait for the lock: the list
// cannot be read whole (the locked read names why), a listed object has no
// file (one a killed writer's record puts back), a file's index is not yet
// given out (a creation still writing it), or no regular file stands there.
bool read_during_change(const TokenPaths& p, uint32_t index, const char* path, uint8_t* out, uint32_t* len,
                        uint32_t* rv) {
  OpenedFile file;
  file.fd = open_regular(p, path, &file.st);
  const bool absent = file.fd < 0 && file.st.st_mode == 0 && errno == ENOENT;
  auto list = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
  if (!list || read_list(p, list.get()) != STO_OK) return false;
  const bool listed = listed_entry(*list, index) != nullptr;
  if (absent && !listed) {
    *rv = STO_ERR_NOT_FOUND;
    return true;
  }
  if (file.fd < 0 || (!listed && index > list->ObjSeq)) return false;
  const uint32_t r = read_object(file.fd, file.st, out, len);
  if (r != STO_OK && r != STO_ERR_TOO_SMALL) return false;
  *rv = r;
  return true;
}

// One object to add to a token's list: its bytes and its list entry.
struct NewObject {
  const uint8_t* data;
  uint32_t len;
  const STO_SEOBJ* entry;
};

// Takes back the files a create wrote before its commit, and its record:
// the change reported as failed is undone now. A file that cannot be removed
// leaves the record, which the next opening settles back.
uint32_t undo_create(Opened& o, const RecordItem* items, const OpenedFile* files, uint32_t written, uint32_t rv) {
  // Only the very file this creation wrote goes (told by its device and
  // inode, which needs no descriptor): one put in its place meanwhile (an
  // operator's) stays, named.
  for (uint32_t i = 0; i < written; ++i) {
    char path[STO_PATH_LEN];
    if (object_path(o.paths, items[i].index, path) != STO_OK) return rv;
    if (!remove_made(o.paths, path, files[i].st)) {
      oxlu_note_file_error("remove", path, errno);
      return rv;  // the record stays: the next opening settles it back
    }
  }
  drop_record(o.lock);
  return rv;
}

// Adds objects to the token's list as one change: load, allocate and save
// under one hold of the lock, so no other process takes the same index or
// writes the list in between. The files are written above the list's
// sequence and the files already there, after the record that names them:
// a kill before the list is saved leaves files that the next opening
// removes as the record says. Nothing is written once the device tells that
// the keys the objects were made with are no longer the token's.
uint32_t create_once(PERSISTENCY_INPUT_PTR in, const NewObject* objects, uint32_t n, uint32_t* indices) {
  Opened o;
  uint32_t rv = open_list(*in, &o, Intent::Change);
  if (rv != STO_OK) return rv;
  if ((rv = guard_look(*in)) != STO_OK) return rv;
  STO_SEOBJ_LIST& list = *o.list;
  // The list as found, to be put back should the folder not sync past the
  // commit point.
  auto found = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
  if (!found) return STO_ERR_HOST_MEMORY;
  *found = list;
  if ((rv = skip_existing_objects(o.paths, &list)) != STO_OK) return rv;
  FolderSync folder;
  if (!folder.open(o.paths)) return STO_ERR_FAILED;
  RecordItem items[2] = {};
  OpenedFile written[2];  // kept for the objects' next reads
  for (uint32_t i = 0; i < n; ++i) {
    if ((rv = allocate_index(&list, *objects[i].entry, &indices[i])) != STO_OK) return rv;
    items[i] = RecordItem{indices[i], *listed_entry(list, indices[i]), objects[i].data, objects[i].len};
  }
  ChangeRecord r{Change::Create, items, n, {}, {}};
  std::memcpy(r.list_before, o.list_digest, sizeof r.list_before);
  if (!list_digest(list, r.list_after)) return STO_ERR_FAILED;
  // The record only has to outlive a kill: after a power cut before the list
  // reached the disk, a file it names is at worst left, named, unlisted.
  if ((rv = write_record(*in, o.paths, o.lock, r, false)) != STO_OK) return rv;
  swhsm::step("create recorded");
  for (uint32_t i = 0; i < n; ++i) {
    char path[STO_PATH_LEN];
    if ((rv = object_path(o.paths, indices[i], path)) != STO_OK) return undo_create(o, items, written, i, rv);
    if (!write_new_file(o.paths, path, objects[i].data, objects[i].len, kObjectPerm, &written[i])) {
      return undo_create(o, items, written, i, STO_ERR_FAILED);
    }
    swhsm::step(i + 1 < n ? "first object written" : "object written");
  }
  if ((rv = commit_list(o.paths, list, o.list_as_found())) != STO_OK) return undo_create(o, items, written, n, rv);
  swhsm::step("object list saved");
  // Committed, but not for good while the folder is not synced: the list
  // found is put back and the files go once that is synced (else the record
  // stays, and the token's next opening settles the creation back). A list
  // that cannot be put back leaves the creation standing, done: its record
  // stays, and the next opening syncs it again.
  if (!folder.sync()) {
    bool put_back = false;
    {
      const oxlu::KeepFileError first;  // the sync's failure is what is said
      put_back = commit_list(o.paths, *found) == STO_OK;
    }
    cache_drop(*in);
    if (!put_back) return STO_ERR_CHANGE_UNFINISHED;
    return folder.sync() ? undo_create(o, items, written, n, STO_ERR_FAILED) : STO_ERR_FAILED;
  }
  cache_saved(*in, list, o.lock.stamp(), r.list_after);
  for (uint32_t i = 0; i < n; ++i) o.folder->reads.keep(indices[i], written[i]);
  return drop_record(o.paths, o.lock) ? STO_OK : STO_ERR_CHANGE_UNFINISHED;
}

uint32_t create_listed(PERSISTENCY_INPUT_PTR in, const NewObject* objects, uint32_t n, uint32_t* indices) {
  for (uint32_t i = 0; i < n; ++i) {
    if (objects[i].len > STO_MAX_OBJECT_LEN) return STO_ERR_FAILED;
  }
  return guarded_write(*in, [&] { return create_once(in, objects, n, indices); });
}

void copy_entry_fields(STO_SEOBJ& e, const STO_SEOBJ& m) {
  std::memcpy(e.TknId, m.TknId, sizeof e.TknId);
  std::memcpy(e.ObjId, m.ObjId, sizeof e.ObjId);
  std::memcpy(e.ObjLabel, m.ObjLabel, sizeof e.ObjLabel);
  e.ObjType = m.ObjType;
  e.ObjKeyAlgo = m.ObjKeyAlgo;
  e.u32DataLen = m.u32DataLen;
}

// An update of object `index`, as Sto_UpdateObject: the device's look first
// under the lock, as for a creation.
uint32_t update_once(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex, uint8_t* pObject, uint32_t u32ObjectLen,
                     STO_SEOBJ* pSto_objmeta) {
  Opened o;
  uint32_t rv = open_list(*pStoInput, &o, Intent::Change);
  if (rv != STO_OK) return rv;
  if ((rv = guard_look(*pStoInput)) != STO_OK) return rv;
  STO_SEOBJ_LIST& list = *o.list;
  STO_SEOBJ* e = listed_entry(list, u32ObjectIndex);
  if (e == nullptr) return STO_ERR_NOT_FOUND;
  o.folder->reads.forget(u32ObjectIndex);  // its file is replaced
  const STO_SEOBJ old = *e;
  copy_entry_fields(*e, *pSto_objmeta);
  char path[STO_PATH_LEN];
  if ((rv = object_path(o.paths, u32ObjectIndex, path)) != STO_OK) return rv;
  FolderSync folder;
  if (!folder.open(o.paths)) return STO_ERR_FAILED;
  Staged object;
  if (std::memcmp(&old, e, sizeof old) == 0) {
    // The list stays as it is: one rename replaces the object whole. The
    // object it replaced is gone, so that the update stands once renamed,
    // synced or not.
    if (!object.write(o.paths, path, pObject, u32ObjectLen, kObjectPerm) || !object.commit()) return STO_ERR_FAILED;
    swhsm::step("object written");
    (void)folder.sync();
    return STO_OK;
  }
  // The record carries the new object, synced: once the list names its new
  // entry, the object is finished from it whatever happens.
  const RecordItem item{u32ObjectIndex, *e, pObject, u32ObjectLen};
  ChangeRecord r{Change::Update, &item, 1, {}, {}};
  std::memcpy(r.list_before, o.list_digest, sizeof r.list_before);
  if (!list_digest(list, r.list_after)) return STO_ERR_FAILED;
  if ((rv = write_record(*pStoInput, o.paths, o.lock, r, true)) != STO_OK) return rv;
  swhsm::step("update recorded");
  if (!object.write(o.paths, path, pObject, u32ObjectLen, kObjectPerm) ||
      commit_list(o.paths, list, o.list_as_found()) != STO_OK) {
    drop_record(o.lock);  // the list as it was: nothing done
    return STO_ERR_FAILED;
  }
  swhsm::step("object list saved");
  cache_saved(*pStoInput, list, o.lock.stamp(), r.list_after);
  // Committed: an object that cannot be renamed into place yet is written
  // from the record when the token is next opened, before any read of it.
  if (!object.commit()) return STO_OK;
  swhsm::step("object written");
  // The object it replaced is gone: the update stands. A folder that cannot
  // be synced keeps the record, which the next opening finishes again.
  if (folder.sync()) drop_record(o.lock);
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
  if (rv == STO_OK || rv == STO_ERR_CHANGE_UNFINISHED) *pu32ObjectIndex = index;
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
  if (rv == STO_OK || rv == STO_ERR_CHANGE_UNFINISHED) {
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
  return guarded_write(*pStoInput,
                       [&] { return update_once(pStoInput, u32ObjectIndex, pObject, u32ObjectLen, pSto_objmeta); });
}

uint32_t Sto_DeleteObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex) {
  if (pStoInput == nullptr) return STO_ERR_NULL;
  Opened o;
  const uint32_t rv = open_list(*pStoInput, &o, Intent::Change);
  if (rv != STO_OK) return rv;
  STO_SEOBJ* e = listed_entry(*o.list, u32ObjectIndex);
  if (e == nullptr) return STO_ERR_NOT_FOUND;
  // The entry goes first, the file once the list is saved: a kill between
  // them leaves the record naming the file to remove. The list as found is
  // put back should the folder not sync past the commit.
  auto found = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
  if (!found) return STO_ERR_HOST_MEMORY;
  *found = *o.list;
  const RecordItem item{u32ObjectIndex, *e, nullptr, 0};
  std::memset(e, 0, sizeof *e);
  o.list->ObjNum -= 1;
  o.folder->reads.forget(u32ObjectIndex);
  return commit_delete(*pStoInput, o, *o.list, &item, 1, found.get());
}

uint32_t Sto_GetObjectSize(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex, uint32_t* pu32ObjectLen) {
  if (pStoInput == nullptr || pu32ObjectLen == nullptr) return STO_ERR_NULL;
  TokenPaths p{};
  uint32_t rv = token_paths(*pStoInput, &p);
  if (rv != STO_OK) return rv;
  char path[STO_PATH_LEN];
  if ((rv = object_path(p, u32ObjectIndex, path)) != STO_OK) return rv;
  // Object files are replaced only by rename, and a new one is written
  // before any list names its index, so a size is always that of one whole
  // object: that of the file kept, while its name leads to it, else of the
  // file in the folder the path leads to now (a folder moved aside keeps
  // the files of a token that is no longer there).
  std::shared_ptr<const HeldFolder> folder;
  if ((folder = find_held(p.dir)) && folder->reads.size(p, u32ObjectIndex, pu32ObjectLen)) return STO_OK;
  int err = 0;
  // A token folder that cannot be opened (no descriptor left, or removed by
  // hand: its objects are served again once it is put back) fails the look,
  // named as what it is: never as an object gone.
  if ((rv = hold_folder(&p, &folder, &err)) == STO_ERR_NOT_FOUND) return name_missing_folder(p, err);
  if (rv != STO_OK) return rv;
  struct stat st {};
  if (::fstatat(p.fd, name_in_folder(path), &st, 0) != 0) {
    if (errno == ENOENT) return STO_ERR_NOT_FOUND;
    oxlu_note_file_error("look at", path, errno);
    return STO_ERR_FAILED;
  }
  if (!S_ISREG(st.st_mode)) return refuse_not_regular(p, path, st);
  if (st.st_size > static_cast<off_t>(STO_MAX_OBJECT_LEN)) return STO_ERR_FAILED;
  *pu32ObjectLen = static_cast<uint32_t>(st.st_size);
  return STO_OK;
}

uint32_t Sto_GetObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex, uint8_t* pObject,
                       uint32_t* pu32ObjectLen) {
  if (pStoInput == nullptr || pObject == nullptr || pu32ObjectLen == nullptr) return STO_ERR_NULL;
  uint32_t rv = STO_OK;
  // Unchanged since this process last found the token clear: no lock, and
  // no folder held (the files kept are proven by their names and their
  // descriptors).
  {
    TokenPaths p{};
    std::shared_ptr<const HeldFolder> kept;
    if (token_paths(*pStoInput, &p) == STO_OK && (kept = find_held(p.dir)) &&
        kept->reads.read(p, u32ObjectIndex, pObject, pu32ObjectLen, &rv)) {
      return rv;
    }
  }
  // A folder or lock that cannot be opened (no descriptor left, a folder
  // removed by hand: each named) fails the read as it is; only a file that
  // is not there is an object gone.
  Opened o;
  rv = hold_token_folder(*pStoInput, &o);
  if (rv != STO_OK) return rv;
  char path[STO_PATH_LEN];
  const uint32_t named = object_path(o.paths, u32ObjectIndex, path);
  // Another process's change under way is not waited for: a key it destroys
  // meanwhile is answered as gone at once, any other object as it stands.
  rv = lock_to_read(*pStoInput, &o, LockWait::None);
  if (rv == kLockBusy) {
    if (named == STO_OK && read_during_change(o.paths, u32ObjectIndex, path, pObject, pu32ObjectLen, &rv)) return rv;
    rv = lock_to_read(*pStoInput, &o, LockWait::Bounded);
  }
  if (rv != STO_OK) return rv;
  if (named != STO_OK) return named;
  // Object files change only under the store lock held alone: with the lock
  // shared, the file opened is one whole object and stays as it is, so it
  // needs no lock of its own. Its size is known before anything is copied:
  // a buffer too small is left as it was.
  // Something other than a regular file there is refused, named, never
  // waited on.
  OpenedFile file;
  file.fd = oxlu::open_held_lock(&file.st, [&](struct stat* st) { return open_regular(o.paths, path, st); });
  if (file.fd < 0) {
    const int err = errno;
    o.folder->reads.forget(u32ObjectIndex);  // a file kept for it is gone
    if (file.st.st_mode != 0) {
      (void)refuse_not_regular(o.paths, path, file.st);  // no object of the store's stands there
      return STO_ERR_NOT_FOUND;
    }
    if (err == ENOENT) return STO_ERR_NOT_FOUND;
    oxlu_note_file_error("open", path, err);
    return STO_ERR_FAILED;
  }
  rv = read_object(file.fd, file.st, pObject, pu32ObjectLen);
  // Kept for the next reads (a buffer too small comes back at once).
  if (rv == STO_OK || rv == STO_ERR_TOO_SMALL) o.folder->reads.keep(u32ObjectIndex, file);
  return rv;
}

uint32_t Sto_SaveObjectList(PERSISTENCY_INPUT_PTR pStoInput, STO_SEOBJ_LIST* pListData) {
  if (pStoInput == nullptr || pListData == nullptr) return STO_ERR_NULL;
  // A list refused as damaged is never written over.
  Opened o;
  const uint32_t rv = open_list(*pStoInput, &o, Intent::Change);
  if (rv != STO_OK) return rv;
  return save_list(*pStoInput, o.paths, o.lock, *pListData, o.list_as_found());
}

uint32_t Sto_LoadObjectList(PERSISTENCY_INPUT_PTR pStoInput, STO_SEOBJ_LIST* pListData) {
  if (pStoInput == nullptr || pListData == nullptr) return STO_ERR_NULL;
  Opened o;
  const uint32_t rv = open_token(*pStoInput, &o, Intent::Read);
  if (rv != STO_OK) return rv;
  return load_list(*pStoInput, o.paths, o.lock, ListFor::Read, pListData);
}

void Sto_NameDamagedObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex) {
  TokenPaths p{};
  char path[STO_PATH_LEN];
  if (pStoInput == nullptr || token_paths(*pStoInput, &p) != STO_OK || object_path(p, u32ObjectIndex, path) != STO_OK) {
    return;
  }
  std::shared_ptr<const HeldFolder> folder;
  int err = 0;
  struct stat st {};
  if (hold_folder(&p, &folder, &err) != STO_OK || ::fstatat(p.fd, name_in_folder(path), &st, 0) != 0) return;
  // The caller's failure line names it, once per call: no notice besides.
  oxlu_note_problem("%s is damaged: its %lld bytes do not pass the object's integrity check", path,
                    static_cast<long long>(st.st_size));
}

}  // extern "C"

extern "C" const SA_Functions_t swstore_functions = {
    SWStore_FUNCTIONS,  Sto_GetStorageInfo, Sto_SetLayout,     Sto_Initialize,    Sto_CreateTokenStorage,
    Sto_CreateObject,   Sto_UpdateObject,   Sto_DeleteObject,  Sto_DeleteObjList, Sto_DeleteObjDir,
    Sto_GetObjectSize,  Sto_GetObject,      Sto_SaveObjectList, Sto_LoadObjectList,
};
