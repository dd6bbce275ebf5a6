// The folders held (oxlu/folder.h): resolved once, kept between calls, and
// checked at each use against where their paths lead now.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "folder_internal.h"
#include "oxlu/process.h"
#include "quarzel/lasting.h"

namespace oxlu {
namespace {

bool foreign(uid_t owner) { return owner != 0 && owner != ::geteuid(); }

// As many as the HSM's folder, its tokens' and the stores of a few HSMs
// need; one more in use lets go of the one used longest ago, which is
// resolved again at its next use.
constexpr size_t kSlots = 32;
// No namer: a key no path file's owner has.
constexpr long kNoNamer = -1;

// A folder is held for the path it was named by, the owner of the path file
// that named it, and the user it was judged for: the same path judged for
// root (after a seteuid) may be refused where it was another user's choice.
struct Slot {
  char key[kFolderPathMax];
  long namer = kNoNamer;
  uid_t user = 0;
  uint64_t used = 0;
  FolderRef held;
};
// Lasting: a host's exit does not let go of a folder under its threads
// still calling.
quarzel::Lasting<Slot[kSlots]> g_slots_kept;
Slot (&g_slots)[kSlots] = *g_slots_kept;
uint64_t g_tick = 0;
std::mutex g_mutex;

bool holds(const Slot& s, const char* key, long namer, uid_t user) {
  return s.held && s.namer == namer && s.user == user && std::strcmp(s.key, key) == 0;
}

FolderRef find(const char* key, long namer, uid_t user) {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (Slot& s : g_slots) {
    if (holds(s, key, namer, user)) {
      s.used = ++g_tick;
      return s.held;
    }
  }
  return nullptr;
}

void keep(const char* key, long namer, uid_t user, const FolderRef& held) {
  std::lock_guard<std::mutex> guard(g_mutex);
  Slot* slot = nullptr;
  for (Slot& s : g_slots) {
    if (holds(s, key, namer, user)) {
      slot = &s;
      break;
    }
    if (slot == nullptr || !s.held || (slot->held && s.used < slot->used)) slot = &s;
  }
  std::snprintf(slot->key, sizeof slot->key, "%s", key);
  slot->namer = namer;
  slot->user = user;
  slot->used = ++g_tick;
  slot->held = held;
}

// The folder a path file's value names, judged as its owner could have
// chosen it: his, or where it is still to be made, the deepest that is.
int judge_named(const Namer& namer, const char* base, int rc, const internal::WalkEnd& end) {
  if (!foreign(namer.owner) || (rc != OXLU_OK && rc != OXLU_E_NOENT)) return rc;
  struct stat there = end.st;  // the folder, or the deepest there is (-1: the working directory)
  if (end.fd < 0 && ::stat(".", &there) != 0) return rc;
  if (there.st_uid == namer.owner) return rc;
  char real[PATH_MAX];
  const char* at = end.fd >= 0 ? internal::where_is(end.fd, rc == OXLU_OK ? base : ".", real) : ".";
  if (rc == OXLU_OK) {
    oxlu_note_problem("%s leads to %s, which belongs to uid %u, not to uid %u who owns %s: not used", namer.file, at,
                      static_cast<unsigned>(there.st_uid), static_cast<unsigned>(namer.owner), namer.file);
  } else {
    oxlu_note_problem("%s leads to %s, to be made in %s, which belongs to uid %u, not to uid %u who owns %s: not used",
                      namer.file, base, at, static_cast<unsigned>(there.st_uid), static_cast<unsigned>(namer.owner),
                      namer.file);
  }
  errno = 0;
  return OXLU_E_IO;
}

// A folder the system makes where its path file names it (namer->makes),
// found root's and empty: finished as the levels it makes below are, given
// to the owner of the folder it stands in, where the path file may send the
// system there (its owner's folder, when he is neither root nor the user
// running).
void finish_named(const Namer& namer, internal::WalkEnd* end) {
  if (!namer.makes || end->st.st_uid != 0 || ::geteuid() != 0) return;
  const int up = open_with_room([&] { return ::openat(end->fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (up < 0) return;
  struct stat above {};
  if (::fstat(up, &above) == 0 && (!foreign(namer.owner) || above.st_uid == namer.owner)) {
    internal::finish_made_level(end->fd, above, &end->st);
  }
  ::close(up);
}

// The folder `base` (the working directory for ""), from the working
// directory: at once where no link stands on the way, else walked. `named`:
// it is the folder the path file names itself, no levels put after it.
int resolve_base(const char* base, const Namer* namer, bool named, internal::WalkEnd* end) {
  int rc = OXLU_OK;
  end->fd = internal::open_without_links(AT_FDCWD, base);
  if (end->fd >= 0) {
    if (::fstat(end->fd, &end->st) != 0) rc = OXLU_E_IO;
  } else {
    struct stat cwd {};
    rc = ::stat(".", &cwd) == 0 ? internal::walk(AT_FDCWD, cwd, base, "", false, Make::no, end) : OXLU_E_IO;
  }
  if (rc == OXLU_OK && named && namer != nullptr) finish_named(*namer, end);
  if (namer != nullptr) rc = judge_named(*namer, base, rc, *end);
  if (rc != OXLU_OK && end->fd >= 0) {
    const int e = errno;
    ::close(end->fd);
    end->fd = -1;
    errno = e;
  }
  return rc;
}

// Out of descriptors, every folder held goes; after a change, those whose
// paths no longer lead to them (a call under way keeps the one it uses until
// it ends).
void let_go(bool all) noexcept {
  FolderRef dropped[kSlots];
  size_t n = 0;
  std::lock_guard<std::mutex> guard(g_mutex);
  for (Slot& s : g_slots) {
    if (!s.held) continue;
    struct stat now {};
    if (!all && ::stat(s.key[0] != '\0' ? s.key : ".", &now) == 0 && s.held->is(now)) continue;
    dropped[n++] = std::move(s.held);  // closed once the table is let go
  }
}
const bool g_lets_go = on_let_go(let_go);

}  // namespace

Folder::Folder(int fd, const struct stat& st, const char* path, bool keep) noexcept
    : fd_(fd),
      dev_(st.st_dev),
      ino_(st.st_ino),
      uid_(st.st_uid),
      gid_(st.st_gid),
      user_(::geteuid()),
      process_(this_process()) {
  std::snprintf(path_, sizeof path_, "%s", path);
  // Kept: a copy listed for children takes its place.
  if (keep && kept_.keep_copy_of(fd, st)) {
    ::close(fd);
    fd_ = kept_.number();
  }
}

Folder::~Folder() {
  if (kept_.kept()) {
    kept_.release();
  } else if (own_descriptor()) {
    ::close(fd());
  }
}

bool Folder::intact() const noexcept { return intact_for(::geteuid()); }

bool Folder::own_descriptor() const noexcept {
  const int fd = fd_.load(std::memory_order_relaxed);
  if (fd < 0 || process_ != this_process()) return false;
  if (kept_.kept()) {
    if (kept_.fd() >= 0) return true;
  } else if (struct stat st {}; ::fstat(fd, &st) == 0 && is(st)) {
    return true;
  }
  fd_.store(-1, std::memory_order_relaxed);  // its number is another file's now: never used or closed again
  return false;
}

const char* leaf_of(const char* prefix) noexcept {
  const char* slash = std::strrchr(prefix, '/');
  return slash == nullptr ? prefix : slash + 1;
}

int hold_folder(const char* prefix, const char* rest, const Namer* namer, FolderRef* out, Make make) {
  if (prefix == nullptr || rest == nullptr || out == nullptr) return OXLU_E_ARG;
  // Joined first: the base is the folder the prefix's last name lands in.
  const char* leaf = leaf_of(prefix);
  const size_t base_len = static_cast<size_t>(leaf - prefix);
  char base[kFolderPathMax], shown[kFolderPathMax];
  int n = std::snprintf(base, sizeof base, "%.*s", static_cast<int>(base_len), prefix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof base) return OXLU_E_ARG;
  char tail[kFolderPathMax] = "";
  if (rest[0] != '\0') {
    n = std::snprintf(tail, sizeof tail, "%s%s", leaf, rest);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tail) return OXLU_E_ARG;
  }
  const size_t tail_len = std::strlen(tail);
  n = std::snprintf(shown, sizeof shown, "%s%s%s", base, tail, tail_len > 0 && tail[tail_len - 1] != '/' ? "/" : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof shown) return OXLU_E_ARG;
  const long key_namer = namer != nullptr ? static_cast<long>(namer->owner) : kNoNamer;
  const uid_t user = ::geteuid();

  // Held already, and the path still leads to it.
  if (FolderRef held = find(shown, key_namer, user)) {
    struct stat now {};
    if (held->intact_for(user) && ::stat(shown[0] != '\0' ? shown : ".", &now) == 0 && held->is(now)) {
      held->saw(now);
      *out = std::move(held);
      return OXLU_OK;
    }
  }

  internal::WalkEnd end;
  int rc = resolve_base(base, namer, tail_len == 0, &end);
  if (rc != OXLU_OK) return rc;
  if (tail_len > 0) {
    internal::WalkEnd below;
    rc = internal::walk(end.fd, end.st, tail, base, true, make, &below);
    ::close(end.fd);
    end = below;
    if (rc != OXLU_OK) {
      if (end.fd >= 0) ::close(end.fd);
      return rc;
    }
  }
  FolderRef made;
  try {
    made = std::make_shared<const Folder>(end.fd, end.st, shown, true);
  } catch (...) {
    ::close(end.fd);
    errno = ENOMEM;
    return OXLU_E_IO;
  }
  // Held for this call only where the share of kept descriptors is spent.
  if (made->kept()) keep(shown, key_namer, user, made);
  *out = std::move(made);
  return OXLU_OK;
}

int read_path_file(const char* path, void* buf, size_t cap, size_t* len, uid_t* owner) {
  internal::Loc file;
  if (owner == nullptr || !internal::loc_of_path(path, &file)) return OXLU_E_ARG;
  // What stands at the name, and whose folder it stands in: a link there is
  // that owner's choice, where he is neither the user running nor root.
  struct stat at {}, st {};
  const bool looked = ::lstat(path, &at) == 0;
  char folder[kFolderPathMax];
  internal::folder_part(path, folder);
  struct stat holder {};
  const bool seen = ::stat(folder, &holder) == 0;
  const bool judged = seen && foreign(holder.st_uid);
  // In a folder open to all (sticky, anyone may add a name), only its
  // owner's link or the running user's is followed, as the kernel's
  // protected_symlinks has it.
  const bool shared = seen && (holder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  const auto refused_link = [&](const struct stat& l) {
    const bool others = S_ISLNK(l.st_mode) && l.st_uid != holder.st_uid && l.st_uid != ::geteuid();
    if (!others || (!shared && (!judged || l.st_uid == 0))) return false;
    oxlu_note_problem("%s is a link of uid %u in %s, which belongs to uid %u: not used", path,
                      static_cast<unsigned>(l.st_uid), folder, static_cast<unsigned>(holder.st_uid));
    errno = 0;
    return true;
  };
  if (looked && refused_link(at)) return OXLU_E_IO;
  const int rc = internal::read_file(file, buf, cap, len, internal::Place::read, &st);
  if (rc != OXLU_OK) return rc;
  const auto unread = [&] {
    std::memset(buf, 0, *len);
    *len = 0;
    errno = 0;
    return OXLU_E_IO;
  };
  // The file read, judged by its descriptor: one reached through a link
  // (the one looked at, or one put there since) must be the folder owner's.
  const bool direct = looked && S_ISREG(at.st_mode) && at.st_dev == st.st_dev && at.st_ino == st.st_ino;
  if (shared && !direct && !(looked && S_ISLNK(at.st_mode))) {
    // Something else stood at the name when it was read, in a folder where
    // anyone may put a link: what stands there now is judged.
    struct stat again {};
    const bool there = ::lstat(path, &again) == 0;
    if (there && refused_link(again)) return unread();
    if (!there || (!S_ISLNK(again.st_mode) && (again.st_dev != st.st_dev || again.st_ino != st.st_ino))) {
      oxlu_note_problem("%s changed while it was read, in %s, which is open to all: not used", path, folder);
      return unread();
    }
  }
  if (judged && !direct && st.st_uid != holder.st_uid) {
    char real[PATH_MAX];
    oxlu_note_problem("%s leads to %s, which belongs to uid %u, not to uid %u who owns %s: not used", path,
                      ::realpath(path, real) != nullptr ? real : path, static_cast<unsigned>(st.st_uid),
                      static_cast<unsigned>(holder.st_uid), folder);
    return unread();
  }
  *owner = st.st_uid;
  return OXLU_OK;
}

int open_folder_in(const FolderRef& in, const char* name, FolderRef* out, Make make) {
  if (!in || name == nullptr || out == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) {
    return OXLU_E_ARG;
  }
  char shown[kFolderPathMax];
  const int n = std::snprintf(shown, sizeof shown, "%s%s/", in->path(), name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof shown) return OXLU_E_ARG;
  if (!in->intact()) {
    errno = EBADF;
    return OXLU_E_IO;
  }
  struct stat in_st {};
  if (::fstat(in->fd(), &in_st) != 0) return OXLU_E_IO;
  internal::WalkEnd end;
  const int rc = internal::walk(in->fd(), in_st, name, in->path(), true, make, &end);
  if (rc != OXLU_OK) {
    if (end.fd >= 0) ::close(end.fd);
    return rc;
  }
  try {
    *out = std::make_shared<const Folder>(end.fd, end.st, shown, false);
  } catch (...) {
    ::close(end.fd);
    errno = ENOMEM;
    return OXLU_E_IO;
  }
  return OXLU_OK;
}

void forget_held_folders() noexcept {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (Slot& s : g_slots) s.held.reset();
}

void forget_parents_held_folders() noexcept {
  // Dropped, never ended: a thread of the parent may have held the table's
  // lock, or been using a folder, at the fork.
  renew(g_mutex);
  renew(g_slots);
}

}  // namespace oxlu
