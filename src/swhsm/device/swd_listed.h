// Whether the token list still names a token: a token the list no longer
// names is gone, for its sessions and for new ones, whatever is left of it
// on the disk (a deletion leaves the files behind a token folder that is a
// link). Asked on the slow paths only: where a session's check finds the
// change stamp moved (it reads the token file then anyway) and where a
// session is opened.
#pragma once

#include <cstdint>

namespace swd {

// Whether the token list names token `id` (16 bytes, zero-padded). The
// answer of the last read of the list is kept, with the list's file held
// open, for as long as the list's name leads to that same file, unchanged
// (one lstat): every writer of the list renames a new file into place, and a
// change by hand in place changes its change time. Otherwise the list is
// read again. A list that cannot be read (missing, busy) tells of no token
// gone: true.
[[nodiscard]] bool token_still_listed(const uint8_t* id);
// Lets go of the kept list (a finalisation).
void forget_listed();
// In a child: the parent's kept list is forgotten (its descriptor was closed
// as the child began), and the lock a thread of the parent may have held.
void forget_parent_listed();

}  // namespace swd
