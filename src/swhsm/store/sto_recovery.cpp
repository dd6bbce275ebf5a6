// Object store: the record of a change under way ("update.pending") and
// its settling.
//
// A change replaces several files: the object files and the list. So that a
// kill at any moment leaves them agreeing, the change is first recorded,
// whole and sealed (sto_rules.h): what it creates (index, list entry,
// SHA-256 of the bytes written), updates (index, new entry, new object) or
// deletes (index, old entry). Saving the list is the commit point. Whoever
// next holds the token's store lock alone settles a record left behind:
//   create: committed when the list holds every entry it names; undone when
//     the list holds none of them and each index lies above the list's
//     sequence: the files it wrote, still holding exactly those bytes, go;
//   update: committed when the list holds its entry: the object file is
//     written from the record; not committed when the list holds the object
//     with other values;
//   delete: committed when the list holds none of its objects: their files
//     go; not committed when it still holds every one as it was.
// Anything else (a record that does not verify, or a list that matches
// neither state) is named and left as it is, and no change of the token is
// made until an operator deals with it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "oxlu/file.h"
#include "quarzel/secure.h"
#include "sto_rules.h"

namespace sto {
namespace {

// The head of a record. Its first word is an index no object has, which
// tells a record apart from one of the earlier form (index, entry, object,
// no seal) that an update of an earlier version may have left.
constexpr uint8_t kRecordMagic[8] = {0xFF, 0xFF, 0xFF, 0xFF, 'P', 'E', 'N', 'D'};
struct RecordHead {
  uint8_t magic[8];
  uint32_t kind;
  uint32_t count;
};
static_assert(sizeof(RecordHead) == 16 && sizeof(RecordItem) == 116);
constexpr size_t kLegacyHead = sizeof(uint32_t) + sizeof(STO_SEOBJ);
// Past any record: every entry of a list, an object, a seal.
constexpr size_t kMaxRecordLen = sizeof(RecordHead) + STO_MAX_OBJECTS * sizeof(RecordItem) + STO_MAX_OBJECT_LEN + 64;

struct Record {
  Change kind = Change::Update;
  bool earlier_form = false;
  std::vector<RecordItem> items;
  const uint8_t* payload = nullptr;
  uint32_t payload_len = 0;
};

bool parse(const uint8_t* bytes, size_t len, Record* r, const char** why) {
  if (len >= 4 && std::memcmp(bytes, kRecordMagic, 4) == 0) {
    if (len < sizeof kRecordMagic || std::memcmp(bytes, kRecordMagic, sizeof kRecordMagic) != 0) {
      *why = "its head is not that of a record";
      return false;
    }
    size_t body = 0;
    if (!unseal(bytes, len, &body, why)) return false;
    RecordHead head{};
    if (body < sizeof head) {
      *why = "its head is cut short";
      return false;
    }
    std::memcpy(&head, bytes, sizeof head);
    const size_t room = (body - sizeof head) / sizeof(RecordItem);
    const bool kind_ok = head.kind >= static_cast<uint32_t>(Change::Create) &&
                         head.kind <= static_cast<uint32_t>(Change::Delete);
    if (!kind_ok || head.count == 0 || head.count > STO_MAX_OBJECTS || head.count > room) {
      *why = "it names no change this store makes";
      return false;
    }
    r->kind = static_cast<Change>(head.kind);
    r->items.resize(head.count);
    std::memcpy(r->items.data(), bytes + sizeof head, head.count * sizeof(RecordItem));
    const size_t used = sizeof head + head.count * sizeof(RecordItem);
    r->payload = bytes + used;
    r->payload_len = static_cast<uint32_t>(body - used);
    // An update names one object and carries it; the others carry nothing.
    if (r->kind == Change::Update ? head.count != 1 : r->payload_len != 0) {
      *why = "its parts do not fit its kind of change";
      return false;
    }
    return true;
  }
  if (len < kLegacyHead) {
    *why = "it is neither sealed nor a whole record of the earlier form (cut short)";
    return false;
  }
  r->kind = Change::Update;
  r->earlier_form = true;
  r->items.resize(1);
  std::memcpy(&r->items[0].index, bytes, sizeof r->items[0].index);
  std::memcpy(&r->items[0].entry, bytes + sizeof r->items[0].index, sizeof r->items[0].entry);
  r->payload = bytes + kLegacyHead;
  r->payload_len = static_cast<uint32_t>(len - kLegacyHead);
  return true;
}

// Names a record that stays, and what it blocks.
uint32_t leave(const TokenPaths& p, const char* what, const char* why, Settled* out) {
  (void)refuse("%s %s: %s; it is left as it is, and no object of this token changes until it is removed or put "
               "right",
               p.pending, what, why);
  *out = Settled::LeftForOperator;
  return STO_OK;
}

bool same_entry(const STO_SEOBJ* listed, const STO_SEOBJ& recorded) {
  return listed != nullptr && std::memcmp(listed, &recorded, sizeof recorded) == 0;
}

// What the list shows of a record's objects.
struct Seen {
  size_t listed = 0;       // objects the list holds at all
  size_t as_recorded = 0;  // ... with exactly the recorded entry
  bool above_sequence = true;
};

Seen look_up(STO_SEOBJ_LIST& list, const Record& r) {
  Seen s;
  for (const RecordItem& item : r.items) {
    const STO_SEOBJ* e = listed_entry(list, item.index);
    s.listed += e != nullptr ? 1 : 0;
    s.as_recorded += same_entry(e, item.entry) ? 1 : 0;
    s.above_sequence = s.above_sequence && item.index > list.ObjSeq;
  }
  return s;
}

uint32_t finish_update(const TokenPaths& p, const Record& r) {
  char path[STO_PATH_LEN];
  if (const uint32_t rv = object_path(p, r.items[0].index, path); rv != STO_OK) return rv;
  if (oxlu_write_file_atomic(path, r.payload, r.payload_len, OXLU_PERM_SECRET) != OXLU_OK) return STO_ERR_FAILED;
  return STO_OK;
}

// Whether removing a file a record names needs its bytes to be the ones the
// record's change wrote.
enum class Bytes { AsWritten, Any };

uint32_t remove_named(const TokenPaths& p, const Record& r, Bytes bytes) {
  for (const RecordItem& item : r.items) {
    if (const uint32_t rv = remove_object(p, item.index, bytes == Bytes::AsWritten ? item.digest : nullptr);
        rv != STO_OK) {
      return rv;
    }
  }
  return STO_OK;
}

// Settles a record read whole; the list is the one on disk.
uint32_t settle(const TokenPaths& p, const Record& r, STO_SEOBJ_LIST& list, Settled* out) {
  const Seen s = look_up(list, r);
  const size_t n = r.items.size();
  uint32_t rv = STO_OK;
  switch (r.kind) {
    case Change::Update:
      if (s.as_recorded == 1) {
        rv = finish_update(p, r);
      } else if (r.earlier_form) {
        return leave(p, "is damaged or does not match objlist.cfg",
                     "it is not sealed, and the object it would update is not listed as it says", out);
      } else if (s.listed == 0) {
        return leave(p, "does not match objlist.cfg", "the object it updates is not listed", out);
      }
      break;  // listed with other values: never committed
    case Change::Create:
      if (s.as_recorded == n) break;
      if (s.listed != 0 || !s.above_sequence) {
        return leave(p, "does not match objlist.cfg", "the objects it creates are neither all listed nor all new",
                     out);
      }
      rv = remove_named(p, r, Bytes::AsWritten);
      break;
    case Change::Delete:
      if (s.listed == 0) {
        rv = remove_named(p, r, Bytes::Any);
      } else if (s.as_recorded != n) {
        return leave(p, "does not match objlist.cfg", "the objects it deletes are neither all listed nor all gone",
                     out);
      }
      break;
  }
  if (rv != STO_OK) return rv;  // the record stays for the next try
  drop_record(p);
  return STO_OK;
}

}  // namespace

uint32_t write_record(const TokenPaths& p, Change kind, const RecordItem* items, uint32_t count,
                      const uint8_t* payload, uint32_t payload_len) {
  return guarded([&]() -> uint32_t {
    RecordHead head{};
    std::memcpy(head.magic, kRecordMagic, sizeof head.magic);
    head.kind = static_cast<uint32_t>(kind);
    head.count = count;
    quarzel::SecretBytes rec;
    rec.reserve(sizeof head + count * sizeof(RecordItem) + payload_len + 64);
    const auto* h = reinterpret_cast<const uint8_t*>(&head);
    rec.insert(rec.end(), h, h + sizeof head);
    const auto* it = reinterpret_cast<const uint8_t*>(items);
    rec.insert(rec.end(), it, it + count * sizeof(RecordItem));
    if (payload_len != 0) rec.insert(rec.end(), payload, payload + payload_len);
    if (!seal(&rec)) return STO_ERR_FAILED;
    // oxlu names a failed write with the system's reason.
    return oxlu_write_file_atomic(p.pending, rec.data(), rec.size(), OXLU_PERM_SECRET) == OXLU_OK ? STO_OK
                                                                                                   : STO_ERR_FAILED;
  });
}

uint32_t settle_after_failure(const TokenPaths& p, uint32_t rv) {
  Settled settled = Settled::Clear;
  (void)settle_record(p, &settled);  // a record that stays is settled at the next opening
  return rv;
}

bool record_exists(const TokenPaths& p) { return ::access(p.pending, F_OK) == 0; }

void drop_record(const TokenPaths& p) {
  (void)remove_safe(p.pending);  // a record left is settled again, to the same end
}

uint32_t settle_record(const TokenPaths& p, Settled* out) {
  *out = Settled::Clear;
  if (!record_exists(p)) return STO_OK;
  return guarded([&]() -> uint32_t {
    struct stat st {};
    if (::stat(p.pending, &st) != 0) return STO_OK;
    if (static_cast<size_t>(st.st_size) > kMaxRecordLen) {
      return leave(p, "is damaged", "it is larger than any record this store writes", out);
    }
    quarzel::SecretBytes bytes(static_cast<size_t>(st.st_size) + 1);
    size_t len = 0;
    const int rc = oxlu_read_file(p.pending, bytes.data(), bytes.size(), &len);
    if (rc == OXLU_E_NOENT) return STO_OK;
    if (rc != OXLU_OK) return STO_ERR_FAILED;  // oxlu named the file and the reason
    Record r;
    const char* why = nullptr;
    if (!parse(bytes.data(), len, &r, &why)) return leave(p, "is damaged", why, out);
    auto list = std::make_unique<STO_SEOBJ_LIST>();
    const uint32_t rv = read_list(p, list.get());
    if (rv == STO_ERR_NOT_FOUND) return leave(p, "cannot be settled", "objlist.cfg is missing", out);
    if (rv != STO_OK) return leave(p, "cannot be settled", "objlist.cfg cannot be read whole", out);
    return settle(p, r, *list, out);
  });
}

}  // namespace sto
