// Object store: the token folders it uses, judged and held (sto_internal.h).
//
// A folder on the way to a token's store may belong to another user while
// root runs the store: a link there, or the path file, must not send root's
// writes to a folder of someone else's (oxlu::folder_may_be_used). Walking
// every level on every call would cost a read of one object a dozen system
// calls, so the token's folder is judged when this process first opens it,
// and whenever its path has led to another folder since (one stat tells),
// and then held open by a descriptor that opens nothing (O_PATH): every file
// of the store in it is opened, made, renamed and removed through that
// descriptor, so a link put in the folder's place after it was judged
// never becomes where the store reads or writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "oxlu/file.h"
#include "oxlu/process.h"
#include "sto_rules.h"

namespace sto {

HeldFolder::HeldFolder(int f, const struct stat& st)
    : fd(f), dev(st.st_dev), ino(st.st_ino), process(oxlu::this_process()) {}

HeldFolder::~HeldFolder() {
  if (process == oxlu::this_process()) ::close(fd);
}

namespace {

// As many as the list cache has slots; one more folder in use evicts the
// oldest, which is judged again at its next use.
struct Slot {
  char dir[STO_PATH_LEN];
  std::shared_ptr<const HeldFolder> held;
};
Slot g_held[STO_CACHE_SLOTS];
size_t g_next_slot = 0;
std::mutex g_held_mutex;

// A path may be changed between the judging and the opening: tried again a
// few times, then refused.
constexpr int kTries = 4;

// The folder held for `dir`, when it is the one `st` describes (null: any).
std::shared_ptr<const HeldFolder> find_held(const char* dir, const struct stat* st) {
  std::lock_guard<std::mutex> guard(g_held_mutex);
  for (const Slot& s : g_held) {
    if (s.held && s.held->process == oxlu::this_process() && std::strcmp(s.dir, dir) == 0) {
      return st == nullptr || (s.held->dev == st->st_dev && s.held->ino == st->st_ino) ? s.held : nullptr;
    }
  }
  return nullptr;
}

void keep_held(const char* dir, const std::shared_ptr<const HeldFolder>& held) {
  std::lock_guard<std::mutex> guard(g_held_mutex);
  Slot* slot = nullptr;
  for (Slot& s : g_held) {
    if (s.held && std::strcmp(s.dir, dir) == 0) slot = &s;
  }
  if (slot == nullptr) {
    slot = &g_held[g_next_slot];
    g_next_slot = (g_next_slot + 1) % STO_CACHE_SLOTS;
  }
  std::snprintf(slot->dir, sizeof slot->dir, "%s", dir);
  slot->held = held;
}

}  // namespace

bool judge_folder(const char* path, const char* named_by) {
  if (oxlu::folder_may_be_used(path, named_by)) return true;
  // The line the file utilities gave, said as the store's refusals are.
  char text[1024] = {};
  (void)oxlu_file_error(text, sizeof text);
  (void)refuse_text(text);
  return false;
}

uint32_t hold_folder(TokenPaths* p, std::shared_ptr<const HeldFolder>* out, int* err) {
  return guarded([&]() -> uint32_t {
    for (int tries = 0; tries < kTries; ++tries) {
      struct stat st {};
      if (::stat(p->dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        *err = st.st_mode == 0 ? errno : ENOTDIR;
        // Where it leads through a link of another owner's, that is said
        // rather than what is missing there.
        return judge_folder(p->dir, nullptr) ? STO_ERR_NOT_FOUND : STO_ERR_FAILED;
      }
      std::shared_ptr<const HeldFolder> held = find_held(p->dir, &st);
      if (!held) {
        // Opened (which opens nothing), judged, then found to be the folder
        // the path still leads to: the folder held is the one judged.
        const int fd = ::open(p->dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
          *err = errno;
          return STO_ERR_NOT_FOUND;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
          oxlu_note_file_error("open", p->dir, errno);
          ::close(fd);
          return STO_ERR_FAILED;
        }
        try {
          held = std::make_shared<const HeldFolder>(fd, opened);
        } catch (...) {
          ::close(fd);
          throw;
        }
        if (!judge_folder(p->dir, nullptr)) return STO_ERR_FAILED;
        if (::stat(p->dir, &st) != 0 || st.st_dev != held->dev || st.st_ino != held->ino) continue;
        keep_held(p->dir, held);
      }
      p->fd = held->fd;
      p->owner = {st.st_uid, st.st_gid};
      *out = std::move(held);
      return STO_OK;
    }
    return refuse("%s changed while it was being opened, again and again: not used", p->dir);
  });
}

uint32_t held_folder(TokenPaths* p, std::shared_ptr<const HeldFolder>* out, int* err) {
  std::shared_ptr<const HeldFolder> held = find_held(p->dir, nullptr);
  if (!held) return hold_folder(p, out, err);
  p->fd = held->fd;
  *out = std::move(held);
  return STO_OK;
}

int remove_token_folder(const TokenPaths& p) {
  // By its name in the folder it lies in, once that name is found to lead
  // to the folder held: nothing else of that name goes.
  const int parent = ::open(p.hsm, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return -1;
  const char* name = name_in_folder(p.dir);
  struct stat to {}, at {}, held {};
  int rc = -1;
  if (::fstat(p.fd, &held) == 0 && ::fstatat(parent, name, &to, 0) == 0 &&
      ::fstatat(parent, name, &at, AT_SYMLINK_NOFOLLOW) == 0) {
    if (to.st_dev != held.st_dev || to.st_ino != held.st_ino) {
      errno = ENOENT;  // the folder held is no longer there
    } else {
      rc = ::unlinkat(parent, name, S_ISDIR(at.st_mode) ? AT_REMOVEDIR : 0);  // a link: the link
    }
  }
  const int e = errno;
  ::close(parent);
  errno = e;
  return rc;
}

void forget_held_folders() {
  std::lock_guard<std::mutex> guard(g_held_mutex);
  for (Slot& s : g_held) s = Slot{};
}

void forget_parents_held_folders() {
  oxlu::renew(g_held_mutex);
  for (Slot& s : g_held) s = Slot{};  // the parent's stay open (~HeldFolder)
}

}  // namespace sto

extern "C" void Sto_Finalize(void) { sto::forget_held_folders(); }
