// Software object store: the token objects of the software HSM on disk.
//
// Layout under the root R (from "./sto_filepath.cfg", key "tknobj_config_path="):
//   R "/Store/" <HsmSn> "/" <TknId> "/objlist.cfg"     the object list (40,968 bytes)
//   R "/Store/" <HsmSn> "/" <TknId> "/" <n> ".obj"     one file per object
//   R "/Store/" <HsmSn> "/" <TknId> "/objlist.lock"    the store's lock
//   R "/Store/" <HsmSn> "/" <TknId> "/update.pending"  the record of a change under way
//
// Every operation that reads or changes a token's list or objects runs under
// the token's store lock (an exclusive flock on "objlist.lock", waited for a
// bounded time), so that the module, the tool and other applications never
// hand out one index twice or lose each other's entries. The lock file also
// carries a change stamp: whoever saves the list draws a new one, and a
// process reloads its cached list whenever the stamp differs from the one it
// cached. A read of one object that this process read or wrote before takes
// no lock while the stamp and the object's file prove nothing changed since
// (store/sto_internal.h, "Reads of single objects between changes"). Files are replaced atomically (temporary file, fsync, rename), and
// each change is recorded before the list is saved, so that a kill at any
// moment is finished or undone by the next opening of the token's store.
// What the store takes for its own, what it refuses and what it may remove:
// store/sto_rules.h. A refusal is named as the thread's file error
// (oxlu_file_error) and on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zeb/storage.h"

inline constexpr uint32_t STO_OK = 0;
inline constexpr uint32_t STO_ERR_HOST_MEMORY = 0x002;  // CKR_HOST_MEMORY
inline constexpr uint32_t STO_ERR_FAILED = 0x006;       // file or directory cannot be used; damaged list
inline constexpr uint32_t STO_ERR_FULL = 0x031;         // more than 512 objects
inline constexpr uint32_t STO_ERR_NOT_FOUND = 0x082;    // object or list entry absent
inline constexpr uint32_t STO_ERR_TOO_SMALL = 0x150;    // path too long; caller's buffer too small
inline constexpr uint32_t STO_ERR_SEQUENCE = 0x160;     // index sequence exhausted
inline constexpr uint32_t STO_ERR_NULL = 0x600;         // null argument
inline constexpr uint32_t STO_ERR_CACHE_MISS = 0x601;   // internal: list not cached
inline constexpr uint32_t STO_ERR_LEFT = 0x602;         // a released store left as it is, objects and all (named)
inline constexpr uint32_t STO_TOKEN_FILE_REPLACED = 0x604;  // internal: the device's look, before a write tried again
// A creation or deletion of objects committed (its list in place) whose
// later step failed (a folder's sync, a file's removal, its record's
// clearing; the first failure named): the change stands, and what is left
// of it the token's next opening finishes. The core's
// VRK_ERR_CHANGE_UNFINISHED, as the device's.
inline constexpr uint32_t STO_ERR_CHANGE_UNFINISHED = 0x530;

inline constexpr size_t STO_PATH_LEN = 128;
inline constexpr size_t STO_LIST_FILE_LEN = sizeof(STO_SEOBJ_LIST);  // 40,968
inline constexpr uint32_t STO_LAST_INDEX = 0xFFFFFFFEu;
// Largest object file the store writes and reads: the largest value an
// object carries, framed as an object blob.
inline constexpr uint32_t STO_MAX_OBJECT_LEN = ZEB_OBJ_FRAME_LEN + ZEB_OBJ_VALUE_MAX;
inline constexpr size_t STO_CACHE_SLOTS = 10;

// One slot of the list cache: a list as read, checked against its folder,
// or saved, under the change stamp `stamp`. `digest` is the list's SHA-256,
// the state a change of the list finds. `file_*`: the list file as the look
// made before it was read found it (device, inode, size, change time), where
// that look proves a later change of the file (`file_proof` 1; see
// sto_list.cpp), else 0. Kept in memory only.
typedef struct STO_SEOBJ_LIST_CACHE {
  uint8_t hsm_sn[16];
  uint8_t tkn_id[16];
  STO_SEOBJ_LIST object_list_cache;
  uint64_t stamp;
  uint8_t digest[32];
  uint64_t file_dev;
  uint64_t file_ino;
  int64_t file_size;
  int64_t file_ctime_sec;
  int64_t file_ctime_nsec;
  uint8_t file_proof;
} STO_SEOBJ_LIST_CACHE;

