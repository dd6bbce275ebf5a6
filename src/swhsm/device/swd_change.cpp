// The record of a token creation, deletion or HSM reset under way
// (TknUser.pending), what settles it after a kill, and the start-up
// housekeeping of the HSM's folder.
//
// A change writes its record before the token list changes and removes it
// when it is over; the list's save is its commit. Whoever next holds the
// list's writer lock finds a record only when its writer died, and settles
// it against the list as it stands: a creation the list names is done (the
// record goes), one it does not name is undone (the token file the creation
// wrote, under an ID no list named and no folder held, goes); a deletion or
// reset whose tokens the list still names never happened, one whose tokens
// it no longer names is finished (the released tokens' files go, and a
// reset's HSM record is reset). Nothing else in the folder is ever removed.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "oxlu/file.h"
#include "digest.h"
#include "oxlu/notice.h"
#include "swd_files.h"

namespace swd {
namespace {

constexpr const char* kKindNames[] = {"create", "delete", "reset"};

uint32_t change_path(char (&path)[SWD_PATH_LEN]) { return hsm_file(HsmFile::change, path); }

// The record's text: "Change=<kind>", one "TknID=" line per token, a
// creation's "Sha256=" of the file it writes, and "End=<number of tokens>",
// which only a whole record has.
bool change_text(const Change& c, char (&buf)[512], size_t* len) {
  int n = std::snprintf(buf, sizeof buf, "Change=%s\n", kKindNames[static_cast<int>(c.kind)]);
  for (size_t i = 0; i < c.n && n >= 0 && static_cast<size_t>(n) < sizeof buf; ++i) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "TknID=%.16s\n",
                       reinterpret_cast<const char*>(c.ids[i]));
  }
  if (c.kind == ChangeKind::create && n >= 0 && static_cast<size_t>(n) + 8 + 64 + 1 < sizeof buf) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "Sha256=");
    for (uint8_t b : c.made) n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%02x", b);
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "\n");
  }
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "End=%zu\n", c.n);
  }
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  *len = static_cast<size_t>(n);
  return true;
}

// Parses a record; false with what is wrong in `why` when it does not hold
// together (cut short, edited, or not one at all).
bool parse_change(const quarzel::SecretBytes& text, Change* out, char (&why)[96]) {
  *out = Change{};
  bool kind = false, ended = false, stray = false, digest = false;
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
    } else if (oxlu::value_after(l, "TknID=") != nullptr && out->n < SWD_MAX_TOKENS) {
      (void)oxlu::scan_word(l, "TknID=", out->ids[out->n], 16);
      stray = stray || !token_id_ok(out->ids[out->n]);
      ++out->n;
    } else if (const char* h = oxlu::value_after(l, "Sha256="); h != nullptr && !digest) {
      digest = std::strlen(h) == 2 * sizeof out->made;
      for (size_t i = 0; digest && i < sizeof out->made; ++i) {
        unsigned b = 0;
        digest = std::sscanf(h + 2 * i, "%2x", &b) == 1 && std::isxdigit(static_cast<unsigned char>(h[2 * i])) &&
                 std::isxdigit(static_cast<unsigned char>(h[2 * i + 1]));
        out->made[i] = static_cast<uint8_t>(b);
      }
      stray = stray || !digest;
    } else if (const char* e = oxlu::value_after(l, "End="); e != nullptr) {
      end_count = static_cast<size_t>(oxlu::parse_decimal(e));
      ended = true;
    } else if (l[0] != '\0') {
      stray = true;
    }
  });
  const char* wrong = !kind                                ? "it names no change"
                      : !ended || text.back() != '\n'      ? "it stops before its End= line"
                      : stray || end_count != out->n || digest != (out->kind == ChangeKind::create)
                          ? "it holds lines a change record does not have"
                                                           : nullptr;
  if (wrong == nullptr) return true;
  std::snprintf(why, sizeof why, "%s", wrong);
  return false;
}

// Whether the list names any of the change's tokens.
bool names_any(const TokenList& list, const Change& c) {
  for (size_t i = 0; i < c.n; ++i) {
    if (list.names(c.ids[i])) return true;
  }
  return false;
}

// Undoes a creation: its token file goes when it is the one the creation
// wrote; one found in its place (put there by hand since) stays, named. True
// once nothing of the creation is left to undo.
bool remove_created(const Change& c) {
  char id[17] = {}, file[SWD_PATH_LEN];
  std::memcpy(id, c.ids[0], 16);
  if (token_cfg_file(id, file) != 0) return true;  // no such file can exist
  quarzel::SecretBytes text;
  const int rf = read_text_file(file, &text);
  if (rf != OXLU_OK && rf != OXLU_E_NOENT) return false;  // busy: a later try settles it
  uint8_t now[32];
  if (rf == OXLU_OK && (!swhsm::sha256(text.data(), text.size(), now) || !quarzel::ct_equal(now, c.made, sizeof now))) {
    oxlu_notice("%s is not the file the creation of %s wrote: it is left as it is", file, id);
    return true;
  }
  return remove_token_files(id);
}

// Removes the files of the tokens a finished deletion or reset released:
// true when every one's record is gone.
bool remove_released(const Change& c) {
  bool gone = true;
  for (size_t i = 0; i < c.n; ++i) {
    char id[17] = {};
    std::memcpy(id, c.ids[i], 16);
    gone = remove_token_files(id) && gone;
  }
  return gone;
}

