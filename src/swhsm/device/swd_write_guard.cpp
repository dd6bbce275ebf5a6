// The device's word to the object store on a write of a token object
// (sto::WriteGuard): whether the keys it handed a session in this call,
// with which the object was made, are still the keys of the token whose
// store is written.
//
// A token made anew under its ID (initialised anew, reset, deleted and
// created again) has its token file replaced before its store is emptied or
// released under the store's lock, and a write takes that lock before it
// writes. So the look the store makes under its lock tells the two cases
// apart: the token file the keys came from still at its name, and the write
// lands before the emptying (which takes it with the rest); another file
// there, and the keys are taken again from it with the lock let go, the
// write tried again where they are still the token's (the file was only
// rewritten: a PIN, a count) and refused where they are not. While a killed
// initialisation of the token may still be settled back (its record waits,
// and the file the keys came from is the one it keeps to put back), the
// write is refused with the session kept: the record decides which token
// stands.
//
// What a slot keeps of its keys changes only under its lock, which the look
// does not take (a lock under the store's would turn the order of the
// initialisation, which holds its session's while it waits for the
// store's): the hand-out notes, on its own thread, the file the keys came
// from, and the look reads that note. A file the slot keeps open keeps its
// inode, so the inode names that file alone; one read and let go is told
// by its change time and size too.
#include <sys/stat.h>

#include <cstring>

#include "oxlu/file.h"
#include "oxlu/kept.h"
#include "swd_change.h"
#include "swd_records.h"
#include "swhsm/sto.h"

namespace swd {

namespace {

// The token file whose keys this thread last handed out. Trivially
// destructible: a thread-local with a destructor would keep the module
// loaded after dlclose.
struct KeysHanded {
  uint64_t call = 0;
  int slot = -1;
  char id[17] = {};
  dev_t dev = 0;
  ino_t ino = 0;
  timespec ctime{};
  off_t size = 0;
  bool kept = false;
};
thread_local KeysHanded t_handed;

bool same_file(const struct stat& st, const KeysHanded& k) { return st.st_dev == k.dev && st.st_ino == k.ino; }

// Whether the token file the keys came from stands at its name.
bool stands(const KeysHanded& k) {
  char file[SWD_PATH_LEN];
  struct stat st{};
  if (token_cfg_file(k.id, file) != 0 || ::stat(file, &st) != 0 || !same_file(st, k)) return false;
  return k.kept || (st.st_ctim.tv_sec == k.ctime.tv_sec && st.st_ctim.tv_nsec == k.ctime.tv_nsec && st.st_size == k.size);
}

// Whether an initialisation of the token is recorded and keeps the very
// file the keys came from to put back: the record there, and the file
// under its second name.
bool init_waits(const KeysHanded& k, char (&record)[SWD_PATH_LEN]) {
  char dir[SWD_PATH_LEN], found[SWD_PATH_LEN];
  struct stat st{};
  return token_dir(k.id, dir) == 0 && compose_path(found, "%s/%s", dir, kFoundTokenFile) == 0 &&
         ::stat(found, &st) == 0 && same_file(st, k) && hsm_file(HsmFile::change, record) == 0 &&
         ::lstat(record, &st) == 0;
}

uint32_t look(const PERSISTENCY_INPUT& in) {
  const KeysHanded& k = t_handed;
  // No keys handed to this session in this call: nothing made with them.
  if (k.slot < 0 || k.call != oxlu::this_call() || session_slot(in.hSession) != k.slot) return STO_OK;
  if (stands(k)) return STO_OK;
  char record[SWD_PATH_LEN];
  if (init_waits(k, record)) {
    oxlu_note_problem("the initialisation of token %s waits to be settled (%s): nothing is written to its objects "
                      "until it is",
                      k.id, record);
    return SWD_ERR_FAILED;
  }
  return STO_TOKEN_FILE_REPLACED;
}

uint32_t again(const PERSISTENCY_INPUT& in) {
  const SessionPin pin(in.hSession);
  if (!pin) return SWD_ERR_SESSION_HANDLE;
  if (pin.info().SessStatus != ZEB_DEVICE_SESS_TOKENUSER_LOGIN) return SWD_ERR_FAILED;
  return session_token_keys_again(pin);
}

constexpr sto::WriteGuard kGuard{look, again};

}  // namespace

void note_keys_handed(int slot, const uint8_t* tkn_id, dev_t dev, ino_t ino, const timespec& ctime, off_t size,
                      bool kept) {
  KeysHanded& k = t_handed;
  k.call = oxlu::this_call();
  k.slot = slot;
  std::memset(k.id, 0, sizeof k.id);
  std::memcpy(k.id, tkn_id, text_len(tkn_id, 16));
  k.dev = dev;
  k.ino = ino;
  k.ctime = ctime;
  k.size = size;
  k.kept = kept;
}

void bind_write_guard(bool bound) { sto::set_write_guard(bound ? &kGuard : nullptr); }

}  // namespace swd
