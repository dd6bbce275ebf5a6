// Object store: the forms of a change record, as written and as read back
// (sto_record.cpp), for settling (sto_recovery.cpp).
//
// Three forms read:
//   the record of the lock's record slot (written now): a head naming the
//     token and the SHA-256 of the list the change found and of the list it
//     writes, one item per object (index, length, list entry), the bytes of
//     the objects a create or update writes, then the seal;
//   a sealed "update.pending" of earlier versions: a head, one item per
//     object (index, list entry, SHA-256 of the bytes written), the new
//     object of an update, the seal;
//   an unsealed "update.pending" of still earlier versions: index, list
//     entry and the new object of an update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarzel/secure.h"
#include "sto_internal.h"

namespace sto {

enum class Form { Slot, Sealed, Earlier };

struct ParsedItem {
  uint32_t index = 0;
  STO_SEOBJ entry{};
  const uint8_t* digest = nullptr;  // Sealed: of the bytes written
  const uint8_t* bytes = nullptr;   // Slot: the bytes written (create, update)
  uint32_t len = 0;
};

struct Record {
  Form form = Form::Slot;
  Change kind = Change::Update;
  std::vector<ParsedItem> items;
  // Slot form: the token it is for and the states of the list.
  uint8_t hsm_sn[16] = {};
  uint8_t tkn_id[16] = {};
  uint8_t list_before[32] = {};
  uint8_t list_after[32] = {};
  // Sealed and earlier forms: the new object of an update.
  const uint8_t* payload = nullptr;
  uint32_t payload_len = 0;
};

// The largest record: every entry of a list, objects, a seal.
inline constexpr size_t kMaxRecordLen = 2 * STO_MAX_OBJECT_LEN + STO_MAX_OBJECTS * 128 + 4096;
// The head of a record in the slot form: enough to tell its whole length.
inline constexpr size_t kSlotHeadLen = 120;

// The slot form of `r` for the token `in`, sealed, appended to `out`
// (may throw std::bad_alloc: call under guarded).
[[nodiscard]] bool build_record(const PERSISTENCY_INPUT& in, const ChangeRecord& r, quarzel::SecretBytes* out);
// The whole length a slot record's head gives, or 0 when `head` (at least
// kSlotHeadLen bytes) is not that of one.
[[nodiscard]] size_t slot_record_len(const uint8_t* head);
// Parses a record of any form, whole; false with *why in words when it is
// not one. Items point into `bytes`, which must outlive `r` (may throw
// std::bad_alloc).
[[nodiscard]] bool parse_record(const uint8_t* bytes, size_t len, Record* r, const char** why);

}  // namespace sto
