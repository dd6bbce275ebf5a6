// Object store: a token's store as a whole, made for a new token and removed
// with a deleted one (the stores of released tokens: sto_release.cpp).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oxlu/file.h"
#include "quarzel/secure.h"
#include "sto_rules.h"

using namespace sto;

namespace {

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// Whether a token's folder holds nothing but what a new store is: the
// store's lock and, when it was made already (*made), a blank list with its
// lock companion. No object file, no record, nothing of anyone else's. May
// throw std::bad_alloc: call under guarded.
bool holds_only_a_new_store(const TokenPaths& p, bool* made) {
  *made = false;
  std::vector<uint32_t> files;  // dead writers' temporary files go on the way
  if (scan_objects(p, &files) != STO_OK || !files.empty()) return false;
  auto list = std::make_unique<STO_SEOBJ_LIST>();
  const uint32_t found = read_list(p, list.get());
  if (found == STO_OK) {
    if (list->ObjSeq != 0) return false;
    *made = true;
  } else if (found != STO_ERR_NOT_FOUND) {
    return false;
  }
  const std::string companion = std::string(base_name(p.list)) + ".lock";
  DIR* d = open_folder(p);
  if (d == nullptr) return false;
  bool other = false;
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    const bool own = std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || std::strcmp(n, base_name(p.lock)) == 0 ||
                     (*made && (std::strcmp(n, base_name(p.list)) == 0 || companion == n));
    other = other || !own;
  }
  ::closedir(d);
  return !other;
}

}  // namespace

extern "C" {

uint32_t Sto_CreateTokenStorage(PERSISTENCY_INPUT_PTR pStoInput) {
  if (pStoInput == nullptr) return STO_ERR_NULL;
  Opened o;
  const uint32_t rv = open_token(*pStoInput, &o, Intent::MakeStore);
  if (rv != STO_OK) return rv;
  return guarded([&]() -> uint32_t {
    bool made = false;
    if (!holds_only_a_new_store(o.paths, &made)) {
      return refuse("%s holds files that no deletion or reset of this HSM released: no token's store is made over "
                    "them",
                    o.paths.dir);
    }
    if (made) return STO_OK;
    auto fresh = std::make_unique<STO_SEOBJ_LIST>();
    return save_list(*pStoInput, o.paths, o.lock, *fresh);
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
  if (remove_store_file(o.paths, o.paths.list) != STO_OK) return static_cast<uint32_t>(-1);
  return STO_OK;
}

uint32_t Sto_DeleteObjDir(PERSISTENCY_INPUT_PTR pStoInput) {
  if (pStoInput == nullptr) return STO_ERR_NULL;
  TokenPaths p{};
  uint32_t rv = token_paths(*pStoInput, &p);
  if (rv != STO_OK) return rv;
  std::shared_ptr<const HeldFolder> folder;
  int err = 0;
  if ((rv = hold_folder(&p, &folder, &err)) == STO_ERR_NOT_FOUND) {
    oxlu_note_file_error("remove", p.dir, err);
    return static_cast<uint32_t>(-1);
  }
  if (rv != STO_OK) return rv;
  {
    // A lock that holds the record of a change not yet settled stays, and
    // so does the folder.
    StoreLock lock;
    if (::faccessat(p.fd, kLockFile, F_OK, 0) == 0 && lock.acquire(p, LockMode::Alone) == STO_OK &&
        !lock.record_slot_used()) {
      lock.unlink_held(p);
    }
  }
  if (remove_token_folder(p) != 0) {
    oxlu_note_file_error("remove", p.dir, errno);
    return static_cast<uint32_t>(-1);
  }
  return STO_OK;
}

}  // extern "C"
