// The temporary files of writers that are gone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "file_internal.h"
#include "oxlu/held_locks.h"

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

// remove_dead_temps in `dir`, of the files `ours` names; with `only` set, of
// the file of that name alone.
int remove_dead_temps_in(const char* dir, bool (*ours)(const char* name), const char* only) {
  if (dir == nullptr) return 0;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  int removed = 0;
  const size_t only_len = only == nullptr ? 0 : std::strlen(only);
  const char* sep = (dir[0] != '\0' && dir[std::strlen(dir) - 1] == '/') ? "" : "/";
  while (dirent* e = ::readdir(d)) {
    if (!is_temp_name(e->d_name)) continue;
    if (!regular_entry(d, e)) continue;
    // "<only>.tmp.<pid>.<n>": the name before its last ".tmp." is `only`.
    if (only != nullptr && (std::strncmp(e->d_name, only, only_len) != 0 ||
                            std::strncmp(e->d_name + only_len, ".tmp.", 5) != 0 ||
                            std::strstr(e->d_name + only_len + 1, ".tmp.") != nullptr))
      continue;
    PathBuf tmp;
    if (!make_path(&tmp, "%s%s%s", dir, sep, e->d_name)) continue;
    // The file it would have replaced: the name before the last ".tmp.".
    const char* cut = nullptr;
    for (const char* t = std::strstr(tmp.s, ".tmp."); t != nullptr; t = std::strstr(t + 1, ".tmp.")) cut = t;
    PathBuf target;
    PathBuf lock;
    if (cut == nullptr || !make_path(&target, "%.*s", static_cast<int>(cut - tmp.s), tmp.s) ||
        !lock_path_of(target.c_str(), &lock))
      continue;
    if (ours != nullptr && !ours(target.s + (std::strlen(tmp.s) - std::strlen(e->d_name)))) continue;
    // A writer creates its temporary file only while it holds the file's
    // writer lock, and renames or removes it before letting go: a free lock
    // means nobody will ever commit this one.
    // Opened as a companion is (no link followed, nothing but a regular
    // file opened): what is not one guards no writer.
    struct stat held {};
    const int fd = oxlu::open_held_lock(
        &held, [&](struct stat* st) { return open_if_regular(lock.c_str(), O_RDONLY, false, st); });
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      oxlu::close_held_lock(fd);
      continue;  // a live writer
    }
    if (::unlink(tmp.c_str()) == 0) ++removed;
    if (fd >= 0) release_lock(fd);
  }
  ::closedir(d);
  return removed;
}

}  // namespace

int remove_dead_temps(const char* dir, bool (*ours)(const char* name)) {
  return ours == nullptr ? 0 : remove_dead_temps_in(dir, ours, nullptr);
}

int remove_dead_temps_of(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return remove_dead_temps_in(".", nullptr, path);
  if (slash[1] == '\0') return 0;
  PathBuf dir;
  if (!make_path(&dir, "%.*s", static_cast<int>(slash - path + 1), path)) return 0;
  return remove_dead_temps_in(dir.c_str(), nullptr, slash + 1);
}

}  // namespace oxlu
