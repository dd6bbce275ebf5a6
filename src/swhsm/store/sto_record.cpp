// Object store: the forms of a change record (see sto_record.h).
#include "sto_record.h"

#include <cstring>

#include "sto_rules.h"

namespace sto {
namespace {

// The heads' first word is an index no object has, which tells a sealed
// record apart from one of the earliest form (index, entry, object).
constexpr uint8_t kSealedMagic[8] = {0xFF, 0xFF, 0xFF, 0xFF, 'P', 'E', 'N', 'D'};
// Both magics begin with the same four 0xFF bytes, an index no object has. parse_record tests this
// full word first, then the shared four bytes for the sealed form, so a head that starts with 0xFF
// bytes but matches neither word is refused rather than read as an earlier record.
constexpr uint8_t kSlotMagic[8] = {0xFF, 0xFF, 0xFF, 0xFF, 'P', 'E', 'N', '2'};

struct SealedHead {
  uint8_t magic[8];
  uint32_t kind;
  uint32_t count;
};
// 116 bytes: a 4-byte index, an 80-byte STO_SEOBJ and a 32-byte digest. The digest is not copied:
// parse_sealed keeps a pointer into the record's buffer.
struct SealedItem {
  uint32_t index;
  STO_SEOBJ entry;
  uint8_t digest[32];
};
// These structs are memcpy'd straight to and from the stored bytes, so any change in padding would
// move every item and payload offset.
static_assert(sizeof(SealedHead) == 16 && sizeof(SealedItem) == 116);

// 120 bytes. `length` sits at offset 16, where slot_record_len reads it before the record is
// parsed.
struct SlotHead {
  uint8_t magic[8];
  uint32_t kind;
  uint32_t count;
  uint64_t length;  // of the whole record, seal included
  uint8_t hsm_sn[16];
  uint8_t tkn_id[16];
  uint8_t list_before[32];
  uint8_t list_after[32];
};
struct SlotItem {
  uint32_t index;
  uint32_t len;
  STO_SEOBJ entry;
};
static_assert(sizeof(SlotHead) == kSlotHeadLen && sizeof(SlotItem) == 88);

// 84 bytes, an index and then an entry. Everything after them in an earlier record is the object's
// payload.
constexpr size_t kEarlierHead = sizeof(uint32_t) + sizeof(STO_SEOBJ);

// Relies on the Change values being contiguous from Create through Delete.
bool kind_ok(uint32_t kind) {
  return kind >= static_cast<uint32_t>(Change::Create) && kind <= static_cast<uint32_t>(Change::Delete);
}

// unseal gives the body length without the seal. Items, digests and payload all point into
// `bytes`, so that buffer must outlive `r`. For example, a body of 16 + 116 + 10 bytes gives room
// 1, so count 1 is accepted with a 10-byte payload.
bool parse_sealed(const uint8_t* bytes, size_t len, Record* r, const char** why) {
  size_t body = 0;
  if (!unseal(bytes, len, &body, why)) return false;
  SealedHead head{};
  if (body < sizeof head) {
    *why = "its head is cut short";
    return false;
  }
  std::memcpy(&head, bytes, sizeof head);
  const size_t room = (body - sizeof head) / sizeof(SealedItem);
  if (!kind_ok(head.kind) || head.count == 0 || head.count > STO_MAX_OBJECTS || head.count > room) {
    *why = "it names no change this store makes";
    return false;
  }
  r->form = Form::Sealed;
  r->kind = static_cast<Change>(head.kind);
  r->items.resize(head.count);
  for (uint32_t i = 0; i < head.count; ++i) {
    const uint8_t* at = bytes + sizeof head + i * sizeof(SealedItem);
    std::memcpy(&r->items[i].index, at, sizeof(uint32_t));
    std::memcpy(&r->items[i].entry, at + sizeof(uint32_t), sizeof(STO_SEOBJ));
    r->items[i].digest = at + offsetof(SealedItem, digest);
  }
  const size_t used = sizeof head + head.count * sizeof(SealedItem);
  r->payload = bytes + used;
  r->payload_len = static_cast<uint32_t>(body - used);
  // An update names one object and carries it; the others carry nothing.
  if (r->kind == Change::Update ? head.count != 1 : r->payload_len != 0) {
    *why = "its parts do not fit its kind of change";
    return false;
  }
  return true;
}

bool parse_slot(const uint8_t* bytes, size_t len, Record* r, const char** why) {
  size_t body = 0;
  if (!unseal(bytes, len, &body, why)) return false;
  SlotHead head{};
  if (body < sizeof head) {
    *why = "its head is cut short";
    return false;
  }
  std::memcpy(&head, bytes, sizeof head);
  // The stored length must equal the whole record, seal included, as build_record writes it.
  if (head.length != len || !kind_ok(head.kind) || head.count == 0 || head.count > STO_MAX_OBJECTS ||
      head.count > (body - sizeof head) / sizeof(SlotItem)) {
    *why = "it names no change this store makes";
    return false;
  }
  r->form = Form::Slot;
  r->kind = static_cast<Change>(head.kind);
  std::memcpy(r->hsm_sn, head.hsm_sn, sizeof r->hsm_sn);
  std::memcpy(r->tkn_id, head.tkn_id, sizeof r->tkn_id);
  std::memcpy(r->list_before, head.list_before, sizeof r->list_before);
  std::memcpy(r->list_after, head.list_after, sizeof r->list_after);
  r->items.resize(head.count);
  // Object bytes follow all item heads, in item order. `at` starts here and never passes `body`,
  // so `body - at` below cannot wrap.
  size_t at = sizeof head + head.count * sizeof(SlotItem);
  for (uint32_t i = 0; i < head.count; ++i) {
    SlotItem item{};
    std::memcpy(&item, bytes + sizeof head + i * sizeof(SlotItem), sizeof item);
    // A delete writes no bytes; a create or update writes each object's.
    if ((r->kind == Change::Delete && item.len != 0) || item.len > STO_MAX_OBJECT_LEN || item.len > body - at) {
      *why = "its parts do not fit its kind of change";
      return false;
    }
    r->items[i].index = item.index;
    r->items[i].entry = item.entry;
    r->items[i].bytes = bytes + at;
    r->items[i].len = item.len;
    at += item.len;
  }
  // Refuses trailing bytes that no item accounts for.
  if (at != body || (r->kind == Change::Update && head.count != 1)) {
    *why = "its parts do not fit its kind of change";
    return false;
  }
  return true;
}

}  // namespace

// Appends to `out`, which may already hold data; seal_from seals from `start`. For example, count
// 2 with lengths 10 and 0 gives 120 + 176 + 10 = 306 bytes before the seal. Items of length 0
// write no bytes.
bool build_record(const PERSISTENCY_INPUT& in, const ChangeRecord& r, quarzel::SecretBytes* out) {
  SlotHead head{};
  std::memcpy(head.magic, kSlotMagic, sizeof head.magic);
  head.kind = static_cast<uint32_t>(r.kind);
  head.count = r.count;
  std::memcpy(head.hsm_sn, in.HsmSn, sizeof head.hsm_sn);
  std::memcpy(head.tkn_id, in.TknId, sizeof head.tkn_id);
  std::memcpy(head.list_before, r.list_before, sizeof head.list_before);
  std::memcpy(head.list_after, r.list_after, sizeof head.list_after);
  size_t len = sizeof head + r.count * sizeof(SlotItem);
  for (uint32_t i = 0; i < r.count; ++i) len += r.items[i].len;
  head.length = len + kSealLen;
  out->reserve(out->size() + head.length);
  const size_t start = out->size();
  const auto* h = reinterpret_cast<const uint8_t*>(&head);
  out->insert(out->end(), h, h + sizeof head);
  for (uint32_t i = 0; i < r.count; ++i) {
    const SlotItem item{r.items[i].index, r.items[i].len, r.items[i].entry};
    const auto* b = reinterpret_cast<const uint8_t*>(&item);
    out->insert(out->end(), b, b + sizeof item);
  }
  for (uint32_t i = 0; i < r.count; ++i) {
    if (r.items[i].len != 0) out->insert(out->end(), r.items[i].bytes, r.items[i].bytes + r.items[i].len);
  }
  return seal_from(out, start);
}

// Reads only the first 24 bytes: the magic and the length. It returns 0 for any other form, or
// when the length is below a bare head and seal or above kMaxRecordLen.
size_t slot_record_len(const uint8_t* head) {
  if (std::memcmp(head, kSlotMagic, sizeof kSlotMagic) != 0) return 0;
  uint64_t n = 0;
  std::memcpy(&n, head + offsetof(SlotHead, length), sizeof n);
  return n < kSlotHeadLen + kSealLen || n > kMaxRecordLen ? 0 : static_cast<size_t>(n);
}

// Order matters. Anything that is neither slot nor sealed, and at least 84 bytes long, is taken as
// an earlier record: one update, with no seal checked.
bool parse_record(const uint8_t* bytes, size_t len, Record* r, const char** why) {
  if (len >= sizeof kSlotMagic && std::memcmp(bytes, kSlotMagic, sizeof kSlotMagic) == 0) {
    return parse_slot(bytes, len, r, why);
  }
  if (len >= 4 && std::memcmp(bytes, kSealedMagic, 4) == 0) {
    if (len < sizeof kSealedMagic || std::memcmp(bytes, kSealedMagic, sizeof kSealedMagic) != 0) {
      *why = "its head is not that of a record";
      return false;
    }
    return parse_sealed(bytes, len, r, why);
  }
  if (len < kEarlierHead) {
    *why = "it is neither sealed nor a whole record of the earlier form (cut short)";
    return false;
  }
  r->form = Form::Earlier;
  r->kind = Change::Update;
  r->items.resize(1);
  std::memcpy(&r->items[0].index, bytes, sizeof r->items[0].index);
  std::memcpy(&r->items[0].entry, bytes + sizeof r->items[0].index, sizeof r->items[0].entry);
  r->payload = bytes + kEarlierHead;
  r->payload_len = static_cast<uint32_t>(len - kEarlierHead);
  return true;
}

}  // namespace sto
