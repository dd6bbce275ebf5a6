// What a token creation undone, a deletion or a reset releases: the token
// files, held under their writer locks before the change stamp's and then
// removed, and, with the store bound, the tokens' store folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <new>
#include <cstring>

#include "oxlu/folder.h"
#include "oxlu/notice.h"
#include "swd_list.h"
#include "swd_records.h"
#include "swhsm/sto.h"

namespace swd {

struct HeldTokenFiles::Held {
  oxlu::FolderRef hsm;                       // the HSM's folder, held at the first take()
  oxlu::FolderRef folders[SWD_MAX_TOKENS];  // each token's, walked from it
  oxlu::WriteLock locks[SWD_MAX_TOKENS];
  char ids[SWD_MAX_TOKENS][17] = {};
  bool locked[SWD_MAX_TOKENS] = {};
  bool linked[SWD_MAX_TOKENS] = {};  // the token's folder is a link
  bool read[SWD_MAX_TOKENS] = {};    // its file was read (read()): only what was found goes
  struct stat found[SWD_MAX_TOKENS] = {};  // what that read found (zeros: no file)
  bool left = false;
  size_t n = 0;
};

namespace {

constexpr char kTokenFile[] = "TknUser.cfg";

// A token's folder that is a link: what it leads to is not the HSM's to
// remove, so the token's file behind it stays, and so does the link, named.
// True when a file stands there.
bool leave_linked(const char* dir, const char* file) {
  char behind[PATH_MAX];
  if (::realpath(file, behind) == nullptr) {
    oxlu_notice("%s is left as it is: it is a symbolic link, and no token file stands behind it", dir);
    return false;
  }
  oxlu_notice("%s is left as it is: it is a symbolic link, and the token's file behind it, %s, is not the HSM's to "
              "remove",
              dir, behind);
  oxlu_note_problem("%s is a symbolic link: the token's file behind it, %s, is left as it is, and so is the link; "
                    "remove them by hand once they are not wanted",
                    dir, behind);
  return true;
}

}  // namespace

// The locks are a few kilobytes each: kept off the caller's stack, which a
// host's thread may keep small.
HeldTokenFiles::HeldTokenFiles() : held_(new (std::nothrow) Held) {}

HeldTokenFiles::~HeldTokenFiles() = default;

uint32_t HeldTokenFiles::take(const char* id) {
  if (!held_) return SWD_ERR_HOST_MEMORY;
  Held& h = *held_;
  if (h.n >= SWD_MAX_TOKENS) return SWD_ERR_FAILED;
  const size_t i = h.n++;
  std::snprintf(h.ids[i], sizeof h.ids[i], "%.16s", id);
  char dir[SWD_PATH_LEN], file[SWD_PATH_LEN];
  if (token_dir(id, dir) != 0 || token_cfg_file(id, file) != 0) return 0;  // no such file can exist
  if (!h.hsm) {
    const int rc = hsm_folder(&h.hsm);
    if (rc == OXLU_E_NOENT) return 0;  // no HSM folder: nothing to hold
    if (rc != OXLU_OK) {
      if (errno != 0) oxlu_note_file_error("open", dir, errno);
      return SWD_ERR_TKN_CFG;
    }
  }
  // The token's folder as the HSM's folder held names it, and nothing else.
  struct stat st{};
  if (::fstatat(h.hsm->fd(), h.ids[i], &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;  // no folder: nothing to hold
  h.linked[i] = S_ISLNK(st.st_mode);
  if (!S_ISDIR(st.st_mode)) return 0;
  if (const int rc = oxlu::open_folder_in(h.hsm, h.ids[i], &h.folders[i]); rc != OXLU_OK) {
    if (rc == OXLU_E_NOENT) return 0;  // gone meanwhile
    if (errno != 0) oxlu_note_file_error("open", dir, errno);
    return SWD_ERR_TKN_CFG;
  }
  if (h.locks[i].acquire(oxlu::At{h.folders[i], kTokenFile}) != OXLU_OK) return SWD_ERR_TKN_CFG;  // busy or failing, named
  h.locked[i] = true;
  return 0;
}

uint32_t HeldTokenFiles::take_all(const uint8_t (&ids)[SWD_MAX_TOKENS][16], size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char id[17] = {};
    std::memcpy(id, ids[i], 16);
    if (const uint32_t rc = take(id); rc != 0) return rc;
  }
  return 0;
}

int HeldTokenFiles::read(const char* id, quarzel::SecretBytes* out) {
  if (!held_) return kNoMemory;
  Held& h = *held_;
  for (size_t i = 0; i < h.n; ++i) {
    if (std::strncmp(h.ids[i], id, 16) != 0) continue;
    if (!h.locked[i]) return OXLU_E_NOENT;
    if (!quarzel::try_assign(*out, 16384)) return kNoMemory;
    size_t len = 0;
    struct stat st{};  // stays zeros where there is no file
    const int rc = h.locks[i].read(out->data(), out->size(), &len, &st);
    out->resize(rc == OXLU_OK ? len : 0);
    if (rc == OXLU_OK || rc == OXLU_E_NOENT) {
      h.read[i] = true;
      h.found[i] = st;
    }
    return rc;
  }
  return OXLU_E_NOENT;
}

bool HeldTokenFiles::remove_all() {
  if (!held_) return false;
  Held& h = *held_;
  bool gone = true;
  for (size_t i = 0; i < h.n; ++i) {
    char dir[SWD_PATH_LEN], file[SWD_PATH_LEN];
    if (token_dir(h.ids[i], dir) != 0 || token_cfg_file(h.ids[i], file) != 0) continue;
    if (h.linked[i]) {
      h.linked[i] = false;
      h.left = leave_linked(dir, file) || h.left;
    }
    if (!h.locked[i]) continue;
    h.locked[i] = false;
    // Removed under its writer lock: a writer of the token (a session opened
    // before the deletion) is never cut off mid-write. A file that stays
    // stays for a later settling.
    if (h.locks[i].remove(h.read[i] ? &h.found[i] : nullptr) != OXLU_OK) {
      gone = false;
      continue;
    }
    (void)oxlu::remove_dead_temps_of(oxlu::At{h.folders[i], kTokenFile});
    // By its name in the HSM's folder held, once that name is found to name
    // the token's folder held: nothing else of that name goes.
    struct stat at{};
    const bool named = ::fstatat(h.hsm->fd(), h.ids[i], &at, AT_SYMLINK_NOFOLLOW) == 0;
    if (!named && errno == ENOENT) {
      // gone already
    } else if (!named || !h.folders[i]->is(at)) {
      oxlu_notice("%s is left as it is: it is no longer the token's folder", dir);
    } else if (::unlinkat(h.hsm->fd(), h.ids[i], AT_REMOVEDIR) != 0 && errno != ENOENT) {
      oxlu_notice("%s is left as it is: it holds files of its own (%s)", dir, std::strerror(errno));
    }
  }
  return gone;
}

bool HeldTokenFiles::left() const { return held_ && held_->left; }

uint32_t release_stores(const uint8_t (&ids)[SWD_MAX_TOKENS][16], size_t n, bool* left) {
  if (!store_bound()) return 0;
  const ZEB_DEVICE_HSM_INFO info = hsm_info();
  for (size_t i = 0; i < n && i < SWD_MAX_TOKENS; ++i) {
    char id[17] = {};
    std::memcpy(id, ids[i], 16);
    const uint32_t rc = sto::release_token_store(info.HsmSn, id);
    *left = *left || rc == STO_ERR_LEFT;
    if (rc != STO_OK && rc != STO_ERR_LEFT) return rc;
  }
  return 0;
}

}  // namespace swd
