// The gate of a token's reads and writes while an initialisation's record
// waits (TknUser.pending, Change=init).
//
// A killed C_InitToken leaves its token between two states: the token file
// it renamed into place beside the list it found, say. Whatever reads the
// token's PINs or keys from the disk as the change left it, or writes into
// it, acts on a token that never was (the new file's serial-number PIN
// logs in; a wrong PIN counted into the new file leaves the record neither
// state it knows, and the token's objects out of reach for good). So every
// such read and write first asks whether an initialisation's record waits
// for its token: one lstat when there is none. Where one waits, the record
// is settled, the list's lock waited for as every change waits for it, and
// the call goes on over the token as it was or as initialised; where it
// cannot be settled (the lock stays busy, no descriptor left, a record left
// for the operator), the call fails, naming the record, with nothing read,
// counted or written, and a session that met it stays as it was.
//
// Race-free against an initialisation beginning meanwhile: a killed one
// wrote its record before its first rename and held the token file's
// writer lock from before the record until it ended, and a settling removes
// the record under that lock too. So a look at the record made under the
// token file's reader or writer lock tells the file read is the token's as
// it stands; a read with no lock looks after it and discards what it read
// when a record is there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "oxlu/file.h"
#include "oxlu/notice.h"
#include "swd_change.h"
#include "swd_records.h"

namespace swd {

InitWait init_waiting(const char* id) {
  char path[SWD_PATH_LEN];
  if (hsm_file(HsmFile::change, path) != 0) return InitWait::none;
  struct stat st {};
  if (::lstat(path, &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? InitWait::none : InitWait::unknown;
  }
  // There is one: whose, and what it records, from the HSM's folder held.
  oxlu::FolderRef hsm;
  if (hsm_folder(&hsm) != OXLU_OK) return InitWait::unknown;
  const char* name = hsm_file_name(HsmFile::change);
  if (::fstatat(hsm->fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? InitWait::none : InitWait::unknown;
  }
  // Anything but a file of the HSM's owner or of the user running (a link,
  // a FIFO, a third user's file in a folder open to all) is no change of
  // this HSM: it is named where changes meet it, and held against nothing.
  if (!S_ISREG(st.st_mode) || (st.st_uid != hsm->uid() && st.st_uid != ::geteuid())) return InitWait::none;
  quarzel::SecretBytes text;
  const int rf = read_own_file(oxlu::At{hsm, name}, &text);
  if (rf == OXLU_E_NOENT) return InitWait::none;
  if (rf != OXLU_OK) return InitWait::unknown;
  Change c;
  char why[96];
  // A damaged record stops every change, named there; it records no
  // initialisation this gate could wait for.
  if (!parse_change(text, &c, why) || c.kind != ChangeKind::init) return InitWait::none;
  for (size_t i = 0; i < c.n; ++i) {
    if (std::strncmp(reinterpret_cast<const char*>(c.ids[i]), id, 16) == 0) return InitWait::waits;
  }
  return InitWait::none;
}

uint32_t init_waits_failure(const char* id, const char* why) {
  char path[SWD_PATH_LEN];
  if (hsm_file(HsmFile::change, path) != 0) std::snprintf(path, sizeof path, "TknUser.pending");
  const char* sep = why != nullptr && why[0] != '\0' ? " (" : "";
  const char* end = sep[0] != '\0' ? ")" : "";
  oxlu_notice("%s: the initialisation of %.16s it records waits to be settled%s%s%s; nothing of %.16s is read or "
              "written until it is",
              path, id, sep, sep[0] != '\0' ? why : "", end, id);
  oxlu_note_problem("%s: the initialisation of %.16s it records waits to be settled%s%s%s", path, id, sep,
                    sep[0] != '\0' ? why : "", end);
  return SWD_ERR_FAILED;
}

uint32_t settle_init_of(const char* id) {
  InitWait w = init_waiting(id);
  if (w == InitWait::none) return 0;
  char why[kInitWhyLen] = {};
  // A record not read for want of descriptors is not settled either: said
  // at once, with no wait for the list's lock.
  if (w == InitWait::unknown && oxlu_file_error_out_of_descriptors()) {
    if (oxlu_file_error(why, sizeof why) == 0) std::snprintf(why, sizeof why, "it cannot be read now");
    return init_waits_failure(id, why);
  }
  // Settled here, or by another meanwhile: the record is looked at again.
  (void)settle_waiting_init(why);
  w = init_waiting(id);
  if (w == InitWait::none) return 0;
  if (why[0] == '\0' && w == InitWait::unknown && oxlu_file_error(why, sizeof why) == 0) {
    std::snprintf(why, sizeof why, "it cannot be read now");
  }
  return init_waits_failure(id, why);
}

}  // namespace swd
