// Object store: settling the record of a change a killed writer left.
//
// A change replaces several files: the object files and the list. So that a
// kill at any moment leaves them agreeing, the change is first recorded in
// the record slot of the token's lock (sto_internal.h, sto_record.h), and
// saving the list is its commit point. Whoever next holds the token's store
// lock alone settles a record left behind, by the state of the list alone:
//   the list the change wrote (its SHA-256 as recorded): forward. A create's
//     files are there (written again from the record where a part is
//     missing), an update's object is written from the record, a delete's
//     files go;
//   the list the change found: back. A create's files go where they hold
//     what it wrote (or a part of it); an update and a delete had not yet
//     touched a file;
//   any other list (an older or newer one put back, a list edited, a record
//   copied from another token): the record is named and left, and no object
//   of the token changes until an operator clears it.
// A record of earlier versions in "update.pending" carries no state of the
// list; it is settled where the list proves its state, else named and left:
//   create: forward when the list holds every entry it names; back when it
//     holds none and its sequence stops just below the record's first index
//     (only numbers above the list's sequence are the change's own): the
//     files it wrote, still holding exactly those bytes, go;
//   update: forward when the list holds its entry: the object file is
//     written from the record; back when the list holds the object with
//     other values;
//   delete: forward when the list holds none of its objects and has given
//     out each of their indexes: their files go; back when it still holds
//     every one as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "digest.h"
#include "oxlu/file.h"
#include "oxlu/notice.h"
#include "quarzel/secure.h"
#include "steps.h"
#include "sto_record.h"
#include "sto_rules.h"

