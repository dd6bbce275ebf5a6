// Object store: the stores of tokens the HSM released (deleted, reset, or a
// creation undone), and whether a token's store folder is free to be made.
//
// A released token's store folder goes with the store's own files in it, as
// the store knows them: the objects its whole list names, the list, a
// settled record, the store lock and their lock companions and dead
// writers' temporary files. Anything else there (an operator's file, an
// object no list names, a list or record that cannot be read whole) stays,
// and with it the folder, named.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "oxlu/file.h"
#include "oxlu/kept.h"
#include "oxlu/notice.h"
#include "sto_rules.h"

namespace sto {
namespace {

// The store's root is read by Sto_Initialize, which the core calls after the
// device's start-up: a release the device settles at its start-up reads it
// first.
bool root_known() {
  if (root()[0] != '\0') return true;
  STO_TKN_OBJECT_CONFIG_PATH unused{};
  return Sto_Initialize(&unused) == STO_OK;
}

PERSISTENCY_INPUT input_of(const uint8_t (&hsm_sn)[16], const char* id) {
  PERSISTENCY_INPUT in{};
  std::memcpy(in.HsmSn, hsm_sn, sizeof in.HsmSn);
  std::memcpy(in.TknId, id, strnlen(id, sizeof in.TknId));
  return in;
}

// Whether the folder holds any entry but . and .. (an unreadable one is
// taken to).
bool folder_holds_anything(const oxlu::Folder& dir) {
  const int fd = oxlu::open_with_room([&] { return sys_open_at(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    return true;
  }
  bool any = false;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// What of a released store may go.
enum class Release { whole, only_blank };

uint32_t release(const uint8_t (&hsm_sn)[16], const char* id, Release what) {
  if (!root_known()) return STO_ERR_FAILED;  // Sto_Initialize named the path file
  const PERSISTENCY_INPUT in = input_of(hsm_sn, id);
  Opened o;
  uint32_t rv = token_paths(in, &o.paths);
  if (rv != STO_OK) return rv;
  const TokenPaths& p = o.paths;
  struct stat st {};
  if (::lstat(p.dir, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return STO_OK;  // no store: nothing of the store's left
    oxlu_note_file_error("find", p.dir, errno);
    return STO_ERR_FAILED;
  }
  if (!S_ISDIR(st.st_mode)) {
    oxlu_notice("%s is left as it is: it is not a folder of the object store", p.dir);
    if (!S_ISLNK(st.st_mode)) return STO_OK;
    // What the link leads to is not the store's to remove: the token's
    // objects behind it stay.
    oxlu_note_problem("%s is left as it is: it is a symbolic link, and the objects behind it are not the store's to "
                      "remove; remove them by hand once they are not wanted",
                      p.dir);
    return STO_ERR_LEFT;
  }
  // One its path reaches only through a link or path file of another
  // owner's is not this HSM's to remove: left as it is, the line said.
  if (oxlu::FolderRef held; hold_store_folder(p.dir, &held) == OXLU_E_IO && errno == 0) {
    (void)refused();
    return STO_ERR_LEFT;
  }
  // A record a killed writer left is settled first, so that the list names
  // every object of the store's own.
  if ((rv = open_token(in, &o, Intent::Read)) != STO_OK) return rv;
  return guarded([&]() -> uint32_t {
    // A record left for the operator: the list may not name what its change
    // wrote, and the lock file holds it. All of it stays.
    if (o.lock.record_slot_used() || legacy_record_exists(p)) {
      oxlu_notice("%s is left as it is: it holds the record of a change that could not be settled", p.dir);
      oxlu_note_problem("%s is left as it is, objects and all: it holds the record of a change that could not be "
                        "settled; remove the folder by hand once its objects are not wanted",
                        p.dir);
      return STO_ERR_LEFT;
    }
    auto list = std::make_unique<STO_SEOBJ_LIST>();
    uint32_t found = read_list(p, list.get());
    const bool whole = found == STO_OK || found == STO_ERR_NOT_FOUND;
    if (found == STO_ERR_NOT_FOUND) std::memset(list.get(), 0, sizeof *list);
    std::vector<uint32_t> files;  // dead writers' temporary files go on the way
    if ((found = scan_objects(p, &files)) != STO_OK) return found;
    if (what == Release::only_blank && (!whole || list->ObjSeq != 0 || !files.empty())) {
      oxlu_notice("%s is left as it is: it holds objects, which no creation wrote", p.dir);
      return STO_OK;
    }
    if (whole) {
      for (const STO_SEOBJ& e : list->seobj_array) {
        if (e.ObjIndex == 0 && e.ObjId[0] == 0) continue;
        if ((found = remove_object(p, e.ObjIndex, nullptr)) != STO_OK) return found;
      }
      if ((found = remove_store_file(p, p.list)) != STO_OK) return found;
    }
    cache_drop(in);
    o.lock.unlink_held(p);
    o.lock.release();
    if (remove_token_folder(p) != 0 && errno != ENOENT) {
      oxlu_notice("%s is left as it is: it holds files that are not the store's own, or that it cannot tell its own "
                  "(%s)",
                  p.dir, std::strerror(errno));
    }
    if (whole) return STO_OK;
    // The objects a list that cannot be read whole would name stay, keys
    // and all: the deletion is done, its store is not gone.
    oxlu_note_problem("%s is left as it is, objects and all: its %s cannot be read whole; remove the folder by hand "
                      "once its objects are not wanted",
                      p.dir, kListFile);
    return STO_ERR_LEFT;
  });
}

}  // namespace

uint32_t release_token_store(const uint8_t (&hsm_sn)[16], const char* id) {
  return release(hsm_sn, id, Release::whole);
}

uint32_t withdraw_new_token_store(const uint8_t (&hsm_sn)[16], const char* id) {
  return release(hsm_sn, id, Release::only_blank);
}

bool token_store_taken(const uint8_t (&hsm_sn)[16], const char* id) {
  if (!root_known()) return false;  // no store to take over
  TokenPaths p{};
  if (token_paths(input_of(hsm_sn, id), &p) != STO_OK) return false;
  struct stat st {};
  if (::lstat(p.dir, &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  if (!S_ISDIR(st.st_mode)) return true;
  // Not looked into through another owner's link: the making of the store
  // refuses it, named.
  const oxlu::KeepFileError keep;
  oxlu::FolderRef held;
  if (hold_store_folder(p.dir, &held) != OXLU_OK) return false;
  return folder_holds_anything(*held);
}

}  // namespace sto
