// The record of a token creation, deletion, initialisation or HSM reset
// under way, TknUser.pending: its text, written before the token list
// changes and removed when the change is over.
//
// "Change=<kind>" (create, delete, reset, init), one "TknID=" line per
// token, a creation's "Sha256=" of the token file it writes, the states the
// change recognises as its own ("ListFound=" and "ListWrote=": the SHA-256
// of the token list as the change found it, or "none", and as it writes it;
// a reset's "HsmFound=" and "HsmWrote=" of the HSM record; an
// initialisation's "CfgFound=" and "CfgWrote=" of the token file, and
// "ObjFound=" and "ObjWrote=" of its object list, "none" where no object
// goes), and "End=<number of tokens>", which only a whole record has. A
// record of an earlier version has no states; it still reads.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <tuple>
#include <cstring>

#include "oxlu/file.h"
#include "oxlu/scan.h"
#include "swd_change.h"
#include "swd_records.h"

namespace swd {
namespace {

constexpr const char* kKindNames[] = {"create", "delete", "reset", "init"};
constexpr char kNone[] = "none";
// Room for the longest record: a reset of four tokens with every state.
constexpr size_t kRecordRoom = 768;

uint32_t change_path(char (&path)[SWD_PATH_LEN]) { return hsm_file(HsmFile::change, path); }

// Appends to a record's text; `ok` turns false once it does not fit.
class RecordText {
 public:
  void put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    const int w = ok_ ? std::vsnprintf(buf_ + n_, sizeof buf_ - n_, fmt, ap) : -1;
    va_end(ap);
    ok_ = w >= 0 && static_cast<size_t>(w) < sizeof buf_ - n_;
    if (ok_) n_ += static_cast<size_t>(w);
  }
  void digest(const char* key, const uint8_t (&d)[32]) {
    put("%s", key);
    for (uint8_t b : d) put("%02x", b);
    put("\n");
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const char* data() const { return buf_; }
  [[nodiscard]] size_t size() const { return n_; }

 private:
  char buf_[kRecordRoom] = {};
  size_t n_ = 0;
  bool ok_ = true;
};

// 64 hexadecimal digits into 32 bytes; false for anything else.
bool parse_digest(const char* h, uint8_t (&out)[32]) {
  if (std::strlen(h) != 2 * sizeof out) return false;
  for (size_t i = 0; i < sizeof out; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(h[2 * i])) ||
        !std::isxdigit(static_cast<unsigned char>(h[2 * i + 1]))) {
      return false;
    }
    unsigned b = 0;
    if (std::sscanf(h + 2 * i, "%2x", &b) != 1) return false;
    out[i] = static_cast<uint8_t>(b);
  }
  return true;
}

// The lines of a record that carry a digest, by the field each fills.
struct DigestLine {
  const char* key;
  uint8_t (Change::*field)[32];
};
constexpr DigestLine kDigestLines[] = {
    {"Sha256=", &Change::made},           {"ListWrote=", &Change::list_after}, {"HsmFound=", &Change::hsm_before},
    {"HsmWrote=", &Change::hsm_after},    {"CfgFound=", &Change::cfg_before},  {"CfgWrote=", &Change::cfg_after},
};
enum DigestSeen : unsigned {
  kMade = 1,
  kListAfter = 2,
  kHsmBefore = 4,
  kHsmAfter = 8,
  kCfgBefore = 16,
  kCfgAfter = 32,
  kListBefore = 64,
  kObjBefore = 128,
  kObjAfter = 256,
};

// An initialisation's "ObjFound=" or "ObjWrote=": a digest, or "none" where
// no object goes. Each once; false for anything else.
bool parse_objects_line(const char* v, bool* wipes, uint8_t (&out)[32]) {
  *wipes = std::strcmp(v, kNone) != 0;
  return !*wipes || parse_digest(v, out);
}

}  // namespace

