// What the resolver's parts share (folder_*.cpp); not for their callers.
#pragma once

#include <climits>
#include <cstddef>
#include <sys/stat.h>

#include "file_internal.h"
#include "oxlu/folder.h"

namespace oxlu::internal {

// Where a walk ended: the folder reached (its descriptor, the caller's to
// close; -1 for the working directory), and for a walk that met a missing
// name, where that name starts in the path.
struct WalkEnd {
  int fd = -1;
  struct stat st {};
  size_t missing_at = 0;
};

// Walks `path` from `from` (a descriptor, or AT_FDCWD; an absolute path from
// "/"), `from_st` its fstat, under the owner rule; names are shown as `shown`
// followed by the path. `own_levels`: the path's names are the system's own
// folders, where a third user's folder or link is not used and, with
// Make::missing, a missing one is made. OXLU_OK with end->fd a folder
// descriptor (O_PATH); OXLU_E_NOENT with the deepest folder reached;
// OXLU_E_IO refused (noted, errno 0) or failed (errno); OXLU_E_ARG too long.
[[nodiscard]] int walk(int from, const struct stat& from_st, const char* path, const char* shown, bool own_levels,
                       Make make, WalkEnd* end);
// A level the system makes (`level`, O_PATH, `*st` its fstat), found root's
// and empty in a folder of another user's (`above`) while root runs: root's
// own making cut short (killed, or out of descriptors, between its mkdirat
// and the hand-over), or another root process's at this very moment.
// Finished as that making would have: given to that user, through a
// descriptor of the very folder judged, only when it is a folder on the
// folder above's file system, root's and empty as that descriptor reads it
// (two processes handing it over give it to the same user). `*st` is then
// as it stands; anything else is left as it is, to be judged as found.
void finish_made_level(int level, const struct stat& above, struct stat* st);
// The folder at `path` from `from`, opened (O_PATH) only when no link stands
// anywhere on the way (openat2 with RESOLVE_NO_SYMLINKS): -1 otherwise, or
// where the kernel has no openat2 or a filter refuses it.
[[nodiscard]] int open_without_links(int from, const char* path);
// The folder part of a path as shown ("." for a bare name).
void folder_part(const char* path, char (&out)[kFolderPathMax]);
// The path the kernel knows `fd` by, or `fallback`.
[[nodiscard]] const char* where_is(int fd, const char* fallback, char (&buf)[PATH_MAX]);

}  // namespace oxlu::internal