// Whether `name` has the form of the IDs the device hands out.
bool device_id_form(const char* name) {
  if (std::strncmp(name, "Tkn", 3) != 0 || name[3] == '\0') return false;
  for (const char* p = name + 3; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Names, once per start-up, the folders of the device's ID form that hold a
// token record the list does not name (a list put back from an older
// backup, say): they stay as they are, and their IDs are never handed out.
void name_unlisted_tokens(const TokenList& list) {
  char dir[SWD_PATH_LEN];
  if (hsm_dir(dir) != 0) return;
  DIR* d = opendir(dir);
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    if (!device_id_form(e->d_name) || std::strlen(e->d_name) > 16) continue;
    uint8_t id[16] = {};
    std::memcpy(id, e->d_name, std::strlen(e->d_name));
    char file[SWD_PATH_LEN];
    if (list.names(id) || token_cfg_file(e->d_name, file) != 0 || ::access(file, F_OK) != 0) continue;
    oxlu_notice("%s holds a token that %sTknUser.list does not name: it is left as it is", file, dir);
  }
  closedir(d);
}

}  // namespace

void reset_record(HSM_ADMIN_CFG& rec) {
  rec.TokenCount = 0;
  rec.MaxTokenCount = SWD_MAX_TOKENS;
  rec.LoginFailCount = 0;
  rec.MaxLoginFailCount = SWD_DEFAULT_MAX_FAILS;
  rec.HsmStatus = ZEB_DEVICE_HSM_UNINIT;
  std::memset(rec.Pin, 0, sizeof rec.Pin);
  std::memcpy(rec.Pin, rec.HsmSn, 16);
  rec.u32PinLen = 16;
}

uint32_t begin_change(const Change& c) {
  char path[SWD_PATH_LEN], text[512];
  size_t len = 0;
  if (change_path(path) != 0 || !change_text(c, text, &len)) return SWD_ERR_PATH_LONG;
  return oxlu_write_file_atomic(path, text, len, OXLU_PERM_PUBLIC) == OXLU_OK ? 0 : SWD_ERR_TKN_CFG;
}

void end_change() {
  char path[SWD_PATH_LEN];
  if (change_path(path) == 0) (void)remove_safe(path);  // a record left behind is settled as done
}

uint32_t settle_change(const TokenList& list) {
  char path[SWD_PATH_LEN];
  if (change_path(path) != 0) return 0;
  quarzel::SecretBytes text;
  const int rf = read_text_file(path, &text);
  if (rf == OXLU_E_NOENT) return 0;
  if (rf != OXLU_OK) return read_error(rf, SWD_ERR_FAILED);
  Change c;
  char why[96];
  if (!parse_change(text, &c, why)) {
    oxlu_notice("%s is damaged: %s; it is left as it is", path, why);
    oxlu_note_problem("%s is damaged: %s; no token is created, deleted or reset until it is mended or removed",
                      path, why);
    return SWD_ERR_FAILED;
  }
  // A creation the list names is done; a deletion or reset whose tokens it
  // still names never happened. Otherwise the change's tokens go: a
  // creation's undone, a deletion's or reset's released.
  if (names_any(list, c)) {
    end_change();
    return 0;
  }
  if (c.kind == ChangeKind::reset) {
    AdminEdit rec;
    if (const uint32_t rc = rec.begin(); rc != 0) return rc;  // the record stays for a later try
    reset_record(rec.record());
    if (const uint32_t rc = rec.commit(); rc != 0) return rc;
  }
  // Announced like any token file change: a process still holding a session
  // on such a token finds its file gone at its next use.
  // Until it is settled the record stays, and no other change may write
  // its own over it.
  const TokenFileChange announce;
  if (announce.status() != 0) return announce.status();
  const bool settled = c.kind == ChangeKind::create ? remove_created(c) : remove_released(c);
  if (!settled) return SWD_ERR_TKN_CFG;
  end_change();
  return 0;
}

bool remove_token_files(const char* id) {
  char dir[SWD_PATH_LEN], file[SWD_PATH_LEN];
  if (token_dir(id, dir) != 0 || token_cfg_file(id, file) != 0) return true;  // no such file can exist
  // Under the file's lock, so that a writer of the token (a session opened
  // before the deletion) is never cut off mid-write; a file still busy stays
  // for the next start-up.
  (void)remove_safe(file);
  if (::access(file, F_OK) == 0) return false;
  (void)oxlu::remove_dead_temps_of(file);
  if (cross_rmdir(dir) != 0 && errno != ENOENT) {
    oxlu_notice("%s is left as it is: it holds files of its own (%s)", dir, std::strerror(errno));
  }
  return true;
}

void store_token_count(uint8_t count) {
  auto edit = [count](HSM_ADMIN_CFG& rec, bool* write) -> uint32_t {
    *write = rec.TokenCount != count;
    rec.TokenCount = count;
    return 0;
  };
  (void)update_admin(edit);
}

void tidy_hsm_folder(uint8_t count) {
  char dir[SWD_PATH_LEN];
  if (hsm_dir(dir) != 0) return;
  (void)oxlu::remove_dead_temps(dir, hsm_file_name);
  TokenListEdit edit;
  uint32_t rc = 0;
  if (edit.begin(&rc, Wait::no) == ListRead::failed) return;
  const TokenList& list = edit.list();
  if (settle_change(list) != 0) return;
  if (count != list.count()) store_token_count(list.count());  // refreshes the cache
  for (size_t i = 0; i < list.count(); ++i) {
    char file[SWD_PATH_LEN], id[17] = {};
    std::memcpy(id, list.tokens.TknId[i], 16);
    if (token_cfg_file(id, file) == 0) (void)oxlu::remove_dead_temps_of(file);
  }
  name_unlisted_tokens(list);
}

}  // namespace swd