// Parses a record; false with what is wrong in `why` when it does not hold
// together (cut short, edited, or not one at all).
bool parse_change(const quarzel::SecretBytes& text, Change* out, char (&why)[96]) {
  *out = Change{};
  bool kind = false, ended = false, stray = false;
  unsigned seen = 0;
  size_t end_count = SIZE_MAX;
  for_text_lines(text, [&](const char* l) {
    if (ended && l[0] != '\0') stray = true;
    if (const char* v = oxlu::value_after(l, "Change="); v != nullptr && !kind) {
      for (size_t k = 0; k < std::size(kKindNames); ++k) {
        if (std::strcmp(v, kKindNames[k]) == 0) {
          out->kind = static_cast<ChangeKind>(k);
          kind = true;
        }
      }
      stray = stray || !kind;
      return;
    }
    if (oxlu::value_after(l, "TknID=") != nullptr && out->n < SWD_MAX_TOKENS) {
      (void)oxlu::scan_word(l, "TknID=", out->ids[out->n], 16);
      stray = stray || !token_id_ok(out->ids[out->n]);
      ++out->n;
      return;
    }
    for (const auto& [key, bit, field] : {std::tuple{"ObjFound=", kObjBefore, &Change::obj_before},
                                          std::tuple{"ObjWrote=", kObjAfter, &Change::obj_after}}) {
      if (const char* v = oxlu::value_after(l, key); v != nullptr && (seen & bit) == 0) {
        seen |= bit;
        bool wipes = false;
        stray = stray || !parse_objects_line(v, &wipes, out->*field);
        // Both say the same: a wipe, or none.
        if (bit == kObjBefore) out->wipes = wipes;
        if (bit == kObjAfter && (seen & kObjBefore) != 0) stray = stray || wipes != out->wipes;
        return;
      }
    }
    if (const char* v = oxlu::value_after(l, "ListFound="); v != nullptr && (seen & kListBefore) == 0) {
      seen |= kListBefore;
      out->list_found = std::strcmp(v, kNone) != 0;
      stray = stray || (out->list_found && !parse_digest(v, out->list_before));
      return;
    }
    for (size_t i = 0; i < std::size(kDigestLines); ++i) {
      const unsigned bit = 1u << i;
      if (const char* v = oxlu::value_after(l, kDigestLines[i].key); v != nullptr && (seen & bit) == 0) {
        seen |= bit;
        stray = stray || !parse_digest(v, out->*kDigestLines[i].field);
        return;
      }
    }
    if (const char* e = oxlu::value_after(l, "End="); e != nullptr) {
      end_count = static_cast<size_t>(oxlu::parse_decimal(e));
      ended = true;
    } else if (l[0] != '\0') {
      stray = true;
    }
  });
  // The states come whole or not at all (an earlier version's record), and
  // only the HSM record's of a reset.
  out->states = (seen & (kListBefore | kListAfter)) != 0;
  // An initialisation is of this version only: its states come with it.
  const bool reset = out->kind == ChangeKind::reset;
  const bool init = out->kind == ChangeKind::init;
  const unsigned want =
      (out->kind == ChangeKind::create ? kMade : 0u) |
      (out->states || init ? kListBefore | kListAfter | (reset ? kHsmBefore | kHsmAfter : 0u) : 0u) |
      (init ? kCfgBefore | kCfgAfter | kObjBefore | kObjAfter : 0u);
  const char* wrong = !kind                                     ? "it names no change"
                      : !ended || text.back() != '\n'           ? "it stops before its End= line"
                      : stray || end_count != out->n || seen != want ? "it holds lines a change record does not have"
                                                                : nullptr;
  if (wrong == nullptr) return true;
  std::snprintf(why, sizeof why, "%s", wrong);
  return false;
}

bool change_of(ChangeKind kind, const char* id, const TokenList& found, const TokenList& after, Change* out) {
  *out = Change{};
  out->kind = kind;
  if (id != nullptr) {
    std::memcpy(out->ids[0], id, strnlen(id, 16));
    out->n = 1;
  }
  out->states = true;
  out->list_found = found.exists;
  std::memcpy(out->list_before, found.digest, sizeof out->list_before);
  return list_text_digest(after, out->list_after);
}

uint32_t begin_change(const Change& c) {
  RecordText t;
  t.put("Change=%s\n", kKindNames[static_cast<int>(c.kind)]);
  for (size_t i = 0; i < c.n; ++i) t.put("TknID=%.16s\n", reinterpret_cast<const char*>(c.ids[i]));
  if (c.kind == ChangeKind::create) t.digest("Sha256=", c.made);
  if (c.states) {
    if (c.list_found) {
      t.digest("ListFound=", c.list_before);
    } else {
      t.put("ListFound=%s\n", kNone);
    }
    t.digest("ListWrote=", c.list_after);
    if (c.kind == ChangeKind::reset) {
      t.digest("HsmFound=", c.hsm_before);
      t.digest("HsmWrote=", c.hsm_after);
    }
    if (c.kind == ChangeKind::init) {
      t.digest("CfgFound=", c.cfg_before);
      t.digest("CfgWrote=", c.cfg_after);
      if (c.wipes) {
        t.digest("ObjFound=", c.obj_before);
        t.digest("ObjWrote=", c.obj_after);
      } else {
        t.put("ObjFound=%s\nObjWrote=%s\n", kNone, kNone);
      }
    }
  }
  t.put("End=%zu\n", c.n);
  char path[SWD_PATH_LEN];
  if (change_path(path) != 0 || !t.ok()) return SWD_ERR_PATH_LONG;
  oxlu::FolderRef hsm;
  if (hsm_folder(&hsm) != OXLU_OK) {
    if (errno != 0) oxlu_note_file_error("write", path, errno);
    return SWD_ERR_TKN_CFG;
  }
  // Owner-only, as the records it names.
  return oxlu::write_file_atomic(oxlu::At{hsm, hsm_file_name(HsmFile::change)}, t.data(), t.size(),
                                 OXLU_PERM_SECRET) == OXLU_OK
             ? 0
             : SWD_ERR_TKN_CFG;
}

bool end_change() {
  oxlu::FolderRef hsm;
  // A record left behind settles to the same end.
  if (hsm_folder(&hsm) == OXLU_OK && oxlu::remove_file(oxlu::At{hsm, hsm_file_name(HsmFile::change)}) == OXLU_OK) {
    return true;
  }
  // Named (a folder refused was named as such).
  char path[SWD_PATH_LEN];
  if (errno != 0 && errno != ENOENT && change_path(path) == 0) oxlu_note_file_error("remove", path, errno);
  return false;
}

}  // namespace swd
