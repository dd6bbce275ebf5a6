// The temporary files of writers that are gone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "file_internal.h"
#include "oxlu/held_locks.h"
#include "oxlu/kept.h"

using namespace oxlu::internal;

namespace oxlu {

bool is_temp_name(const char* name) {
  // "<name>.tmp.<digits>.<digits>", as create_temp makes them.
  const char* t = std::strstr(name, ".tmp.");
  if (t == nullptr || t == name) return false;
  for (;;) {
    const char* p = t + 5;
    const char* dot = std::strchr(p, '.');
    bool ok = dot != nullptr && dot != p && dot[1] != '\0';
    for (const char* q = p; ok && q < dot; ++q) ok = *q >= '0' && *q <= '9';
    for (const char* q = dot == nullptr ? p : dot + 1; ok && *q != '\0'; ++q) ok = *q >= '0' && *q <= '9';
    if (ok) return true;
    t = std::strstr(t + 1, ".tmp.");  // a later occurrence may be the suffix
    if (t == nullptr) return false;
  }
}

namespace {

// Whether the entry is a regular file, as create_temp makes them: a link,
// FIFO or folder of a temporary file's name is no writer's leftover.
bool regular_entry(DIR* d, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_REG;
  struct stat st {};
  return ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The place of `name` in the folder being cleared: a held folder, or a
// folder by its path.
struct TempsFolder {
  const Folder* held;
  const char* path;
  bool loc(const char* name, Loc* out) const {
    if (held != nullptr) return loc_in(*held, name, out);
    const char* sep = (path[0] != '\0' && path[std::strlen(path) - 1] == '/') ? "" : "/";
    PathBuf p;
    return make_path(&p, "%s%s%s", path, sep, name) && loc_of_path(p.s, out);
  }
};

// remove_dead_temps in `in`, of the files `ours` names; with `only` set, of
// the file of that name alone.
int remove_dead_temps_in(const TempsFolder& in, bool (*ours)(const char* name), const char* only) {
  const int dfd = open_with_room([&] {
    return in.held != nullptr ? ::openat(in.held->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : ::open(in.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  int removed = 0;
  const size_t only_len = only == nullptr ? 0 : std::strlen(only);
  while (dirent* e = ::readdir(d)) {
    if (!is_temp_name(e->d_name)) continue;
    if (!regular_entry(d, e)) continue;
    // "<only>.tmp.<pid>.<n>": the name before its last ".tmp." is `only`.
    if (only != nullptr && (std::strncmp(e->d_name, only, only_len) != 0 ||
                            std::strncmp(e->d_name + only_len, ".tmp.", 5) != 0 ||
                            std::strstr(e->d_name + only_len + 1, ".tmp.") != nullptr))
      continue;
    // The file it would have replaced: the name before the last ".tmp.".
    const char* cut = nullptr;
    for (const char* t = std::strstr(e->d_name, ".tmp."); t != nullptr; t = std::strstr(t + 1, ".tmp.")) cut = t;
    char target_name[NAME_MAX + 1];
    if (cut == nullptr || static_cast<size_t>(cut - e->d_name) >= sizeof target_name) continue;
    std::memcpy(target_name, e->d_name, static_cast<size_t>(cut - e->d_name));
    target_name[cut - e->d_name] = '\0';
    if (ours != nullptr && !ours(target_name)) continue;
    Loc tmp, target, lock;
    if (!in.loc(e->d_name, &tmp) || !in.loc(target_name, &target) || !loc_with_suffix(target, ".lock", &lock)) continue;
    // Only the system's own leftovers: a third user's file of that name is his.
    struct stat tst {};
    if (::fstatat(tmp.dir, tmp.name.s, &tst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (in.held != nullptr && tst.st_uid != in.held->uid() && tst.st_uid != ::geteuid() && tst.st_uid != 0) continue;
    // A writer creates its temporary file only while it holds the file's
    // writer lock, and renames or removes it before letting go: a free lock
    // means nobody will ever commit this one.
    // Opened as a companion is (no link followed, nothing but a regular
    // file opened): what is not one guards no writer.
    struct stat held {};
    const int fd = oxlu::open_held_lock(&held, [&](struct stat* st) { return open_regular_at(lock, O_RDONLY, false, st); });
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      oxlu::close_held_lock(fd);
      continue;  // a live writer
    }
    if (::unlinkat(tmp.dir, tmp.name.s, 0) == 0) ++removed;
    if (fd >= 0) release_lock(fd);
  }
  ::closedir(d);
  return removed;
}

}  // namespace

int remove_dead_temps(const char* dir, bool (*ours)(const char* name)) {
  if (dir == nullptr || ours == nullptr) return 0;
  return remove_dead_temps_in(TempsFolder{nullptr, dir}, ours, nullptr);
}

int remove_dead_temps(const FolderRef& in, bool (*ours)(const char* name)) {
  if (!in || ours == nullptr) return 0;
  return remove_dead_temps_in(TempsFolder{in.get(), nullptr}, ours, nullptr);
}

int remove_dead_temps_of(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return remove_dead_temps_in(TempsFolder{nullptr, "."}, nullptr, path);
  if (slash[1] == '\0') return 0;
  PathBuf dir;
  if (!make_path(&dir, "%.*s", static_cast<int>(slash - path + 1), path)) return 0;
  return remove_dead_temps_in(TempsFolder{nullptr, dir.c_str()}, nullptr, slash + 1);
}

int remove_dead_temps_of(At at) {
  if (!at.in || at.name == nullptr || at.name[0] == '\0' || std::strchr(at.name, '/') != nullptr) return 0;
  return remove_dead_temps_in(TempsFolder{at.in.get(), nullptr}, nullptr, at.name);
}

}  // namespace oxlu