extern "C" {

// The slots of swstore_functions.
uint32_t Sto_GetStorageInfo(PERSISTENCY_INPUT_PTR pStoInput, uint8_t* pStorage_status, STO_LAYOUT* pTotalLayout,
                            STO_LAYOUT* pFreeLayout);
[[nodiscard]] uint32_t Sto_SetLayout(PERSISTENCY_INPUT_PTR pStoInput, STO_LAYOUT* pInputLayout, STO_LAYOUT* pOutputLayout);
// Reads the root from "./sto_filepath.cfg" ("./" when the file is absent):
// the value of its last "tknobj_config_path=" line, less trailing blanks (and
// the carriage return of a CRLF line). A file without that line or with an
// empty value, or a value that names no folder, is refused (6); a root too
// long for the paths the store forms under it (more than 72 bytes with its
// closing slash, 71 without) with STO_ERR_TOO_SMALL. Until a root is
// accepted every other operation is refused. Nothing under the root is
// touched here: each token's store is settled when it is next opened.
[[nodiscard]] uint32_t Sto_Initialize(STO_TKN_OBJECT_CONFIG_PATH* pfilepathConf);
// Makes a new token's store: its folder (the one place that makes it) and a
// blank list. A folder that already holds that much and no more (a blank
// list, the store's lock) is the store made: 0, nothing changed. A folder
// that holds anything else is refused, named, and nothing in it is touched:
// no deletion or reset of this HSM released it.
[[nodiscard]] uint32_t Sto_CreateTokenStorage(PERSISTENCY_INPUT_PTR pStoInput);
// A creation (one object, or two as one change) and a deletion answer
// STO_OK or STO_ERR_CHANGE_UNFINISHED when the change stands (a creation's
// index written), any other code when the token's objects are as found.
uint32_t Sto_CreateObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t* pu32ObjectIndex, uint8_t* pObject,
                          uint32_t u32ObjectLen, STO_SEOBJ* pSto_objmeta);
uint32_t Sto_UpdateObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex, uint8_t* pObject,
                          uint32_t u32ObjectLen, STO_SEOBJ* pSto_objmeta);
// Two objects as one change: both files written, then one list naming both.
[[nodiscard]] uint32_t Sto_CreateObjectPair(PERSISTENCY_INPUT_PTR pStoInput, uint8_t* pFirst, uint32_t u32FirstLen,
                                            STO_SEOBJ* pFirstEntry, uint8_t* pSecond, uint32_t u32SecondLen,
                                            STO_SEOBJ* pSecondEntry, uint32_t* pu32FirstIndex,
                                            uint32_t* pu32SecondIndex);
[[nodiscard]] uint32_t Sto_DeleteObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex);
[[nodiscard]] uint32_t Sto_DeleteObjList(PERSISTENCY_INPUT_PTR pStoInput);
[[nodiscard]] uint32_t Sto_DeleteObjDir(PERSISTENCY_INPUT_PTR pStoInput);
[[nodiscard]] uint32_t Sto_GetObjectSize(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex, uint32_t* pu32ObjectLen);
// *pu32ObjectLen: the capacity of pObject in, the object's length out. A
// buffer too small gives STO_ERR_TOO_SMALL with the needed length written,
// nothing copied.
uint32_t Sto_GetObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex, uint8_t* pObject,
                       uint32_t* pu32ObjectLen);
[[nodiscard]] uint32_t Sto_SaveObjectList(PERSISTENCY_INPUT_PTR pStoInput, STO_SEOBJ_LIST* pListData);
[[nodiscard]] uint32_t Sto_LoadObjectList(PERSISTENCY_INPUT_PTR pStoInput, STO_SEOBJ_LIST* pListData);
// Names object file `u32ObjectIndex` as damaged (its bytes fail the object's
// integrity check, as the device found): the thread's file error and a
// line on standard error. The store itself cannot tell, object files being
// opaque to it.
void Sto_NameDamagedObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex);

}  // extern "C"

