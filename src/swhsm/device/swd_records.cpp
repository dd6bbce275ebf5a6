// The two records of the software HSM, HsmAdmin.cfg and each token's
// TknUser.cfg: their lines as tables, the one reader that refuses a record
// that is not whole, the one writer, and the read-modify-writes under the
// writer's lock (the file's lock before the change stamp's).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <cstring>

#include "oxlu/file.h"
#include "digest.h"
#include "swd_change.h"
#include "swd_records.h"
#include "swd_stamp.h"

namespace swd {
namespace {

// ---- The records' lines --------------------------------------------------

enum class Kind : uint8_t { text, number };
constexpr size_t kNoLength = SIZE_MAX;

// One line of a record: its key, the field it carries, and for a text whose
// length another field holds, that field.
struct LineRule {
  const char* key;
  Kind kind;
  size_t offset;
  size_t width;  // a text's bytes; a number's: 1 or 4
  size_t len_offset = kNoLength;
};

struct RecordRules {
  const LineRule* lines;
  size_t count;
  size_t size;         // of the record
  uint32_t refusal;    // the code a record that cannot be had gives
  size_t max_text;     // the largest text the writer makes
};

#define ZEB_TEXT(key, rec, field) LineRule{key, Kind::text, offsetof(rec, field), sizeof(rec::field)}
#define ZEB_NUM(key, rec, field) LineRule{key, Kind::number, offsetof(rec, field), sizeof(rec::field)}

// HsmAdmin.cfg, in file order.
constexpr LineRule kAdminLines[] = {
    ZEB_TEXT("Pin=", HSM_ADMIN_CFG, Pin),
    ZEB_NUM("PinLen=", HSM_ADMIN_CFG, u32PinLen),
    ZEB_TEXT("Sn=", HSM_ADMIN_CFG, HsmSn),
    // Written up to its recorded length.
    LineRule{"Label=", Kind::text, offsetof(HSM_ADMIN_CFG, HsmLabel), 32, offsetof(HSM_ADMIN_CFG, u32LabelLen)},
    ZEB_NUM("LabelLen=", HSM_ADMIN_CFG, u32LabelLen),
    ZEB_TEXT("FwVer=", HSM_ADMIN_CFG, FwVersion),
    ZEB_NUM("FwVerLen=", HSM_ADMIN_CFG, u32FwVerLen),
    ZEB_NUM("Type=", HSM_ADMIN_CFG, HsmType),
    ZEB_NUM("Status=", HSM_ADMIN_CFG, HsmStatus),
    ZEB_NUM("CurrTknCount=", HSM_ADMIN_CFG, TokenCount),
    ZEB_NUM("MaxTknCount=", HSM_ADMIN_CFG, MaxTokenCount),
    ZEB_NUM("CurrLoginFail=", HSM_ADMIN_CFG, LoginFailCount),
    ZEB_NUM("MaxLoginFail=", HSM_ADMIN_CFG, MaxLoginFailCount),
    ZEB_TEXT("Default=", HSM_ADMIN_CFG, Default),
    ZEB_NUM("DefaultLen=", HSM_ADMIN_CFG, u32DefLen),
};

// TknUser.cfg, in file order.
constexpr LineRule kTokenLines[] = {
    ZEB_TEXT("Sn=", TKN_USER_CFG, Sn),
    ZEB_TEXT("NormalUserPin=", TKN_USER_CFG, NormalUserPin),
    ZEB_NUM("u32NormalUserPinLen=", TKN_USER_CFG, u32NormalUserPinLen),
    ZEB_TEXT("SuperUserPin=", TKN_USER_CFG, SuperUserPin),
    ZEB_NUM("u32SuperUserPinLen=", TKN_USER_CFG, u32SuperUserPinLen),
    ZEB_TEXT("MK=", TKN_USER_CFG, MK),
    ZEB_TEXT("MacK=", TKN_USER_CFG, MacK),
    ZEB_TEXT("Label=", TKN_USER_CFG, Label),
    ZEB_NUM("u32LabelLen=", TKN_USER_CFG, u32LabelLen),
    ZEB_NUM("Status=", TKN_USER_CFG, TknStatus),
    ZEB_NUM("CurrSuperUserLoginFailCount=", TKN_USER_CFG, SuperUserLoginFailCount),
    ZEB_NUM("MaxSuperUserLoginFailCount=", TKN_USER_CFG, MaxSuperUserLoginFailCount),
    ZEB_NUM("CurrNormalUserLoginFailCount=", TKN_USER_CFG, NormalUserLoginFailCount),
    ZEB_NUM("MaxNormalUserLoginFailCount=", TKN_USER_CFG, MaxNormalUserLoginFailCount),
};

#undef ZEB_TEXT
#undef ZEB_NUM

constexpr RecordRules kAdminRecord{kAdminLines, std::size(kAdminLines), sizeof(HSM_ADMIN_CFG), SWD_ERR_HSM_CFG, 8191};
constexpr RecordRules kTokenRecord{kTokenLines, std::size(kTokenLines), sizeof(TKN_USER_CFG), SWD_ERR_TKN_CFG, 4095};

// A token's record in its folder.
constexpr char kTokenFileName[] = "TknUser.cfg";

// Largest file any reader accepts; the writers never come near it.
constexpr size_t kMaxFile = 16384;

// ---- Reading ---------------------------------------------------------------

// A number as the writer writes it ("%d"): a sign, digits, and at most the
// blanks an editor leaves.
bool parse_number(const char* v, int64_t* out) {
  const char* p = v;
  if (*p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') ++p;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0') return false;
  *out = oxlu::parse_decimal(v);
  return true;
}

void store_number(uint8_t* field, size_t width, int64_t v) {
  if (width == 1) {
    *field = static_cast<uint8_t>(static_cast<uint64_t>(v));
  } else {
    const auto u = static_cast<uint32_t>(static_cast<uint64_t>(v));
    std::memcpy(field, &u, sizeof u);
  }
}

// Parses a record's text into `out` (zeroed first). True when the record is
// whole: every line once, each number a number, and the last line ended.
// Else false with what is wrong in `why`, worded to follow "is damaged: ".
bool parse_record(const quarzel::SecretBytes& text, const RecordRules& r, void* out, char (&why)[96]) {
  auto* rec = static_cast<uint8_t*>(out);
  quarzel::secure_wipe(rec, r.size);
  if (text.empty()) {
    std::snprintf(why, sizeof why, "it is empty");
    return false;
  }
  uint8_t seen[16] = {};
  static_assert(std::size(kAdminLines) <= std::size(seen) && std::size(kTokenLines) <= std::size(seen));
  size_t last = kNoLength;  // the rule of the last line
  const char* bad_number = nullptr;
  for_text_lines(text, [&](const char* l) {
    last = kNoLength;
    for (size_t i = 0; i < r.count; ++i) {
      const LineRule& rule = r.lines[i];
      const char* v = oxlu::value_after(l, rule.key);
      if (v == nullptr) continue;
      last = i;
      ++seen[i];
      if (rule.kind == Kind::text) {
        (void)_swdev_scan_char(l, rule.key, rec + rule.offset, rule.width);
      } else if (int64_t n = 0; parse_number(v, &n)) {
        store_number(rec + rule.offset, rule.width, n);
      } else if (bad_number == nullptr) {
        bad_number = rule.key;
      }
      break;
    }
  });
  for (size_t i = 0; i < r.count; ++i) {
    if (seen[i] > 1) {
      std::snprintf(why, sizeof why, "it holds %s twice", r.lines[i].key);
      return false;
    }
  }
  for (size_t i = 0; i < r.count; ++i) {
    if (seen[i] != 0) continue;
    bool cut_here = true;  // every line before it there, none after
    for (size_t k = 0; k < r.count; ++k) cut_here = cut_here && (seen[k] != 0) == (k < i);
    std::snprintf(why, sizeof why, cut_here ? "it stops before its %s line" : "it has no %s line", r.lines[i].key);
    return false;
  }
  if (text[text.size() - 1] != '\n') {
    std::snprintf(why, sizeof why, "it stops in the middle of its %s line",
                  last != kNoLength ? r.lines[last].key : "last");
    return false;
  }
  if (bad_number != nullptr) {
    std::snprintf(why, sizeof why, "its %s line holds no number", bad_number);
    return false;
  }
  return true;
}

// parse_record, naming the file as this thread's file error when it fails.
bool parse_or_note(const quarzel::SecretBytes& text, const RecordRules& r, const char* path, void* out) {
  char why[96];
  if (parse_record(text, r, out, why)) return true;
  oxlu_note_problem("%s is damaged: %s", path, why);
  return false;
}

// ---- Writing ---------------------------------------------------------------

// Composes a file's text in wiped memory.
class Text {
 public:
  bool ok() const { return ok_; }
  const char* data() const { return reinterpret_cast<const char*>(buf_.data()); }
  size_t size() const { return len_; }
  Text& raw(const void* p, size_t n) {
    if (len_ + n > buf_.size()) {
      ok_ = false;
      return *this;
    }
    std::memcpy(buf_.data() + len_, p, n);
    len_ += n;
    return *this;
  }

