// The object store's file rules, in one place.
//
// What is ours. In a token's folder the store writes objlist.cfg and
// <n>.obj, each replaced whole (temporary file, fsync, rename) or, for a
// new object, written once under a name no file has; and objlist.lock, its
// lock, which holds the change stamp and the record of a change under way.
// Earlier versions also wrote update.pending and a lock companion
// ("<file>.lock") of each file. Anything else there is the operator's, and
// so is anything but a regular file where one of the store's files should
// stand (a link, a FIFO): refused, named, never followed, opened for
// writing, replaced or waited on (sto_files.cpp).
//
// What is whole. An object list is exactly 40,968 bytes whose structure
// holds (check_list); a blank list (nothing stored, sequence 0) is whole
// only beside no object file, and a missing list is made afresh only then
// (check_against_folder, check_missing_list). A record is whole when its
// seal verifies (unseal). What is not whole is refused, named, and never
// written over, rebuilt or replaced; only a record in the lock's slot that
// is not whole is cleared, being one its writer was stopped in the middle
// of (nothing of its change was done before it was whole).
//
// What may be removed. An object file a whole record names, as the record
// says and only in the state of the list it was written for: the file of a
// committed delete, or the file of an undone create when it holds the
// bytes that create wrote or a part of them (remove_object); the record
// once its change is complete; temporary files of writers that are gone;
// a deleted token's list and lock file; the objects an old list names when
// a released token's store is started afresh. Never a file only because no
// list names it: such files are named, once per start-up.
//
// How a refusal is worded. Whole, in words, naming the file and what is
// wrong ("./Store/4711/Tkn01/objlist.cfg is damaged: 1000 bytes, an object
// list has 40968"), with no source path: refuse() records it as the
// thread's file error and says it on standard error once per start-up.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "quarzel/secure.h"
#include "sto_internal.h"

namespace sto {

// Records the refusal as this thread's file error, says it on standard
// error (once per start-up) and returns STO_ERR_FAILED.
[[nodiscard]] uint32_t refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same for a refusal already worded.
[[nodiscard]] uint32_t refuse_text(const char* text);

// Runs `f`, turning a failed allocation into the store's host-memory code:
// the store runs below C entry points.
template <class F>
uint32_t guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return STO_ERR_HOST_MEMORY;
  }
}

// The index a file name stands for: "<n>.obj" exactly as object_path prints
// it (a signed decimal), for an index from 1 to STO_LAST_INDEX; else false.
[[nodiscard]] bool object_index_of(const char* name, uint32_t* index);
// The token's folder held in `p`, opened to be read: null, errno set, when
// it cannot be.
[[nodiscard]] DIR* open_folder(const TokenPaths& p);
// The indexes of the object files in the token's folder, ascending; the
// temporary files of writers that are gone are removed on the way (may
// throw std::bad_alloc: call under guarded). STO_ERR_FAILED, named, when
// the folder cannot be read.
[[nodiscard]] uint32_t scan_objects(const TokenPaths& p, std::vector<uint32_t>* out);

// A list file of `len` bytes read from `path` into `list`: STO_OK when it
// is a whole list whose structure holds, else the refusal, worded.
[[nodiscard]] uint32_t check_list(const char* path, const STO_SEOBJ_LIST& list, size_t len);
// A whole list against its folder: a blank list beside object files is
// refused as damaged; object files the list does not name and listed
// objects whose file is missing are named.
[[nodiscard]] uint32_t check_against_folder(const TokenPaths& p, const STO_SEOBJ_LIST& list);
// A missing list: STO_OK when the folder holds no object file (a fresh
// one may be written), else the refusal.
[[nodiscard]] uint32_t check_missing_list(const TokenPaths& p);

// The seal of a record: a magic, the record's length and the SHA-256 of
// everything before the digest.
inline constexpr size_t kSealLen = 8 + sizeof(uint64_t) + 32;
// Appends the seal of the bytes of `record` from `start` on. Throws
// std::bad_alloc only.
[[nodiscard]] bool seal_from(quarzel::SecretBytes* record, size_t start);
// Whether the seal verifies: then *body_len is the length of what it seals;
// else *why says, in words, what is wrong.
[[nodiscard]] bool unseal(const uint8_t* bytes, size_t len, size_t* body_len, const char** why);

// Removes object file `index` as a whole record says: always when `written`
// is null (a committed delete), else only when the file holds the bytes
// that `written` describes or a part of them from their start (an undone
// create: its writer may have been stopped while writing them); a file
// holding other bytes stays and is named. STO_OK also when the file is
// already gone.
struct Written {
  const uint8_t* bytes;   // the bytes written (slot records), or
  const uint8_t* digest;  // the SHA-256 of all of them (sealed records)
  uint32_t len;
};
[[nodiscard]] uint32_t remove_object(const TokenPaths& p, uint32_t index, const Written* written);
// Removes a file of the store's own (in the token's folder held in `p`) and
// the lock companion earlier versions kept beside it: STO_OK, also when it
// is already gone, or STO_ERR_FAILED, named.
[[nodiscard]] uint32_t remove_store_file(const TokenPaths& p, const char* path);
// Reads a whole regular file of the token's folder, of at most `cap` bytes,
// into `out` (may throw std::bad_alloc): 0, or the errno of what failed
// (EISDIR for a folder, EFBIG past `cap`).
[[nodiscard]] int read_whole(const TokenPaths& p, const char* path, size_t cap, quarzel::SecretBytes* out,
                             size_t* len);

}  // namespace sto