namespace sto {

// Index allocation on a loaded list (no file access): the next index from
// ObjSeq into the first free entry, filled from `meta`. STO_ERR_FULL when the
// list already holds 512 objects (or has no free entry), STO_ERR_SEQUENCE
// when the sequence is exhausted; the list is unchanged on failure.
[[nodiscard]] uint32_t allocate_index(STO_SEOBJ_LIST* list, const STO_SEOBJ& meta, uint32_t* index);

// The root in use (for tests and diagnostics).
const char* root();

// ---- Stores of tokens the HSM released (sto_release.cpp) -------------------

// Removes, under the token's store lock, the store's own files of a token
// the HSM released (deleted or reset): the objects its whole list names, the
// list, a settled record, the store lock, their lock companions and dead
// writers' temporary files; then the folder, when that left it empty. An
// operator's file inside stays, named, and so does the folder. STO_OK once
// nothing of the store's own is left (also when there was no folder); a
// busy lock or a failed removal gives its code, and the caller tries again
// later. STO_ERR_LEFT, named as the thread's file error, for a store left
// as it is with its objects, for the operator: one holding the record of a
// change that cannot be settled, or a link in the folder's place.
[[nodiscard]] uint32_t release_token_store(const uint8_t (&hsm_sn)[16], const char* id);
// The same for a token whose creation is undone, for the store its
// creation made: only a store that holds no object (a blank list or none)
// goes; one that holds objects stays, named (STO_OK: not the creation's;
// STO_ERR_LEFT as above).
[[nodiscard]] uint32_t withdraw_new_token_store(const uint8_t (&hsm_sn)[16], const char* id);
// Whether Store/<sn>/<id> exists and holds anything (anything in its place
// that is not a folder included): a new token's ID skips it.
[[nodiscard]] bool token_store_taken(const uint8_t (&hsm_sn)[16], const char* id);

// ---- Every object of a token deleted (sto_wipe.cpp) --------------------------

// The deletion of every object of a token as one recorded change whose
// commit point its caller places among changes of its own (a token
// initialised anew: its objects go with its keys). prepare() does all that
// can fail for want of a descriptor or of room: the store's lock held alone
// (until the wipe goes), the record of the deletion written, the list with
// no entry (its sequence kept) and the list as found written beside the
// list, the folder to sync opened. commit() renames the emptied list into
// place (the commit point; a failure leaves the token as it was);
// take_back() renames the list found back, and the deletion is undone (a
// failure leaves it standing, finished at the token's next opening);
// finish() removes the objects' files and the record: false, the step named,
// where one of them failed after the commit (what is left the token's next
// opening finishes). Neither of the three opens anything, and each does
// nothing for a wipe never prepared (or with nothing to delete). A wipe
// prepared and never committed leaves every file as it was. STO_OK, or the
// store's code, named.
class Wipe {
 public:
  Wipe();
  ~Wipe();
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;
  [[nodiscard]] uint32_t prepare(const PERSISTENCY_INPUT& in);
  [[nodiscard]] uint32_t commit();
  [[nodiscard]] uint32_t take_back();
  [[nodiscard]] bool finish();
  // Once prepared: whether any object goes, and the SHA-256 of the list as
  // found and as the wipe writes it (the states a caller's own record of
  // the change names; see finish_wipe).
  [[nodiscard]] bool wipes() const;
  [[nodiscard]] const uint8_t* found_digest() const;
  [[nodiscard]] const uint8_t* wrote_digest() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Finishes, for a caller's record of a change that went forward (a token
// initialised anew), the wipe of token `id`'s objects whose list it found
// with SHA-256 `found` and writes with `wrote`: the store's own record of
// it settled first (by the list alone: back, where the wipe was not yet
// committed), then every object of a list still as found deleted, as one
// recorded change again. A list as the wipe wrote it is done. STO_OK once
// the wipe stands; STO_ERR_LEFT, named as the thread's file error, for a
// list that is neither (changed since, or put back): nothing is removed;
// else the store's code (busy), for a later try.
[[nodiscard]] uint32_t finish_wipe(const uint8_t (&hsm_sn)[16], const char* id, const uint8_t (&found)[32],
                                   const uint8_t (&wrote)[32]);

// ---- The device's word on a write of a token object (sto_guard.cpp) ----------

// A creation or an update of a token object writes what the keys its
// device session was handed in the same call made of it (MACed, wrapped).
// The device that handed them out is asked, under the token's store lock,
// whether they are its token's still: a token initialised anew, reset, or
// deleted and made again under its ID replaces its token file before it
// takes the store's lock to empty or release its store, so that a write
// landing after that finds the file replaced and is refused, and one
// landing before is emptied or released with the rest. Given by the device
// at start-up (SWD_BindObjectStore); with none set, nothing is asked.
struct WriteGuard {
  // Under the store's lock, before anything is written: a look only (a
  // stat or two: nothing opened or closed, no session ended, nothing
  // logged, nothing called back). STO_OK when the token file the keys came
  // from still stands at its name (or no keys were handed out to the
  // session in this call); STO_TOKEN_FILE_REPLACED when another file, or
  // none, stands there; else the device's refusal, named as the thread's
  // file error (an initialisation of the token that may still be settled
  // back: SWD_ERR_FAILED).
  uint32_t (*look)(const PERSISTENCY_INPUT& in);
  // With no lock held, after STO_TOKEN_FILE_REPLACED: the session's keys
  // taken again from its token file as it stands. STO_OK when they are
  // still its token's (the very keys the write was made with: it is tried
  // again), else the device's code (SWD_ERR_SESSION_HANDLE, 0xB3, for a
  // token made anew or gone).
  uint32_t (*again)(const PERSISTENCY_INPUT& in);
};
void set_write_guard(const WriteGuard* guard);


}  // namespace sto