namespace sto {
namespace {

// Object files hold keys (wrapped under the token key): owner only.
constexpr unsigned kObjectPerm = OXLU_PERM_SECRET;

// The state of "no list file at all" (no SHA-256 is all zero).
constexpr uint8_t kNoList[32] = {};

// Where a record lies, and so how its operator clears it.
struct Place {
  const char* path;
  const char* clear;  // in words
};

Place slot_place(const TokenPaths& p) {
  return {p.lock, "cut that file to its first 8 bytes, with no program using the token: truncate -s 8"};
}
Place file_place(const TokenPaths& p) { return {p.pending, "remove that file"}; }

// Names a record that stays ("<path> <what and why>; ..."), and what it
// blocks: the line formatted once, in its pieces, and refused as it is.
uint32_t leave(const Place& at, Settled* out, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
uint32_t leave(const Place& at, Settled* out, const char* fmt, ...) {
  char text[1024];
  size_t n = 0;
  const auto put = [&](int wrote) {
    if (wrote > 0) n = std::min(n + static_cast<size_t>(wrote), sizeof text - 1);
  };
  put(std::snprintf(text, sizeof text, "%s ", at.path));
  va_list ap;
  va_start(ap, fmt);
  put(std::vsnprintf(text + n, sizeof text - n, fmt, ap));
  va_end(ap);
  put(std::snprintf(text + n, sizeof text - n,
                    "; it is left as it is, and no object of this token changes until the list it was written for "
                    "is put back or the record is cleared (%s)",
                    at.clear));
  (void)refuse_text(text);
  *out = Settled::LeftForOperator;
  return STO_OK;
}

bool same_entry(const STO_SEOBJ* listed, const STO_SEOBJ& recorded) {
  return listed != nullptr && std::memcmp(listed, &recorded, sizeof recorded) == 0;
}

// ---- Acting on a record whose state is known ---------------------------------------

uint32_t write_object(const TokenPaths& p, uint32_t index, const uint8_t* bytes, uint32_t len) {
  char path[STO_PATH_LEN];
  if (const uint32_t rv = object_path(p, index, path); rv != STO_OK) return rv;
  Staged staged;
  return staged.write(p, path, bytes, len, kObjectPerm) && staged.commit() ? STO_OK : STO_ERR_FAILED;
}

// Whether object file `index` holds exactly `len` bytes `bytes`; false also
// when it cannot be read (it is then written again, or named).
bool holds(const TokenPaths& p, uint32_t index, const uint8_t* bytes, uint32_t len, bool* missing) {
  char path[STO_PATH_LEN];
  *missing = false;
  if (object_path(p, index, path) != STO_OK) return false;
  quarzel::SecretBytes have;
  size_t n = 0;
  const int rc = read_whole(p, path, STO_MAX_OBJECT_LEN, &have, &n);
  *missing = rc == ENOENT;
  return rc == 0 && n == len && (len == 0 || std::memcmp(have.data(), bytes, len) == 0);
}

uint32_t forward(const TokenPaths& p, const Record& r, const Place& at, Settled* out) {
  for (const ParsedItem& item : r.items) {
    uint32_t rv = STO_OK;
    bool missing = false;
    switch (r.kind) {
      case Change::Create:
        // Written whole before the list: a part is missing only where a
        // power cut took what was not yet on the disk.
        if (holds(p, item.index, item.bytes, item.len, &missing)) break;
        if (!missing) {
          char why[96];
          std::snprintf(why, sizeof why, "%u.obj holds other bytes than the creation it records wrote", item.index);
          Written w{item.bytes, nullptr, item.len};
          if (remove_object(p, item.index, &w) != STO_OK) return leave(at, out, "cannot be finished: %s", why);
          char path[STO_PATH_LEN];
          if (object_path(p, item.index, path) != STO_OK || ::faccessat(p.fd, name_in_folder(path), F_OK, 0) == 0) {
            return leave(at, out, "cannot be finished: %s", why);
          }
        }
        rv = write_object(p, item.index, item.bytes, item.len);
        break;
      case Change::Update:
        if (!holds(p, item.index, item.bytes, item.len, &missing)) rv = write_object(p, item.index, item.bytes, item.len);
        break;
      case Change::Delete: {
        char path[STO_PATH_LEN];
        if ((rv = object_path(p, item.index, path)) == STO_OK) rv = remove_store_file(p, path);
        break;
      }
    }
    if (rv != STO_OK) return rv;  // the record stays for the next try
  }
  return STO_OK;
}

uint32_t back(const TokenPaths& p, const Record& r) {
  if (r.kind != Change::Create) return STO_OK;  // nothing of theirs was written yet
  for (const ParsedItem& item : r.items) {
    const Written w{item.bytes, nullptr, item.len};
    if (const uint32_t rv = remove_object(p, item.index, &w); rv != STO_OK) return rv;
  }
  return STO_OK;
}

// The record of the lock's slot, whole, against the list.
uint32_t settle_slot(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock, const Record& r,
                     Settled* out) {
  const Place at = slot_place(p);
  if (std::memcmp(r.hsm_sn, in.HsmSn, sizeof r.hsm_sn) != 0 || std::memcmp(r.tkn_id, in.TknId, sizeof r.tkn_id) != 0) {
    return leave(at, out, "holds the record of a change of another token: it names another HSM or token");
  }
  auto list = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
  if (!list) return STO_ERR_HOST_MEMORY;
  uint8_t now[32];
  const uint32_t got = read_list(p, list.get());
  if (got == STO_ERR_NOT_FOUND) {
    std::memcpy(now, kNoList, sizeof now);
  } else if (got != STO_OK || !list_digest(*list, now)) {
    return leave(at, out, "holds the record of a change that cannot be settled: %s cannot be read whole", kListFile);
  }
  // A deletion wrote a list that names none of the objects it deletes, and
  // found one that names each: a record that says otherwise is not one this
  // store wrote, and its files are not removed on its word.
  size_t listed = 0;
  for (const ParsedItem& item : r.items) listed += got == STO_OK && listed_entry(*list, item.index) != nullptr ? 1 : 0;
  const bool after = std::memcmp(now, r.list_after, sizeof now) == 0;
  const bool before = !after && std::memcmp(now, r.list_before, sizeof now) == 0;
  if (r.kind == Change::Delete && ((after && (got != STO_OK || listed != 0)) ||
                                   (before && (got != STO_OK || listed != r.items.size())))) {
    return leave(at, out,
                 "holds the record of a deletion that does not match %s: the list it says it %s %s the objects it "
                 "deletes",
                 kListFile, after ? "wrote" : "found", after ? "names some of" : "does not name all of");
  }
  uint32_t rv;
  if (after) {
    rv = forward(p, r, at, out);
    if (rv == STO_OK && *out == Settled::LeftForOperator) return STO_OK;
  } else if (before) {
    rv = back(p, r);
  } else {
    return leave(at, out,
                 "holds the record of a change that does not match %s: the list is neither the one that change "
                 "found nor the one it wrote",
                 kListFile);
  }
  if (rv != STO_OK) return rv;
  if (!sync_dir(p)) return STO_ERR_FAILED;  // the record stays for the next try
  drop_record(lock);
  return STO_OK;
}

// The record of the lock's slot: read whole, then settled. Its head is
// written in one piece with the first bytes of the lock file, so a slot in
// use holds a whole head; a record whose seal does not verify behind it is
// one its writer was stopped in the middle of writing: nothing of that
// change was done yet, and it is cleared. Anything else is named and left.
uint32_t settle_slot_record(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock, Settled* out) {
  const Place at = slot_place(p);
  return guarded([&]() -> uint32_t {
    uint8_t head[kSlotHeadLen] = {};
    const long n = lock.read_slot(head, sizeof head, 0);
    if (n < 0) {
      oxlu_note_file_error("read", p.lock, errno);
      return STO_ERR_FAILED;
    }
    const size_t len = n == static_cast<long>(sizeof head) ? slot_record_len(head) : 0;
    if (len == 0) return leave(at, out, "is damaged: after its stamp it holds no record this store writes");
    quarzel::SecretBytes bytes(len);
    const long got = lock.read_slot(bytes.data(), len, 0);
    if (got < 0) {
      oxlu_note_file_error("read", p.lock, errno);
      return STO_ERR_FAILED;
    }
    size_t body = 0;
    const char* why = nullptr;
    if (static_cast<size_t>(got) != len || !unseal(bytes.data(), len, &body, &why)) {
      oxlu_notice("%s held the record of a change its writer was stopped in the middle of writing: cleared", p.lock);
      drop_record(lock);
      return STO_OK;
    }
    Record r;
    if (!parse_record(bytes.data(), len, &r, &why) || r.form != Form::Slot) {
      return leave(at, out, "is damaged: its record %s", why != nullptr ? why : "is of another form");
    }
    return settle_slot(in, p, lock, r, out);
  });
}

// ---- Records of earlier versions ---------------------------------------------------

// What the list shows of a record's objects.
struct Seen {
  size_t listed = 0;       // objects the list holds at all
  size_t as_recorded = 0;  // ... with exactly the recorded entry
  bool above_sequence = true;
  bool given_out = true;   // each index at or below the list's sequence
};

Seen look_up(STO_SEOBJ_LIST& list, const Record& r) {
  Seen s;
  for (const ParsedItem& item : r.items) {
    const STO_SEOBJ* e = listed_entry(list, item.index);
    s.listed += e != nullptr ? 1 : 0;
    s.as_recorded += same_entry(e, item.entry) ? 1 : 0;
    s.above_sequence = s.above_sequence && item.index > list.ObjSeq;
    s.given_out = s.given_out && item.index <= list.ObjSeq;
  }
  return s;
}

uint32_t settle_earlier(const TokenPaths& p, const Record& r, STO_SEOBJ_LIST& list, Settled* out) {
  const Place at = file_place(p);
  const Seen s = look_up(list, r);
  const size_t n = r.items.size();
  uint32_t rv = STO_OK;
  switch (r.kind) {
    case Change::Update:
      if (s.as_recorded == 1) {
        rv = write_object(p, r.items[0].index, r.payload, r.payload_len);
      } else if (r.form == Form::Earlier) {
        return leave(at, out,
                     "is damaged or does not match %s: it is not sealed, and the object it would update is not "
                     "listed as it says",
                     kListFile);
      } else if (s.listed == 0) {
        return leave(at, out, "does not match %s: the object it updates is not listed", kListFile);
      }
      break;  // listed with other values: never committed
    case Change::Create: {
      if (s.as_recorded == n) break;
      const uint32_t first = std::min_element(r.items.begin(), r.items.end(), [](const auto& a, const auto& b) {
                               return a.index < b.index;
                             })->index;
      if (s.listed != 0 || !s.above_sequence || list.ObjSeq + 1 != first) {
        return leave(at, out,
                     "does not match %s: the objects it creates are neither all listed nor all new to a list that "
                     "stops just below them",
                     kListFile);
      }
      for (const ParsedItem& item : r.items) {
        const Written w{nullptr, item.digest, 0};
        if ((rv = remove_object(p, item.index, &w)) != STO_OK) return rv;
      }
      break;
    }
    case Change::Delete:
      if (s.listed == 0 && s.given_out) {
        for (const ParsedItem& item : r.items) {
          if ((rv = remove_object(p, item.index, nullptr)) != STO_OK) return rv;
        }
      } else if (s.as_recorded != n) {
        return leave(at, out,
                     "does not match %s: the objects it deletes are neither all listed nor all gone from a list "
                     "that gave them out",
                     kListFile);
      }
      break;
  }
  if (rv != STO_OK) return rv;  // the record stays for the next try
  if (!sync_dir(p)) return STO_ERR_FAILED;
  (void)remove_store_file(p, p.pending);  // a record left is settled again, to the same end
  return STO_OK;
}

uint32_t settle_file_record(const TokenPaths& p, Settled* out) {
  const Place at = file_place(p);
  return guarded([&]() -> uint32_t {
    // Acted on only when its folder's owner or the user running wrote it:
    // in a folder others may add files to, anyone could put one there.
    struct stat named {}, file {};
    if (::fstatat(p.fd, kPendingFile, &named, AT_SYMLINK_NOFOLLOW) == 0) {
      const bool behind = ::fstatat(p.fd, kPendingFile, &file, 0) == 0;
      for (const uid_t uid : {named.st_uid, behind ? file.st_uid : named.st_uid}) {
        if (uid != p.owner.uid && uid != ::geteuid()) {
          return leave(at, out, "belongs to user %u, neither its folder's owner nor the user running: it is not acted on",
                       static_cast<unsigned>(uid));
        }
      }
    }
    quarzel::SecretBytes bytes;
    size_t len = 0;
    const int rc = read_whole(p, p.pending, kMaxRecordLen, &bytes, &len);
    if (rc == ENOENT) return STO_OK;
    if (rc == EFBIG) return leave(at, out, "is damaged: it is larger than any record this store writes");
    if (rc != 0) return leave(at, out, "cannot be read: %s", std::strerror(rc));
    Record r;
    const char* why = nullptr;
    if (!parse_record(bytes.data(), len, &r, &why)) return leave(at, out, "is damaged: %s", why);
    if (r.form == Form::Slot) return leave(at, out, "is damaged: it is a record of another place");
    auto list = std::make_unique<STO_SEOBJ_LIST>();
    const uint32_t rv = read_list(p, list.get());
    if (rv == STO_ERR_NOT_FOUND) return leave(at, out, "cannot be settled: %s is missing", kListFile);
    if (rv != STO_OK) return leave(at, out, "cannot be settled: %s cannot be read whole", kListFile);
    return settle_earlier(p, r, *list, out);
  });
}

}  // namespace

uint32_t write_record(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock, const ChangeRecord& r,
                      bool durable) {
  return guarded([&]() -> uint32_t {
    quarzel::SecretBytes rec;
    if (!build_record(in, r, &rec)) return STO_ERR_FAILED;
    if (!lock.write(rec.data(), rec.size(), durable)) {
      oxlu_note_file_error("write", p.lock, errno);
      return STO_ERR_FAILED;
    }
    return STO_OK;
  });
}

void drop_record(StoreLock& lock) {
  (void)lock.clear_slot();  // a record left is settled again, to the same end
}

bool drop_record(const TokenPaths& p, StoreLock& lock) {
  if (lock.clear_slot()) return true;
  oxlu_note_file_error("write", p.lock, errno != 0 ? errno : EIO);
  return false;
}

bool legacy_record_exists(const TokenPaths& p) {
  return ::faccessat(p.fd, kPendingFile, F_OK, 0) == 0 || errno != ENOENT;
}

uint32_t settle_record(const PERSISTENCY_INPUT& in, const TokenPaths& p, StoreLock& lock, Settled* out) {
  *out = Settled::Clear;
  if (legacy_record_exists(p)) {
    const uint32_t rv = settle_file_record(p, out);
    if (rv != STO_OK || *out == Settled::LeftForOperator) return rv;
  }
  if (!lock.record_slot_used()) return STO_OK;
  return settle_slot_record(in, p, lock, out);
}

uint32_t commit_delete(const PERSISTENCY_INPUT& in, Opened& o, const STO_SEOBJ_LIST& list, const RecordItem* items,
                       uint32_t count, const STO_SEOBJ_LIST* found) {
  return guarded([&]() -> uint32_t {
    // Opened before anything changes: past the commit no descriptor is
    // wanted but to put the list found back.
    FolderSync folder;
    if (!folder.open(o.paths)) return STO_ERR_FAILED;
    ChangeRecord r{Change::Delete, items, count, {}, {}};
    // The state the deletion finds: the list as loaded, or as it stands.
    if (o.digest_known) {
      std::memcpy(r.list_before, o.list_digest, sizeof r.list_before);
    } else {
      auto now = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
      if (!now) return STO_ERR_HOST_MEMORY;
      const uint32_t found = read_list(o.paths, now.get());
      if (found == STO_ERR_NOT_FOUND) {
        std::memcpy(r.list_before, kNoList, sizeof r.list_before);
      } else if (found != STO_OK) {
        return found;
      } else if (!list_digest(*now, r.list_before)) {
        return STO_ERR_FAILED;
      }
    }
    if (!list_digest(list, r.list_after)) return STO_ERR_FAILED;
    uint32_t rv = STO_OK;
    if (count != 0) {
      // As a create's: the record only has to outlive a kill.
      if ((rv = write_record(in, o.paths, o.lock, r, false)) != STO_OK) return rv;
      swhsm::step("delete recorded");
    } else if (!o.lock.write(nullptr, 0, false)) {
      oxlu_note_file_error("write", o.paths.lock, errno);
      return STO_ERR_FAILED;
    }
    if ((rv = commit_list(o.paths, list, o.list_as_found())) != STO_OK) {
      cache_drop(in);
      if (count != 0) drop_record(o.lock);  // the list as it was: nothing done
      return rv;
    }
    swhsm::step("object list saved");
    // The list in place for good before a file goes: the list the deletion
    // found never names a removed file. A folder that cannot be synced has
    // the list found put back, every file still there, and the deletion
    // fails (its record dropped once that is synced, else settled back at
    // the token's next opening); a list that cannot be put back leaves the
    // deletion standing, done, its files removed when the next opening
    // settles its record.
    if (!folder.sync()) {
      cache_drop(in);
      bool put_back = false;
      if (found != nullptr) {
        const oxlu::KeepFileError first;  // the sync's failure is what is said
        put_back = commit_list(o.paths, *found) == STO_OK;
      }
      if (!put_back) return STO_ERR_CHANGE_UNFINISHED;
      if (count != 0 && folder.sync()) drop_record(o.lock);
      return STO_ERR_FAILED;
    }
    cache_saved(in, list, o.lock.stamp(), r.list_after);
    if (count == 0) return STO_OK;
    for (uint32_t i = 0; i < count; ++i) {
      char path[STO_PATH_LEN];
      // A file that cannot be removed yet stays named by the record, which
      // the token's next opening settles.
      if (object_path(o.paths, items[i].index, path) != STO_OK || remove_store_file(o.paths, path) != STO_OK) {
        return STO_ERR_CHANGE_UNFINISHED;
      }
    }
    swhsm::step("object removed");
    // The removals for good before the record that names them goes; a
    // record that stays (the folder could not be synced) is settled again,
    // to the same end, at the token's next opening. The deletion stands.
    if (!folder.sync()) return STO_ERR_CHANGE_UNFINISHED;
    return drop_record(o.paths, o.lock) ? STO_OK : STO_ERR_CHANGE_UNFINISHED;
  });
}

}  // namespace sto
