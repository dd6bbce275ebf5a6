// Object store: a token's store as a whole, started afresh for a new token
// and removed with a deleted one.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "oxlu/file.h"
#include "quarzel/secure.h"
#include "steps.h"
#include "sto_rules.h"

using namespace sto;

namespace {

// The objects a list names, as the record of their deletion.
std::vector<RecordItem> named_by(const STO_SEOBJ_LIST& list) {
  std::vector<RecordItem> items;
  for (const STO_SEOBJ& e : list.seobj_array) {
    if (!(e.ObjIndex == 0 && e.ObjId[0] == 0)) items.push_back(RecordItem{e.ObjIndex, e, nullptr, 0});
  }
  return items;
}

}  // namespace

extern "C" {

// Called only for a token the device has just created under an ID it may
// hand out, a deleted or reset token's: a list found there belongs to that
// released token. The objects it names are deleted (one recorded
// change, as a delete is) and a fresh list written. Object files no list
// names stay as they are; the fresh list's sequence starts above them, so
// that none is written over (and, not being blank, it is not refused beside
// them). A damaged list (a blank one beside object files included) is the
// operator's: refused, nothing changed.
uint32_t Sto_CreateTokenStorage(PERSISTENCY_INPUT_PTR pStoInput) {
  if (pStoInput == nullptr) return STO_ERR_NULL;
  Opened o;
  uint32_t rv = open_token(*pStoInput, &o, Intent::MakeStore);
  if (rv != STO_OK) return rv;
  return guarded([&]() -> uint32_t {
    auto old = std::make_unique<STO_SEOBJ_LIST>();
    uint32_t found = read_list(o.paths, old.get());
    if (found == STO_ERR_NOT_FOUND) {
      std::memset(old.get(), 0, sizeof *old);
    } else if (found != STO_OK || (found = check_against_folder(o.paths, *old)) != STO_OK) {
      return found;
    }
    const std::vector<RecordItem> items = named_by(*old);
    std::vector<uint32_t> files;
    if ((found = scan_objects(o.paths.dir, &files)) != STO_OK) return found;
    auto fresh = std::make_unique<STO_SEOBJ_LIST>();
    for (uint32_t f : files) {
      const bool named = std::any_of(items.begin(), items.end(), [f](const RecordItem& i) { return i.index == f; });
      if (!named) fresh->ObjSeq = std::max(fresh->ObjSeq, f);
    }
    return commit_delete(*pStoInput, o, *fresh, items.data(), static_cast<uint32_t>(items.size()));
  });
}

uint32_t Sto_DeleteObjList(PERSISTENCY_INPUT_PTR pStoInput) {
  if (pStoInput == nullptr) return STO_ERR_NULL;
  // Only a list that is whole is ours to remove.
  Opened o;
  const uint32_t rv = open_list(*pStoInput, &o, Intent::Change);
  if (rv != STO_OK) return rv;
  if (!o.lock.write(nullptr, 0, false)) {
    oxlu_note_file_error("write", o.paths.lock, errno);
    return STO_ERR_FAILED;
  }
  cache_drop(*pStoInput);
  if (remove_store_file(o.paths.list) != STO_OK) return static_cast<uint32_t>(-1);
  return STO_OK;
}

uint32_t Sto_DeleteObjDir(PERSISTENCY_INPUT_PTR pStoInput) {
  if (pStoInput == nullptr) return STO_ERR_NULL;
  TokenPaths p{};
  const uint32_t rv = token_paths(*pStoInput, &p);
  if (rv != STO_OK) return rv;
  {
    // A lock that holds the record of a change not yet settled stays, and
    // so does the folder.
    StoreLock lock;
    if (::access(p.lock, F_OK) == 0 && lock.acquire(p.lock, LockMode::Alone) == STO_OK && !lock.record_slot_used()) {
      lock.unlink_held(p.lock);
    }
  }
  if (cross_rmdir(p.dir) != 0) {
    oxlu_note_file_error("remove", p.dir, errno);
    return static_cast<uint32_t>(-1);
  }
  return STO_OK;
}

}  // extern "C"