 private:
  quarzel::SecretArray<8192> buf_;
  size_t len_ = 0;
  bool ok_ = true;
};

uint32_t field_u32(const uint8_t* rec, size_t offset) {
  uint32_t v;
  std::memcpy(&v, rec + offset, sizeof v);
  return v;
}

// The record's text, every line of its table in order.
bool record_text(const void* record, const RecordRules& r, Text* t) {
  const auto* rec = static_cast<const uint8_t*>(record);
  for (size_t i = 0; i < r.count; ++i) {
    const LineRule& rule = r.lines[i];
    t->raw(rule.key, std::strlen(rule.key));
    if (rule.kind == Kind::text) {
      size_t width = rule.width;
      if (rule.len_offset != kNoLength && field_u32(rec, rule.len_offset) < width) {
        width = field_u32(rec, rule.len_offset);
      }
      t->raw(rec + rule.offset, text_len(rec + rule.offset, width));
    } else {
      const int v = rule.width == 1 ? rec[rule.offset] : static_cast<int>(field_u32(rec, rule.offset));
      char num[16];
      t->raw(num, static_cast<size_t>(std::snprintf(num, sizeof num, "%d", v)));
    }
    t->raw("\n", 1);
  }
  return t->ok() && t->size() <= r.max_text;
}

// A held folder's code as the device reports it: 0; `missing` for a folder
// that is not there (named as "find" of `file`, which the folder would
// hold); `refused` for one the HSM may not use (named already) or that does
// not open.
uint32_t folder_code(int rc, const char* file, uint32_t missing, uint32_t refused) {
  if (rc == OXLU_OK) return 0;
  if (rc == OXLU_E_NOENT) {
    oxlu_note_file_error("find", file, ENOENT);
    return missing;
  }
  if (errno != 0) oxlu_note_file_error("open", file, errno);
  return refused;
}

// Names a folder that could not be made (errno says why): one that is no
// folder could not be opened as one.
void note_unmade(const char* dir) {
  const int err = errno != 0 ? errno : ENOENT;
  oxlu_note_file_error(err == ENOTDIR ? "open" : "make", dir, err);
}

// The existing folder of token `id`, held: 0, 0x150, 0x520 for a folder that
// may not be used (named), or 0x50 when the id is unusable or the folder is
// missing (named as its record's "find": the code cannot tell a token whose
// folder is gone from a malformed id).
uint32_t existing_token_folder(const char* id, oxlu::FolderRef* folder, char (&file)[SWD_PATH_LEN]) {
  const uint32_t rc = token_cfg_file(id, file);
  if (rc != 0) return rc;
  return folder_code(token_folder(id, folder), file, SWD_ERR_HSM_CFG, SWD_ERR_TKN_CFG);
}

// Takes the writer's lock of the record at `path` and reads it (with the
// SHA-256 of its bytes when `digest` is given): 0, or the record's refusal
// code with the file named (busy, missing, damaged).
uint32_t lock_and_read(oxlu::WriteLock& lock, oxlu::At at, const char* path, const RecordRules& r, void* rec,
                       uint8_t (*digest)[32] = nullptr) {
  if (lock.acquire(at) != OXLU_OK) return r.refusal;
  quarzel::SecretBytes text;
  if (!quarzel::try_assign(text, kMaxFile)) return SWD_ERR_HOST_MEMORY;
  size_t len = 0;
  const int rc = lock.read(text.data(), text.size(), &len);
  if (rc != OXLU_OK) {
    if (rc == OXLU_E_NOENT) oxlu_note_file_error("find", path, ENOENT);
    return r.refusal;
  }
  text.resize(len);
  if (digest != nullptr && !swhsm::sha256(text.data(), text.size(), *digest)) return SWD_ERR_FAILED;
  return parse_or_note(text, r, path, rec) ? 0 : r.refusal;
}

// Whether the file held holds `t`: a write that failed after its rename
// (its folder's sync) stands.
bool holds(const oxlu::WriteLock& lock, const Text& t) {
  const oxlu::KeepFileError first;  // the write's failure is what is said
  quarzel::SecretBytes now;
  size_t len = 0;
  return quarzel::try_assign(now, kMaxFile) && lock.read(now.data(), now.size(), &len) == OXLU_OK &&
         len == t.size() && quarzel::ct_equal(now.data(), t.data(), len);
}

// What stands at the record's name, no link followed (a look that wants no
// descriptor); st_ino 0 when it cannot be had.
struct stat at_name(const oxlu::At& at) {
  struct stat st {};
  if (!at.in || ::fstatat(at.in->fd(), at.name, &st, AT_SYMLINK_NOFOLLOW) != 0) st = {};
  return st;
}

// Whether a write that failed stands: under the writer's lock only its own
// rename changes what the name leads to, so a name that no longer leads to
// `before` holds the record written (a look at the name alone: the failure
// may have been the want of a descriptor, or an open that fails for good,
// after the rename). Where the name cannot be looked at, the file is read
// back.
bool stands(const oxlu::WriteLock& lock, const Text& t, const oxlu::At* at, const struct stat& before) {
  if (at != nullptr && before.st_ino != 0) {
    const struct stat now = at_name(*at);
    if (now.st_ino != 0) return now.st_ino != before.st_ino || now.st_dev != before.st_dev;
  }
  return holds(lock, t);
}

// Writes the record under the lock held (at `at`, when the caller holds its
// folder): 0, its refusal code, or SWD_ERR_CHANGE_UNFINISHED when the record
// was renamed in place but a step after it failed (its folder's sync,
// named): the write stands.
uint32_t write_locked(const oxlu::WriteLock& lock, const RecordRules& r, const void* rec,
                      const oxlu::At* at = nullptr) {
  Text t;
  if (!record_text(rec, r, &t)) return SWD_ERR_PATH_LONG;
  struct stat before {};
  if (at != nullptr) before = at_name(*at);
  if (lock.write(t.data(), t.size(), OXLU_PERM_SECRET) == OXLU_OK) return 0;
  return stands(lock, t, at, before) ? SWD_ERR_CHANGE_UNFINISHED : r.refusal;
}

}  // namespace

namespace {

// A whole file into wiped memory through `read` (one of the file layer's
// whole-file reads).
template <class Read>
int read_whole(quarzel::SecretBytes* out, Read&& read) {
  if (!quarzel::try_assign(*out, kMaxFile)) return kNoMemory;
  size_t len = 0;
  const int rc = read(out->data(), out->size(), &len);
  out->resize(rc == OXLU_OK ? len : 0);
  return rc;
}

}  // namespace

int read_text_file(const char* path, quarzel::SecretBytes* out) {
  return read_whole(out, [&](void* buf, size_t cap, size_t* len) { return oxlu_read_file(path, buf, cap, len); });
}

int read_text_file(oxlu::At at, quarzel::SecretBytes* out, struct stat* st) {
  return read_whole(out, [&](void* buf, size_t cap, size_t* len) { return oxlu::read_file(at, buf, cap, len, st); });
}

int read_text_file(oxlu::At at, quarzel::SecretBytes* out, struct stat* st, oxlu::WhileRead also) {
  return read_whole(out,
                    [&](void* buf, size_t cap, size_t* len) { return oxlu::read_file(at, buf, cap, len, st, also); });
}

int read_own_file(oxlu::At at, quarzel::SecretBytes* out) {
  return read_whole(out, [&](void* buf, size_t cap, size_t* len) { return oxlu::read_own_file(at, buf, cap, len); });
}

uint32_t read_error(int rc, uint32_t file_code) { return rc == kNoMemory ? SWD_ERR_HOST_MEMORY : file_code; }

bool token_text_digest(const TKN_USER_CFG& cfg, uint8_t (&out)[32]) {
  Text t;
  return record_text(&cfg, kTokenRecord, &t) &&
         swhsm::sha256(reinterpret_cast<const uint8_t*>(t.data()), t.size(), out);
}

bool admin_text_digest(const HSM_ADMIN_CFG& rec, uint8_t (&out)[32]) {
  Text t;
  return record_text(&rec, kAdminRecord, &t) &&
         swhsm::sha256(reinterpret_cast<const uint8_t*>(t.data()), t.size(), out);
}

bool parse_token_text(const uint8_t* text, size_t len, TKN_USER_CFG* out) {
  quarzel::SecretBytes copy;
  if (!quarzel::try_assign(copy, len)) return false;
  if (len != 0) std::memcpy(copy.data(), text, len);
  char why[96];
  return parse_record(copy, kTokenRecord, out, why);
}

uint32_t read_token_cfg(const char* id, TKN_USER_CFG* out, struct stat* st) {
  char file[SWD_PATH_LEN];
  oxlu::FolderRef folder;
  const uint32_t rc = existing_token_folder(id, &folder, file);
  if (rc != 0) return rc;
  quarzel::SecretBytes text;
  // Whether an initialisation's record waits for the token, looked at under
  // the file's reader lock: none there, the file read is the token's as it
  // stands (swd_init_gate.cpp). Where one waits it is settled, and the file
  // read again; a few turns at most (each an initialisation begun anew).
  for (int turn = 0;; ++turn) {
    struct InitLook {
      const char* id;
      InitWait wait;
    } look{id, InitWait::none};
    const oxlu::WhileRead also{[](void* l) {
                                 auto* me = static_cast<InitLook*>(l);
                                 me->wait = init_waiting(me->id);
                               },
                               &look};
    if (const int rf = read_text_file(oxlu::At{folder, kTokenFileName}, &text, st, also); rf != OXLU_OK) {
      if (rf == OXLU_E_NOENT) oxlu_note_file_error("find", file, ENOENT);  // the folder holds no token
      return read_error(rf, SWD_ERR_TKN_CFG);
    }
    if (look.wait == InitWait::none) break;
    if (turn == 2) return init_waits_failure(id, "it was written anew while the token was read");
    if (const uint32_t gated = settle_init_of(id); gated != 0) return gated;
  }
  return parse_or_note(text, kTokenRecord, file, out) ? 0 : SWD_ERR_TKN_CFG;
}

bool token_record_missing(const char* id) {
  oxlu::FolderRef folder;
  const int rc = token_folder(id, &folder);
  if (rc == OXLU_E_NOENT) return true;
  struct stat st {};
  return rc == OXLU_OK && ::fstatat(folder->fd(), kTokenFileName, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

namespace {

// The update's write, under the writer's lock held, of the record as `edit`
// leaves it, into the token file in `folder`.
uint32_t write_token_locked(const oxlu::WriteLock& lock, const oxlu::FolderRef& folder, TKN_USER_CFG* cfg,
                            CfgEdit<TKN_USER_CFG> edit) {
  bool write = false;
  uint32_t rc = edit(*cfg, &write);
  if (!write) return rc;
  TokenFileChange change;
  if (change.status() != 0) return change.status();
  const oxlu::At at{folder, kTokenFileName};
  const uint32_t wrote = write_locked(lock, kTokenRecord, cfg, &at);
  if (wrote != 0 && wrote != SWD_ERR_CHANGE_UNFINISHED) return wrote;
  // Written: a step after it that failed (the record's folder's sync, the
  // stamp's settling) leaves the change standing, said with the first
  // failure.
  if (wrote == 0) return change.finish() != 0 || !change.settled() ? SWD_ERR_CHANGE_UNFINISHED : rc;
  const oxlu::KeepFileError first;
  (void)change.finish();
  return SWD_ERR_CHANGE_UNFINISHED;
}

}  // namespace

uint32_t update_token(const char* id, CfgEdit<TKN_USER_CFG> edit) {
  // An initialisation's record met under the writer's lock is settled with
  // the lock let go of, and the update begun again.
  for (int turn = 0;; ++turn) {
    Wiped<TKN_USER_CFG> cfg;
    uint32_t rc = read_token_cfg(id, cfg.get());
    if (rc != 0) return rc;
    bool write = false;
    rc = edit(*cfg.get(), &write);
    if (!write) return rc;
    // It writes: read, edited and written again under the writer's lock, so
    // that no other writer's change falls between.
    char file[SWD_PATH_LEN];
    oxlu::FolderRef folder;
    if ((rc = existing_token_folder(id, &folder, file)) != 0) return rc;
    oxlu::WriteLock lock;
    if ((rc = lock_and_read(lock, oxlu::At{folder, kTokenFileName}, file, kTokenRecord, cfg.get())) != 0) return rc;
    if (init_waiting(id) != InitWait::none) {
      if (turn == 2) return init_waits_failure(id, "it was written anew while the token was read");
      continue;  // the lock let go of: the next read settles it
    }
    return write_token_locked(lock, folder, cfg.get(), edit);
  }
}

uint32_t AdminEdit::begin() {
  char file[SWD_PATH_LEN];
  uint32_t rc = hsm_file(HsmFile::admin, file);
  if (rc != 0) return rc;
  oxlu::FolderRef folder;
  if ((rc = folder_code(hsm_folder(&folder), file, SWD_ERR_HSM_CFG, SWD_ERR_HSM_CFG)) != 0) return rc;
  return lock_and_read(lock_, oxlu::At{folder, hsm_file_name(HsmFile::admin)}, file, kAdminRecord, rec_.get(),
                       &digest_);
}

uint32_t AdminEdit::commit() {
  const uint32_t rc = write_locked(lock_, kAdminRecord, rec_.get());
  if (rc == 0 || rc == SWD_ERR_CHANGE_UNFINISHED) (void)_swdev_SetHsmInfo(rec_.get());  // fills the cache; cannot fail
  return rc;
}

uint32_t AdminEdit::prepare() {
  Text t;
  if (!record_text(rec_.get(), kAdminRecord, &t)) return SWD_ERR_PATH_LONG;
  return lock_.prepare(t.data(), t.size(), OXLU_PERM_SECRET) == OXLU_OK ? 0 : SWD_ERR_HSM_CFG;
}

uint32_t AdminEdit::install() {
  if (lock_.install() != OXLU_OK) return SWD_ERR_HSM_CFG;
  (void)_swdev_SetHsmInfo(rec_.get());  // fills the cache; cannot fail
  return 0;
}

uint32_t TokenEdit::begin(const char* id) {
  oxlu::FolderRef folder;
  uint32_t rc = existing_token_folder(id, &folder, file_);
  if (rc != 0) return rc;
  if ((rc = lock_and_read(lock_, oxlu::At{folder, kTokenFileName}, file_, kTokenRecord, rec_.get(), &found_digest_)) !=
      0) {
    return rc;
  }
  // A change of the token file never writes over what an initialisation
  // left waiting: its caller holds the list's lock, and settled what it
  // could (a record it cannot read now is its own change's).
  if (init_waiting(id) == InitWait::waits) return init_waits_failure(id, nullptr);
  quarzel::copy_secret(found_.get(), rec_.get(), sizeof(TKN_USER_CFG));
  // Under the writer's lock: the file just read.
  folder_ = folder;
  if (::fstatat(folder->fd(), kTokenFileName, &found_st_, AT_SYMLINK_NOFOLLOW) != 0) found_st_ = {};
  return 0;
}

uint32_t TokenEdit::prepare() {
  Text t;
  if (!record_text(rec_.get(), kTokenRecord, &t)) return SWD_ERR_PATH_LONG;
  return lock_.prepare(t.data(), t.size(), OXLU_PERM_SECRET) == OXLU_OK ? 0 : SWD_ERR_TKN_CFG;
}

uint32_t TokenEdit::install() {
  if (lock_.install() == OXLU_OK) return 0;
  Text t;
  const oxlu::At at{folder_, kTokenFileName};
  return record_text(rec_.get(), kTokenRecord, &t) && stands(lock_, t, &at, found_st_) ? SWD_ERR_CHANGE_UNFINISHED
                                                                                        : SWD_ERR_TKN_CFG;
}

bool TokenEdit::replaced() const {
  struct stat now {};
  if (!folder_ || ::fstatat(folder_->fd(), kTokenFileName, &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return now.st_ino != found_st_.st_ino || now.st_dev != found_st_.st_dev;
}

uint32_t TokenEdit::restore() {
  const oxlu::At at{folder_, kTokenFileName};
  const uint32_t rc = write_locked(lock_, kTokenRecord, found_.get(), &at);
  return rc == SWD_ERR_CHANGE_UNFINISHED ? 0 : rc;  // back in place: the folder's sync is named
}

uint32_t update_admin(CfgEdit<HSM_ADMIN_CFG> edit) {
  AdminEdit rec;
  uint32_t rc = rec.begin();
  if (rc != 0) return rc;
  bool write = false;
  rc = edit(rec.record(), &write);
  if (!write) return rc;
  const uint32_t wrote = rec.commit();
  return wrote != 0 ? wrote : rc;
}

}  // namespace swd

using namespace swd;

extern "C" uint32_t GetHsmAdminCFG(HSM_ADMIN_CFG* pHsmAdminCFG) {
  if (pHsmAdminCFG == nullptr) return SWD_ERR_NULL;
  char file[SWD_PATH_LEN];
  if (const uint32_t rc = hsm_file(HsmFile::admin, file); rc != 0) return rc;
  oxlu::FolderRef folder;
  if (const int rc = hsm_folder(&folder); rc != OXLU_OK) {
    // A missing folder is named by the caller (note_missing_hsm_files).
    if (rc != OXLU_E_NOENT && errno != 0) oxlu_note_file_error("read", file, errno);
    return SWD_ERR_HSM_CFG;
  }
  quarzel::SecretBytes text;
  if (const int rf = read_text_file(oxlu::At{folder, hsm_file_name(HsmFile::admin)}, &text); rf != OXLU_OK) {
    return read_error(rf, SWD_ERR_HSM_CFG);
  }
  Wiped<HSM_ADMIN_CFG> rec;
  if (!parse_or_note(text, kAdminRecord, file, rec.get())) return SWD_ERR_HSM_CFG;
  quarzel::copy_secret(pHsmAdminCFG, rec.get(), sizeof *pHsmAdminCFG);
  return 0;
}

extern "C" uint32_t SetHsmAdminCFG(const HSM_ADMIN_CFG* pHsmAdminCFG) {
  if (pHsmAdminCFG == nullptr) return SWD_ERR_NULL;
  char dir[SWD_PATH_LEN], file[SWD_PATH_LEN];
  uint32_t rc = hsm_dir(dir);
  if (rc == 0) rc = hsm_file(HsmFile::admin, file);
  if (rc != 0) return rc;
  Text t;
  if (!record_text(pHsmAdminCFG, kAdminRecord, &t)) return SWD_ERR_PATH_LONG;
  oxlu::FolderRef folder;
  if (const int held = hsm_folder(&folder, oxlu::Make::missing); held != OXLU_OK) {
    const bool failed = held == OXLU_E_NOENT || errno != 0;  // else refused, named
    if (failed) note_unmade(dir);
    return failed ? SWD_ERR_FAILED : SWD_ERR_HSM_CFG;
  }
  if (oxlu::write_file_atomic(oxlu::At{folder, hsm_file_name(HsmFile::admin)}, t.data(), t.size(), OXLU_PERM_SECRET) !=
      OXLU_OK) {
    return SWD_ERR_HSM_CFG;
  }
  return _swdev_SetHsmInfo(pHsmAdminCFG);
}

extern "C" uint32_t _swdev_GetTokenUserCFG(const char* TknID, TKN_USER_CFG* pTknUsrCFG) {
  if (TknID == nullptr || pTknUsrCFG == nullptr) return SWD_ERR_NULL;
  return read_token_cfg(TknID, pTknUsrCFG);
}

extern "C" uint32_t _swdev_SetTokenUserCFG(const char* pTknID, const TKN_USER_CFG* pTknUsrCFG) {
  if (pTknID == nullptr || pTknUsrCFG == nullptr) return SWD_ERR_NULL;
  if (!token_id_ok(reinterpret_cast<const uint8_t*>(pTknID))) return SWD_ERR_TKN_CFG;
  char dir[SWD_PATH_LEN], file[SWD_PATH_LEN];
  uint32_t rc = token_dir(pTknID, dir);
  if (rc == 0) rc = token_cfg_file(pTknID, file);
  if (rc != 0) return rc;
  Text t;
  if (!record_text(pTknUsrCFG, kTokenRecord, &t)) return SWD_ERR_PATH_LONG;
  oxlu::FolderRef folder;
  if (const int held = token_folder(pTknID, &folder, oxlu::Make::missing); held != OXLU_OK) {
    if (held == OXLU_E_NOENT || errno != 0) note_unmade(dir);
    return SWD_ERR_TKN_CFG;
  }
  // The file's lock, then the stamp's: the one order of every token file
  // change.
  oxlu::WriteLock lock;
  if (lock.acquire(oxlu::At{folder, kTokenFileName}) != OXLU_OK) return SWD_ERR_TKN_CFG;
  // Left for its record; a record that cannot be read now is the caller's
  // own change's (a creation, under the list's lock).
  if (init_waiting(pTknID) == InitWait::waits) return init_waits_failure(pTknID, nullptr);
  TokenFileChange change;
  if (change.status() != 0) return change.status();
  if (lock.write(t.data(), t.size(), OXLU_PERM_SECRET) != OXLU_OK) return SWD_ERR_TKN_CFG;
  return change.finish();
}

extern "C" uint32_t _swdev_setup_token_user_cfg(TKN_USER_CFG* tknusrcfg, const ZEB_DEVICE_TOKEN_SN* tkn_sn,
                                                const ZEB_DEVICE_HSM_SN* hsm_sn) {
  if (tknusrcfg == nullptr || tkn_sn == nullptr || hsm_sn == nullptr) return SWD_ERR_NULL;
  TKN_USER_CFG& c = *tknusrcfg;
  std::memset(&c, 0, sizeof c);
  std::memcpy(c.Sn, tkn_sn, 16);
  std::memcpy(c.NormalUserPin, tkn_sn, 16);
  c.u32NormalUserPinLen = 16;
  std::memcpy(c.SuperUserPin, hsm_sn, 16);
  c.u32SuperUserPinLen = 16;
  std::memcpy(c.Label, "ZEB-Default-Token-Label", 23);
  c.u32LabelLen = 23;
  if (!random_key_bytes(c.MacK, 32) || !random_key_bytes(c.MK, 32)) {
    quarzel::secure_wipe(&c, sizeof c);
    return SWD_ERR_FAILED;
  }
  c.TknStatus = ZEB_DEVICE_TKN_UNINIT;
  c.MaxSuperUserLoginFailCount = SWD_DEFAULT_MAX_FAILS;
  c.MaxNormalUserLoginFailCount = SWD_DEFAULT_MAX_FAILS;
  return 0;
}
