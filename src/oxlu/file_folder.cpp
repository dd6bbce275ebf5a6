// Whose folders a path may lead to (see oxlu::folder_may_be_used). A folder's
// owner decides where the links in it lead, and a path file's owner where it
// sends the HSM; the user running may be someone else (root administering a
// service account's HSM) and must then go only where that owner could have
// gone himself: a link in nobody's folder to /etc, or a path file of
// nobody's naming /dev/, would otherwise have root write there.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "file_internal.h"

namespace oxlu {
namespace {

// Whether `owner`'s choices bind the user running: not when they are that
// user's own or root's.
bool foreign(uid_t owner) { return owner != 0 && owner != ::geteuid(); }

// Where `path` leads, for the refusal's words: the folder itself when it can
// be told, else the path as given.
const char* where(const char* path, char (&buf)[PATH_MAX]) {
  return ::realpath(path, buf) != nullptr ? buf : path;
}

// The folder the last component of `path[0, end)` stands in, as the path
// names it ("." for a bare name).
void folder_part(const char* path, size_t end, internal::PathBuf* folder) {
  size_t cut = end;
  while (cut > 0 && path[cut - 1] != '/') --cut;
  while (cut > 1 && path[cut - 1] == '/') --cut;
  if (cut == 0) {
    std::memcpy(folder->s, ".", 2);
  } else {
    std::memcpy(folder->s, path, cut);
    folder->s[cut] = '\0';
  }
}

// Whether the link at `at` (`link` its lstat, `target` the stat of what it
// leads to), standing in a folder of `holder`'s, may be followed: always
// where `holder` is the user running or root; else only a link of his (or
// root's, or the running user's) to something of his. Refused, noted, when
// not.
bool may_follow(const char* at, const struct stat& link, const struct stat& target, uid_t holder) {
  if (!foreign(holder)) return true;
  const bool holders_link = link.st_uid == holder || link.st_uid == 0 || link.st_uid == ::geteuid();
  if (holders_link && target.st_uid == holder) return true;
  internal::PathBuf folder;
  folder_part(at, std::strlen(at), &folder);
  if (!holders_link) {
    oxlu_note_problem("%s is a link of uid %u in %s, which belongs to uid %u: not used", at,
                      static_cast<unsigned>(link.st_uid), folder.s, static_cast<unsigned>(holder));
  } else {
    char real[PATH_MAX];
    oxlu_note_problem("%s leads to %s, which belongs to uid %u, not to uid %u who owns %s: not used", at,
                      where(at, real), static_cast<unsigned>(target.st_uid), static_cast<unsigned>(holder), folder.s);
  }
  errno = 0;
  return false;
}

}  // namespace

bool folder_may_be_used(const char* path, const char* named_by) {
  if (path == nullptr || path[0] == '\0') return true;
  char real[PATH_MAX];
  struct stat st {};
  // A path file that is a link is judged as a link first: in a folder of
  // another owner's it may lead only to a file of his, and that owner's
  // file decides where the HSM goes.
  if (struct stat link {}; named_by != nullptr && ::lstat(named_by, &link) == 0 && S_ISLNK(link.st_mode) &&
                           ::stat(named_by, &st) == 0) {
    internal::PathBuf folder;
    folder_part(named_by, std::strlen(named_by), &folder);
    struct stat holder {};
    if (::stat(folder.s, &holder) == 0 && !may_follow(named_by, link, st, holder.st_uid)) return false;
  }
  if (named_by != nullptr && ::stat(named_by, &st) == 0 && foreign(st.st_uid)) {
    const uid_t file_owner = st.st_uid;
    // A folder not made yet is made in the deepest that is there, and would
    // be that folder owner's.
    internal::PathBuf there;
    if (!internal::make_path(&there, "%s", path)) return true;  // too long to be used: named by the caller's open
    bool made = true;
    while (::stat(there.s, &st) != 0) {
      made = false;
      char* slash = std::strrchr(there.s, '/');
      while (slash != nullptr && slash != there.s && slash[1] == '\0') {  // trailing slashes
        *slash = '\0';
        slash = std::strrchr(there.s, '/');
      }
      if (slash == nullptr) {
        std::memcpy(there.s, ".", 2);
      } else {
        slash[slash == there.s ? 1 : 0] = '\0';
      }
      if ((std::strcmp(there.s, ".") == 0 || std::strcmp(there.s, "/") == 0) && ::stat(there.s, &st) != 0) return true;
    }
    if (st.st_uid != file_owner) {
      if (made) {
        oxlu_note_problem("%s leads to %s, which belongs to uid %u, not to uid %u who owns %s: not used", named_by,
                          where(path, real), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(file_owner),
                          named_by);
      } else {
        oxlu_note_problem(
            "%s leads to %s, to be made in %s, which belongs to uid %u, not to uid %u who owns %s: not used", named_by,
            path, where(there.s, real), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(file_owner), named_by);
      }
      errno = 0;
      return false;
    }
  }
  // Each level in turn, from where the path starts: the owner of the folder
  // a component stands in (`holder`) judges the link it may be.
  internal::PathBuf prefix;
  const size_t len = std::strlen(path);
  if (len >= sizeof prefix.s) return true;  // too long to be used: the caller's open fails, named
  if (::stat(path[0] == '/' ? "/" : ".", &st) != 0) return true;
  uid_t holder = st.st_uid;
  size_t i = path[0] == '/' ? 1 : 0;
  while (i < len) {
    const size_t start = i;
    while (i < len && path[i] != '/') ++i;
    const size_t end = i;
    while (i < len && path[i] == '/') ++i;
    if (end == start || (end - start == 1 && path[start] == '.')) continue;
    std::memcpy(prefix.s, path, end);
    prefix.s[end] = '\0';
    struct stat link {};
    // Missing from here on: made by the caller, level by level, each in a
    // folder so judged; anything else that fails is the caller's to name.
    if (::lstat(prefix.s, &link) != 0) return true;
    if (S_ISLNK(link.st_mode)) {
      if (::stat(prefix.s, &st) != 0) return true;  // a link to nowhere: nothing is made through it
      if (!may_follow(prefix.s, link, st, holder)) return false;
      holder = st.st_uid;
    } else {
      holder = link.st_uid;
    }
  }
  return true;
}


int open_folder_without_links(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // No openat2 (kernels before 5.6, or a filter that refuses it): the
  // path is judged level by level.
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) errno = ELOOP;
  return -1;
}
}  // namespace oxlu
