// A token's initialisation as a recorded change (Change=init in
// TknUser.pending): the token file as found kept reachable while the change
// is under way, and the settling of a record a killed initialisation (or one
// whose put-back was refused) left.
//
// The initialisation renames its token file into place, then its token list
// (the commit point; where the list's text does not change, the token file's
// rename is), then the token's emptied object list. So the states a record
// names map to one of two ends:
//   back, when the list is the one the change found (an unchanged list: the
//     token file is the one found): a token file the change wrote is
//     replaced by the one it found, kept as TknUser.cfg.found (a hard link
//     made before the first rename); the store's record of the wipe settles
//     back by its list alone, as the wipe was never committed;
//   forward, when the list is the one the change wrote (an unchanged list:
//     the token file is the one written): the wipe is finished (done anew
//     where the store had already undone its own record), and the link
//     goes.
// Anything else (a token file or object list that is neither, a link
// missing where it is needed) leaves the record named. Either way the
// change stamp, which the change left announced, is settled again: the
// sessions of the token in every process look at their file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "digest.h"
#include "oxlu/file.h"
#include "oxlu/notice.h"
#include "swd_change.h"
#include "swd_records.h"
#include "swd_stamp.h"
#include "swhsm/sto.h"

namespace swd {
namespace {

constexpr char kTokenFile[] = "TknUser.cfg";

bool same(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 32) == 0; }

// The SHA-256 of the regular file `name` in `folder` (no link followed):
// OXLU_OK; OXLU_E_NOENT when nothing is there; OXLU_E_IO when it cannot be
// read or is no regular file.
int file_digest(const oxlu::FolderRef& folder, const char* name, uint8_t (&out)[32]) {
  struct stat st {};
  const int fd = oxlu::open_if_regular(oxlu::At{folder, name}, O_RDONLY, false, &st);
  if (fd < 0) return errno == ENOENT ? OXLU_E_NOENT : OXLU_E_IO;
  quarzel::SecretBytes text;
  size_t got = 0;
  bool ok = quarzel::try_assign(text, 16384);
  while (ok && got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok && got < text.size() && swhsm::sha256(text.data(), got, out) ? OXLU_OK : OXLU_E_IO;
}

// "<token folder>/<name>" for messages.
void shown(const char* id, const char* name, char (&out)[SWD_PATH_LEN + 32]) {
  char dir[SWD_PATH_LEN];
  if (token_dir(id, dir) != 0) dir[0] = '\0';
  std::snprintf(out, sizeof out, "%s%s%s", dir, dir[0] != '\0' && dir[std::strlen(dir) - 1] != '/' ? "/" : "", name);
}

// Removes the link to the token file found, only while it holds that file:
// anything else at its name stays, named.
void drop_link(const oxlu::FolderRef& folder, const char* id, const uint8_t (&found)[32]) {
  uint8_t now[32];
  const int rc = file_digest(folder, kFoundTokenFile, now);
  if (rc == OXLU_E_NOENT) return;
  if (rc == OXLU_OK && same(now, found)) {
    (void)::unlinkat(folder->fd(), kFoundTokenFile, 0);
    return;
  }
  char file[SWD_PATH_LEN + 32];
  shown(id, kFoundTokenFile, file);
  oxlu_notice("%s is not the token file the initialisation of %.16s found: it is left as it is", file, id);
}

}  // namespace

uint32_t FoundTokenFile::keep(const char* id, const uint8_t (&found)[32]) {
  std::snprintf(id_, sizeof id_, "%.16s", id);
  char file[SWD_PATH_LEN + 32];
  shown(id, kFoundTokenFile, file);
  if (token_folder(id, &folder_) != OXLU_OK) {
    if (errno != 0) oxlu_note_file_error("make", file, errno);
    return SWD_ERR_TKN_CFG;
  }
  if (::linkat(folder_->fd(), kTokenFile, folder_->fd(), kFoundTokenFile, 0) != 0) {
    // One a settled change could not remove, holding what this one found,
    // serves; any other file there is not the HSM's to replace.
    uint8_t there[32];
    if (errno == EEXIST && file_digest(folder_, kFoundTokenFile, there) == OXLU_OK && same(there, found) &&
        ::fstatat(folder_->fd(), kFoundTokenFile, &made_, AT_SYMLINK_NOFOLLOW) == 0) {
      kept_ = true;
      return 0;
    }
    if (errno == EEXIST) {
      oxlu_note_problem("%s is in the way: it is not the token file this initialisation found, and it is left as it "
                        "is",
                        file);
    } else {
      oxlu_note_file_error("make", file, errno);
    }
    return SWD_ERR_TKN_CFG;
  }
  // The file linked is the one read under its lock, unless a hand changed
  // it meanwhile: then the change does not go on (the name made goes; the
  // file keeps its own).
  uint8_t linked[32];
  const bool ours = ::fstatat(folder_->fd(), kFoundTokenFile, &made_, AT_SYMLINK_NOFOLLOW) == 0;
  if (ours && file_digest(folder_, kFoundTokenFile, linked) == OXLU_OK && same(linked, found)) {
    kept_ = true;
    return 0;
  }
  if (ours && oxlu::still_names(folder_->fd(), kFoundTokenFile, made_)) {
    (void)::unlinkat(folder_->fd(), kFoundTokenFile, 0);
  }
  oxlu_note_problem("%s was changed while its token was initialised: nothing is changed", file);
  return SWD_ERR_TKN_CFG;
}

bool FoundTokenFile::put_back() {
  if (!kept_ || !oxlu::still_names(folder_->fd(), kFoundTokenFile, made_)) return false;
  char file[SWD_PATH_LEN + 32];
  shown(id_, kTokenFile, file);
  if (::renameat(folder_->fd(), kFoundTokenFile, folder_->fd(), kTokenFile) != 0) {
    oxlu_note_file_error("put back", file, errno);
    return false;
  }
  kept_ = false;
  // In place: a sync that fails leaves it there all the same (named).
  if (::fsync(folder_->fd()) != 0 && errno == EIO) oxlu_note_file_error("sync the folder of", file, EIO);
  return true;
}

bool FoundTokenFile::drop() {
  if (!kept_) return true;
  if (oxlu::still_names(folder_->fd(), kFoundTokenFile, made_) &&
      ::unlinkat(folder_->fd(), kFoundTokenFile, 0) != 0 && errno != ENOENT) {
    char file[SWD_PATH_LEN + 32];
    shown(id_, kFoundTokenFile, file);
    oxlu_note_file_error("remove", file, errno);
    return false;
  }
  kept_ = false;
  return true;
}

uint32_t settle_init(const char* path, const TokenList& list, const Change& c, Settled* how) {
  char id[17] = {}, list_file[SWD_PATH_LEN], cfg_file[SWD_PATH_LEN + 32], why[kInitWhyLen];
  std::memcpy(id, c.ids[0], 16);
  if (c.n != 1 || !token_id_ok(c.ids[0])) return leave_record(path, "it names no one token, where an initialisation names one");
  if (hsm_file(HsmFile::token_list, list_file) != 0) return 0;
  shown(id, kTokenFile, cfg_file);
  if (!list.names(c.ids[0])) {
    std::snprintf(why, sizeof why, "%s does not name %s, the token it initialises", list_file, id);
    return leave_record(path, why);
  }
  const bool found = list.exists && same(list.digest, c.list_before);
  const bool wrote = list.exists && same(list.digest, c.list_after);
  if (!found && !wrote) {
    std::snprintf(why, sizeof why, "%s is neither the list its change found nor the one it wrote", list_file);
    return leave_record(path, why);
  }
  // The token file's lock, then the stamp's: the one order.
  oxlu::FolderRef folder;
  if (token_folder(id, &folder) != OXLU_OK) {
    std::snprintf(why, sizeof why, "the folder of %s cannot be used", cfg_file);
    return leave_record(path, why);
  }
  oxlu::WriteLock lock;
  if (lock.acquire(oxlu::At{folder, kTokenFile}) != OXLU_OK) return SWD_ERR_TKN_CFG;  // busy: a later try
  uint8_t now[32];
  const int rc = file_digest(folder, kTokenFile, now);
  if (rc != OXLU_OK && rc != OXLU_E_NOENT) return SWD_ERR_TKN_CFG;
  const bool cfg_found = rc == OXLU_OK && same(now, c.cfg_before);
  const bool cfg_wrote = rc == OXLU_OK && same(now, c.cfg_after);
  // An unchanged list tells nothing: the token file's rename was the commit.
  const Settled way = found && wrote ? (cfg_wrote ? Settled::forward : Settled::back)
                      : found        ? Settled::back
                                     : Settled::forward;
  if (way == Settled::back && !cfg_found && !cfg_wrote) {
    std::snprintf(why, sizeof why, "%s is neither the token file its change found nor the one it wrote", cfg_file);
    return leave_record(path, why);
  }
  if (way == Settled::forward && !cfg_wrote) {
    std::snprintf(why, sizeof why, "%s is the list its change wrote, yet %s is not the token file it wrote",
                  list_file, cfg_file);
    return leave_record(path, why);
  }
  uint8_t kept[32];
  const int found_rc = way == Settled::back && cfg_wrote ? file_digest(folder, kFoundTokenFile, kept) : OXLU_OK;
  if (way == Settled::back && cfg_wrote && (found_rc != OXLU_OK || !same(kept, c.cfg_before))) {
    char link[SWD_PATH_LEN + 32];
    shown(id, kFoundTokenFile, link);
    std::snprintf(why, sizeof why, "%s is the token file its change wrote, and %s %s", cfg_file, link,
                  found_rc == OXLU_E_NOENT ? "is missing: the token file it found is not there to put back"
                                           : "is not the one it found");
    return leave_record(path, why);
  }
  // Announced like any token file change, even where no file is renamed:
  // the stamp the change left announced is settled again.
  TokenFileChange announce;
  if (announce.status() != 0) return announce.status();
  if (way == Settled::back && cfg_wrote) {
    if (::renameat(folder->fd(), kFoundTokenFile, folder->fd(), kTokenFile) != 0) {
      oxlu_note_file_error("put back", cfg_file, errno);
      return SWD_ERR_TKN_CFG;  // a later try
    }
    if (::fsync(folder->fd()) != 0 && errno == EIO) {
      oxlu_note_file_error("sync the folder of", cfg_file, EIO);
      return SWD_ERR_TKN_CFG;  // in place: the next try finds it so, and ends the record
    }
  }
  // Its objects go with it: a process without the store leaves the record
  // to one that has it.
  if (way == Settled::forward && c.wipes && !store_bound()) return SWD_ERR_FAILED;
  if (way == Settled::forward && c.wipes) {
    const uint32_t wiped = sto::finish_wipe(hsm_info().HsmSn, id, c.obj_before, c.obj_after);
    if (wiped == STO_ERR_LEFT) {
      char what[2 * SWD_PATH_LEN];
      if (oxlu_file_error(what, sizeof what) == 0) std::snprintf(what, sizeof what, "its object list is neither");
      return leave_record(path, what);
    }
    if (wiped != 0) return wiped;  // busy: a later try
  }
  drop_link(folder, id, c.cfg_before);
  if (!end_change()) return SWD_ERR_TKN_CFG;
  *how = way;
  (void)announce.finish();  // settled; a stamp's folder not synced is named
  return 0;
}

}  // namespace swd
