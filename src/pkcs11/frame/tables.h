// The module's two tables, each under its own lock: 10 slot entries (filled
// at start-up; a slot is added where a client asks for the count of slots,
// emptied once its token is seen gone, and let go of at the next count) and
// 20 session entries. Only the units that keep them (slots.cpp,
// sessions.cpp) and start-up reach them here, always under the table's lock;
// the rest of the module uses the accessors of p11_frame.h.
// Each lock is a leaf: no other lock, no core call and no write under it
// (lock order: frame/p11_frame.h).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "frame/p11_frame.h"

// What an entry holds: nothing (free: any free entry may take the next new
// slot), a slot and its token, or a slot whose token is gone (empty: listed
// without its token until the next count of slots lets go of it).
enum class P11_SLOT_STATE : uint8_t { free, present, empty };

struct P11_SLOT_ENTRY : ZEBP11_SLOT_INFO {
  P11_SLOT_STATE state = P11_SLOT_STATE::free;
};

// A slot ID names one token until C_Finalize and is never given again: new
// slots take `next_id`, one more each time. Every ID below it was a slot's
// but those of the start-up rows whose token could not be read
// (`unserved_ids`, bit i for ID i): an ID that was a slot's and is held by
// no entry any more is a slot whose token is gone.
struct P11_SLOT_TABLE {
  std::mutex mutex;
  std::array<P11_SLOT_ENTRY, P11_MAX_SLOTS> entries;
  CK_SLOT_ID next_id = 0;
  uint64_t unserved_ids = 0;
  // The changes of the slots so far (a slot made, emptied or let go of): a
  // look at the token list changes the slots only where none changed since
  // it began, so that a list read earlier never undoes what a later one
  // made.
  uint64_t changes = 0;
};

struct P11_SESSION_TABLE {
  std::mutex mutex;
  std::array<ZEBP11_SESSION_INFO, P11_MAX_SESSIONS> entries;
};

extern P11_SLOT_TABLE p11_slot_table;
// Lasting (frame/process.h): the find state of a host's threads still
// calling as it exits stays as it is.
extern P11_SESSION_TABLE& p11_sess_table;

// A session entry that holds an open session (one reserved by a call under
// way has its core handle but no session handle yet).
inline bool p11_session_in_use(const ZEBP11_SESSION_INFO& e) noexcept { return e.hSess != 0 && e.hVRK != 0; }

// Writes the reset values of one slot entry (free), or of one session entry
// (which releases its find state); the caller holds the table's lock.
void reset_p11_slot_entry(P11_SLOT_ENTRY& s) noexcept;
void reset_p11_session_entry(ZEBP11_SESSION_INFO& e) noexcept;
// Resets the 10 slot entries (and the slot IDs, which count from 0 again)
// and the 20 session entries. The core sessions of open entries are not
// closed here (see P11_CloseEverySession).
void reset_p11_tables() noexcept;
