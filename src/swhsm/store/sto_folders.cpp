// Object store: the token folders it uses, held (sto_internal.h).
//
// A folder on the way to a token's store may belong to another user while
// root runs the store: a link there, or the path file, must not send root's
// writes to a folder of someone else's. The file layer's resolver judges
// and holds a token's folder in one step, and every file of the store in it
// is opened, made, renamed and removed through that descriptor; what this
// process keeps in a folder between calls (FolderReads) goes with the folder
// held, and starts afresh when the path leads to another folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "oxlu/file.h"
#include "oxlu/kept.h"
#include "oxlu/process.h"
#include "quarzel/lasting.h"
#include "sto_rules.h"

namespace sto {
namespace {

// As many as the list cache has slots; one more folder in use evicts the
// oldest.
struct Slot {
  char dir[STO_PATH_LEN];
  std::shared_ptr<const HeldFolder> held;
};
// Lasting: a host's exit does not let go of a folder under its threads
// still calling.
quarzel::Lasting<Slot[STO_CACHE_SLOTS]> g_held_kept;
Slot (&g_held)[STO_CACHE_SLOTS] = *g_held_kept;
size_t g_next_slot = 0;
std::mutex g_held_mutex;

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

// Out of descriptors, every file and folder kept goes; after a change, those
// whose names no longer lead to them (a call under way keeps what it uses).
void let_go(bool all) noexcept {
  std::shared_ptr<const HeldFolder> held[STO_CACHE_SLOTS];
  char dirs[STO_CACHE_SLOTS][STO_PATH_LEN];
  {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    for (size_t i = 0; i < STO_CACHE_SLOTS; ++i) {
      held[i] = g_held[i].held;
      std::memcpy(dirs[i], g_held[i].dir, sizeof dirs[i]);
    }
  }
  for (size_t i = 0; i < STO_CACHE_SLOTS; ++i) {
    if (!held[i]) continue;
    struct stat now {};
    const bool stands =
        !all && held[i]->folder->intact() && ::stat(dirs[i], &now) == 0 && held[i]->folder->is(now);
    held[i]->reads.let_go_of(!stands, held[i]->folder->fd());
    if (stands) continue;
    std::shared_ptr<const HeldFolder> dropped;  // closed once the table is let go
    std::lock_guard<std::mutex> guard(g_held_mutex);
    if (g_held[i].held == held[i]) dropped = std::move(g_held[i].held);
  }
}
const bool g_lets_go = oxlu::on_let_go(let_go);

void use(TokenPaths* p, const HeldFolder& held) {
  p->fd = held.folder->fd();
  p->owner = {held.folder->uid(), held.folder->gid()};
  p->user = held.folder->user();
}

}  // namespace

std::shared_ptr<const HeldFolder> find_held(const char* dir) {
  std::lock_guard<std::mutex> guard(g_held_mutex);
  for (const Slot& s : g_held) {
    if (s.held && std::strcmp(s.dir, dir) == 0) return s.held;
  }
  return nullptr;
}

uint32_t refused() {
  // The line the file utilities gave, said as the store's refusals are.
  char text[1024] = {};
  (void)oxlu_file_error(text, sizeof text);
  return refuse_text(text);
}

uint32_t hold_folder(TokenPaths* p, std::shared_ptr<const HeldFolder>* out, int* err) {
  return guarded([&]() -> uint32_t {
    oxlu::FolderRef folder;
    const int rc = hold_store_folder(p->dir, &folder);
    if (rc == OXLU_E_NOENT) {
      *err = errno != 0 ? errno : ENOENT;
      return STO_ERR_NOT_FOUND;
    }
    if (rc != OXLU_OK) {
      if (errno == 0) return refused();
      oxlu_note_file_error("open", p->dir, errno);
      return STO_ERR_FAILED;
    }
    // What this process keeps in the folder stays with it while the path
    // leads there.
    std::shared_ptr<const HeldFolder> held = find_held(p->dir);
    if (!held || held->folder != folder) {
      // Held for this call only where the share of kept descriptors is
      // spent.
      const bool kept = folder->kept();
      held = std::make_shared<const HeldFolder>(std::move(folder));
      if (kept) keep_held(p->dir, held);
    }
    use(p, *held);
    *out = std::move(held);
    return STO_OK;
  });
}

int remove_token_folder(const TokenPaths& p) {
  // By its name in the folder it lies in (held too), once that name is
  // found to name the folder held: nothing else of that name goes.
  oxlu::FolderRef parent;
  if (const int rc = hold_store_folder(p.hsm, &parent); rc != OXLU_OK) {
    if (errno == 0) errno = rc == OXLU_E_NOENT ? ENOENT : EPERM;
    return -1;
  }
  const char* name = name_in_folder(p.dir);
  struct stat at {}, held {};
  if (::fstat(p.fd, &held) != 0 || ::fstatat(parent->fd(), name, &at, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(at.st_mode)) {
    // A link in its place: the link goes only where it leads to the folder
    // held.
    struct stat to {};
    if (!S_ISLNK(at.st_mode) || ::fstatat(parent->fd(), name, &to, 0) != 0 || to.st_dev != held.st_dev ||
        to.st_ino != held.st_ino) {
      errno = ENOENT;  // the folder held is no longer there
      return -1;
    }
    return ::unlinkat(parent->fd(), name, 0);
  }
  if (at.st_dev != held.st_dev || at.st_ino != held.st_ino) {
    errno = ENOENT;
    return -1;
  }
  return ::unlinkat(parent->fd(), name, AT_REMOVEDIR);
}

void forget_held_folders() {
  {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    for (Slot& s : g_held) s = Slot{};
  }
  // A fresh start holds no folder: one moved meanwhile is judged anew.
  oxlu::forget_held_folders();
}

void forget_parents_held_folders() {
  // Renewed whole, never released: a thread of the parent may have been
  // putting a folder in a slot, whose reference it had let go of (the count
  // it pointed at freed) and not yet replaced. The parent's descriptors stay
  // open.
  oxlu::renew(g_held_mutex);
  oxlu::renew(g_held);
  g_next_slot = 0;
}

}  // namespace sto

extern "C" void Sto_Finalize(void) { sto::forget_held_folders(); }
