// Whether the token list still names a token (swd_listed.h).
//
// The list's answer is kept, process-wide, with the list's file held open
// (so that its inode number cannot pass to another file) and its change
// time and size: while the list's name still leads to that file, unchanged,
// the list is what it was when read. Every writer of the list renames a
// new file into place (a new inode), and an edit by hand in place changes
// the change time, so one lstat proves the answer still stands; anything
// else reads the list again. The open of a session asks it each time, at
// the cost of that lstat.
#include "swd_listed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "oxlu/file.h"
#include "oxlu/held_locks.h"
#include "oxlu/kept.h"
#include "oxlu/process.h"
#include "quarzel/lasting.h"
#include "swd_list.h"
#include "swd_records.h"
#include "swd_state.h"

namespace swd {
namespace {

// The list as last read: its file kept open, what a look at its name must
// find again, and the tokens it names.
struct ListSeen {
  std::shared_ptr<const oxlu::KeptFd> file;
  timespec ctime{};
  off_t size = 0;
  uint8_t ids[SWD_MAX_TOKENS][16] = {};

  [[nodiscard]] bool held() const noexcept { return file && file->kept(); }
  [[nodiscard]] bool names(const uint8_t (&id)[16]) const noexcept {
    static constexpr uint8_t kNone[16] = {};
    for (const auto& listed : ids) {
      if (std::memcmp(listed, kNone, sizeof kNone) != 0 && std::memcmp(listed, id, sizeof id) == 0) return true;
    }
    return false;
  }
};

// Lasting: a host's exit does not close it under its threads still calling.
std::mutex g_mutex;
quarzel::Lasting<ListSeen> g_seen_kept;
ListSeen& g_seen = *g_seen_kept;

bool same_file(const struct stat& st, const oxlu::KeptFd& file, const timespec& ctime, off_t size) {
  return S_ISREG(st.st_mode) && file.is(st) && st.st_ctim.tv_sec == ctime.tv_sec &&
         st.st_ctim.tv_nsec == ctime.tv_nsec && st.st_size == size;
}

// Whether the list's name still leads to `file`, unchanged (one lstat).
bool stands(const oxlu::KeptFd& file, const timespec& ctime, off_t size) {
  char path[SWD_PATH_LEN];
  struct stat st{};
  return hsm_file(HsmFile::token_list, path) == 0 && ::lstat(path, &st) == 0 && same_file(st, file, ctime, size);
}

// Out of descriptors, the kept list goes; after a change, once its file no
// longer stands at the list's name.
void let_go(bool all) noexcept {
  ListSeen dropped;  // let go of once the lock is
  std::lock_guard<std::mutex> guard(g_mutex);
  if (!g_seen.held()) return;
  if (all || !stands(*g_seen.file, g_seen.ctime, g_seen.size)) dropped = std::move(g_seen);
}
const bool g_lets_go = oxlu::on_let_go(let_go);

// Reads the list and answers from it; its answer is kept only where the
// list's name led to one file, unchanged, from before the read to after it
// (the file opened first, and looked at by name again after the read).
bool read_anew(const uint8_t (&id)[16]) {
  oxlu::FolderRef hsm;
  if (hsm_folder(&hsm) != OXLU_OK) return true;
  const char* name = hsm_file_name(HsmFile::token_list);
  struct stat st{};
  // Nothing but a file of its own opened, listed as the files kept are.
  const int fd = oxlu::open_held_lock(&st, [&](struct stat* opened) {
    return oxlu::open_if_regular(oxlu::At{hsm, name}, O_RDONLY, false, opened);
  });
  TokenList list;
  uint32_t code = 0;
  if (read_token_list(&list, &code) != ListRead::ok) {
    if (fd >= 0) oxlu::close_held_lock(fd);
    return true;
  }
  const bool listed = list.names(id);
  if (fd < 0) return listed;
  std::shared_ptr<oxlu::KeptFd> kept;
  try {
    kept = std::make_shared<oxlu::KeptFd>();
  } catch (const std::bad_alloc&) {
  }
  struct stat now{};
  const bool unchanged = ::fstatat(hsm->fd(), name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
                         now.st_ino == st.st_ino && now.st_ctim.tv_sec == st.st_ctim.tv_sec &&
                         now.st_ctim.tv_nsec == st.st_ctim.tv_nsec && now.st_size == st.st_size;
  // Kept only where the share of kept descriptors leaves room: without it,
  // every open reads the list.
  if (!kept || !unchanged || !kept->adopt(fd, st)) {
    oxlu::close_held_lock(fd);
    return listed;
  }
  ListSeen seen;
  seen.file = std::move(kept);
  seen.ctime = st.st_ctim;
  seen.size = st.st_size;
  for (size_t i = 0; i < SWD_MAX_TOKENS; ++i) std::memcpy(seen.ids[i], list.tokens.TknId[i], 16);
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::swap(g_seen, seen);
  }
  return listed;  // the list seen before is let go of here, outside the lock
}

}  // namespace

bool token_still_listed(const uint8_t* id) {
  uint8_t key[16] = {};
  std::memcpy(key, id, text_len(id, sizeof key));
  std::shared_ptr<const oxlu::KeptFd> file;
  timespec ctime{};
  off_t size = 0;
  bool listed = false;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_seen.held()) {
      file = g_seen.file;
      ctime = g_seen.ctime;
      size = g_seen.size;
      listed = g_seen.names(key);
    }
  }
  if (file && stands(*file, ctime, size)) return listed;
  return read_anew(key);
}

void forget_listed() {
  ListSeen dropped;
  std::lock_guard<std::mutex> guard(g_mutex);
  dropped = std::move(g_seen);
}

void forget_parent_listed() {
  // Dropped, never ended: a thread of the parent may have held the lock.
  oxlu::renew(g_mutex);
  oxlu::renew(g_seen);
}

}  // namespace swd
