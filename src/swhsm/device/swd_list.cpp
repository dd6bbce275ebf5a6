// The token list, TknUser.list: one entry of three lines per token
// ("TknID=", "TknSn=", "TknLabel=") and the sequence the next ID counts
// from ("TknSeq="). What makes a token exist; read by every start-up and
// rewritten by every creation, deletion, relabelling and reset.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "digest.h"
#include "oxlu/file.h"
#include "oxlu/kept.h"
#include "oxlu/notice.h"
#include "swd_change.h"
#include "swd_list.h"
#include "swd_records.h"
#include "swhsm/sto.h"

namespace swd {
namespace {

constexpr uint8_t kNoId[16] = {};
constexpr char kDefaultLabel[] = "ZEB-Default-Token-Label";

uint32_t list_path(char (&path)[SWD_PATH_LEN]) { return hsm_file(HsmFile::token_list, path); }

// The list as this process last read it (a hash of its text; 0: not read).
std::atomic<uint64_t> g_list_read{0};

uint64_t text_hash(const quarzel::SecretBytes& text) {
  uint64_t h = 0xcbf29ce484222325u;  // FNV-1a: a change seen, not a secret kept
  for (const uint8_t b : text) h = (h ^ b) * 0x100000001b3u;
  return h | 1;
}

// Reads the list's text. The entries an editor's hand left whole are served;
// what is not (an entry without its serial number or label, a duplicate, one
// too many, a line not understood) is named once and kept as the problem a
// rewrite must not lose. A list written by this device reads as written.
class ListParser {
 public:
  ListParser(const char* path, TokenList* out) : path_(path), out_(out) { *out_ = TokenList{}; }

  void line(const char* l) {
    ++line_no_;
    if (const char* v = oxlu::value_after(l, "TknSeq="); v != nullptr) {
      const int64_t n = oxlu::parse_decimal(v);
      if (*v < '0' || *v > '9') problem("has a TknSeq= line (line %zu) that holds no number", line_no_);
      out_->seq = static_cast<uint32_t>(std::clamp<int64_t>(n, 0, UINT32_MAX));
    } else if (oxlu::value_after(l, "TknID=") != nullptr) {
      close_entry();
      open_ = true;
      entry_line_ = line_no_;
      entry_ = Entry{};
      (void)oxlu::scan_word(l, "TknID=", entry_.id, sizeof entry_.id);
    } else if (oxlu::value_after(l, "TknSn=") != nullptr && open_) {
      entry_.has_sn = oxlu::scan_word(l, "TknSn=", entry_.sn, sizeof entry_.sn) == 0;
    } else if (oxlu::value_after(l, "TknLabel=") != nullptr && open_) {
      entry_.has_label = _swdev_scan_char(l, "TknLabel=", entry_.label, sizeof entry_.label) == 0;
    } else if (l[0] != '\0') {
      problem("has a line it does not understand (line %zu)", line_no_);
    }
  }

  void finish() {
    close_entry();
    out_->tokens.TknSeq = static_cast<uint8_t>(std::min<uint32_t>(out_->seq, UINT8_MAX));
  }

  void empty_beside(const char* folder) { problem("is empty, yet %s holds a token", folder); }

 private:
  struct Entry {
    uint8_t id[16];
    uint8_t sn[16];
    uint8_t label[32];
    bool has_sn;
    bool has_label;
  };

  void close_entry() {
    if (!open_) return;
    open_ = false;
    char id[17] = {};
    std::memcpy(id, entry_.id, 16);
    ZEB_DEVICE_TKN_USER_LIST& t = out_->tokens;
    if (!entry_.has_sn || !entry_.has_label) {
      problem("has an entry for %s (line %zu) without its %s line: the token is not served", id, entry_line_,
              entry_.has_sn ? "TknLabel=" : "TknSn=");
    } else if (!token_id_ok(entry_.id)) {
      problem("has an entry (line %zu) whose TknID= names no usable token folder", entry_line_);
    } else if (out_->names(entry_.id)) {
      problem("lists %s twice (again at line %zu): it is one token", id, entry_line_);
    } else if (t.TknNum >= SWD_MAX_TOKENS) {
      problem("lists more tokens than the HSM holds (%zu): %s (line %zu) is not served", SWD_MAX_TOKENS, id,
              entry_line_);
    } else {
      const size_t i = t.TknNum++;
      std::memcpy(t.TknId[i], entry_.id, 16);
      std::memcpy(t.TknSn[i], entry_.sn, 16);
      std::memcpy(t.TknLabel[i], entry_.label, 32);
    }
  }

  void problem(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char what[sizeof out_->problem];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    oxlu_notice("%s %s", path_, what);
    if (out_->problem[0] == '\0') std::memcpy(out_->problem, what, sizeof what);
  }

  const char* path_;
  TokenList* out_;
  size_t line_no_ = 0;
  size_t entry_line_ = 0;
  bool open_ = false;
  Entry entry_{};
};

// The first folder of the device's ID form beside the list that holds a
// token record, or false.
bool token_folder_beside(const oxlu::FolderRef& hsm, char (&found)[SWD_PATH_LEN]) {
  const int dfd = oxlu::open_with_room([&] { return ::openat(hsm->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (d == nullptr) {
    if (dfd >= 0) ::close(dfd);
    return false;
  }
  bool any = false;
  while (const dirent* e = ::readdir(d)) {
    char record[32];
    struct stat st {};
    if (!device_id_form(e->d_name) || std::strlen(e->d_name) > 16 ||
        std::snprintf(record, sizeof record, "%s/TknUser.cfg", e->d_name) <= 0 ||
        ::fstatat(hsm->fd(), record, &st, 0) != 0 || token_dir(e->d_name, found) != 0)
      continue;
    any = true;
    break;
  }
  ::closedir(d);
  return any;
}

void parse_token_list(const quarzel::SecretBytes& text, const oxlu::FolderRef& hsm, const char* path,
                      TokenList* out) {
  ListParser parser(path, out);
  for_text_lines(text, [&](const char* l) { parser.line(l); });
  parser.finish();
  // An emptied list reads as no token at all: unless the HSM has none, it
  // is damaged, as one cut short is, and no rewrite may take its place.
  char folder[SWD_PATH_LEN];
  if (text.empty() && token_folder_beside(hsm, folder)) parser.empty_beside(folder);
}

// The list's text: the served tokens in slot order, then the sequence.
bool token_list_text(const ZEB_DEVICE_TKN_USER_LIST& l, uint32_t seq, std::string_view* out, char (&buf)[1024]) {
  size_t n = 0;
  bool ok = true;
  const auto put = [&](const char* fmt, int width, const uint8_t* v) {
    const int w = std::snprintf(buf + n, sizeof buf - n, fmt, width, reinterpret_cast<const char*>(v));
    ok = ok && w >= 0 && static_cast<size_t>(w) < sizeof buf - n;
    if (ok) n += static_cast<size_t>(w);
  };
  for (size_t i = 0; i < SWD_MAX_TOKENS; ++i) {
    if (std::memcmp(l.TknId[i], kNoId, 16) == 0) continue;  // an empty slot
    put("TknID=%.*s\n", static_cast<int>(text_len(l.TknId[i], 16)), l.TknId[i]);
    put("TknSn=%.*s\n", static_cast<int>(text_len(l.TknSn[i], 16)), l.TknSn[i]);
    put("TknLabel=%.*s\n", static_cast<int>(text_len(l.TknLabel[i], 32)), l.TknLabel[i]);
  }
  const int w = std::snprintf(buf + n, sizeof buf - n, "TknSeq=%u\n", seq);
  ok = ok && w >= 0 && static_cast<size_t>(w) < sizeof buf - n;
  if (ok) *out = std::string_view(buf, n + static_cast<size_t>(w));
  return ok;
}

// Whether a token folder of that name is there (or cannot be told apart
// from one: anything but "no such file"), or, with the store bound, a store
// folder of that name holding anything: a store no deletion or reset of
// this HSM released (an archived token's, one put back) is never taken over.
bool folder_taken(const oxlu::FolderRef& hsm, const char* id) {
  struct stat st{};
  if (hsm && (::fstatat(hsm->fd(), id, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)) return true;
  return store_bound() && sto::token_store_taken(hsm_info().HsmSn, id);
}

}  // namespace

bool TokenList::names(const uint8_t* id) const {
  for (const auto& t : tokens.TknId) {
    if (std::memcmp(t, kNoId, 16) != 0 && std::memcmp(t, id, 16) == 0) return true;
  }
  return false;
}

uint8_t TokenList::count() const {
  uint8_t n = 0;
  for (const auto& t : tokens.TknId) n = static_cast<uint8_t>(n + (std::memcmp(t, kNoId, 16) != 0));
  return n;
}

ListRead read_token_list(TokenList* out, uint32_t* code) {
  // A look at the list settles an initialisation left recorded first.
  (void)settle_init_at_look();
  char path[SWD_PATH_LEN];
  *code = list_path(path);
  if (*code != 0) return ListRead::failed;
  oxlu::FolderRef hsm;
  if (const int held = hsm_folder(&hsm); held != OXLU_OK) {
    // No folder, no list: missing as the list is.
    if (held == OXLU_E_NOENT) {
      *code = SWD_ERR_TKN_LIST;
      return ListRead::missing;
    }
    if (errno != 0) oxlu_note_file_error("read", path, errno);
    *code = SWD_ERR_TKN_LIST;
    return ListRead::failed;
  }
  quarzel::SecretBytes text;
  const int rc = read_text_file(oxlu::At{hsm, hsm_file_name(HsmFile::token_list)}, &text);
  if (rc != OXLU_OK) {
    *code = read_error(rc, SWD_ERR_TKN_LIST);
    return rc == OXLU_E_NOENT ? ListRead::missing : ListRead::failed;
  }
  parse_token_list(text, hsm, path, out);
  // Another list than the one read last: a token deleted or made anew,
  // whose files and folders this process may keep, open and gone.
  const uint64_t now = text_hash(text);
  const uint64_t was = g_list_read.exchange(now, std::memory_order_relaxed);
  if (was != 0 && was != now) oxlu::let_go_of_moved();
  return ListRead::ok;
}

ListRead TokenListEdit::begin(uint32_t* code, Wait wait) {
  char path[SWD_PATH_LEN];
  *code = list_path(path);
  if (*code != 0) return ListRead::failed;
  if (const int held = hsm_folder(&hsm_); held != OXLU_OK) {
    if (held == OXLU_E_NOENT) oxlu_note_file_error("find", path, ENOENT);
    if (held != OXLU_E_NOENT && errno != 0) oxlu_note_file_error("write", path, errno);
    *code = SWD_ERR_TKN_LIST;
    return ListRead::failed;
  }
  const oxlu::At at{hsm_, hsm_file_name(HsmFile::token_list)};
  if ((wait == Wait::bounded ? lock_.acquire(at) : lock_.try_acquire(at)) != OXLU_OK) {
    *code = SWD_ERR_TKN_LIST;
    return ListRead::failed;
  }
  return read(code);
}

ListRead TokenListEdit::reread(uint32_t* code) { return read(code); }

bool TokenListEdit::stands() {
  const oxlu::KeepFileError first;  // what failed is what is reported
  uint8_t wrote[32];
  uint32_t code = 0;
  return list_text_digest(list_, wrote) && read(&code) == ListRead::ok &&
         std::memcmp(list_.digest, wrote, sizeof wrote) == 0;
}

bool TokenListEdit::replaced() const {
  struct stat now {};
  if (!hsm_ || ::fstatat(hsm_->fd(), hsm_file_name(HsmFile::token_list), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return found_.st_ino == 0 ? false : errno != ENOENT;
  }
  return now.st_ino != found_.st_ino || now.st_dev != found_.st_dev;
}

ListRead TokenListEdit::read(uint32_t* code) {
  list_ = TokenList{};
  quarzel::SecretBytes text;
  if (!quarzel::try_assign(text, 16384)) {
    *code = SWD_ERR_HOST_MEMORY;
    return ListRead::failed;
  }
  size_t len = 0;
  found_ = {};
  const int rc = lock_.read(text.data(), text.size(), &len, &found_);
  if (rc != OXLU_OK) {
    found_ = {};
    *code = SWD_ERR_TKN_LIST;
    return rc == OXLU_E_NOENT ? ListRead::missing : ListRead::failed;
  }
  text.resize(len);
  char path[SWD_PATH_LEN];
  *code = list_path(path);
  parse_token_list(text, hsm_, path, &list_);
  list_.exists = true;
  if (!swhsm::sha256(text.data(), text.size(), list_.digest)) {
    *code = SWD_ERR_FAILED;
    return ListRead::failed;
  }
  return ListRead::ok;
}

uint32_t TokenListEdit::require_whole() const {
  if (list_.problem[0] == '\0') return 0;
  char path[SWD_PATH_LEN];
  if (list_path(path) != 0) return SWD_ERR_PATH_LONG;
  oxlu_note_problem("%s %s; it is left as it is until mended by hand", path, list_.problem);
  return SWD_ERR_FAILED;
}

uint32_t TokenListEdit::commit() {
  const uint32_t rc = prepare();
  return rc != 0 ? rc : install();
}

uint32_t TokenListEdit::prepare() {
  if (!lock_.held()) return SWD_ERR_TKN_LIST;
  char buf[1024];
  std::string_view text;
  if (!token_list_text(list_.tokens, list_.seq, &text, buf)) return SWD_ERR_PATH_LONG;
  if (lock_.prepare(text.data(), text.size(), OXLU_PERM_PUBLIC) != OXLU_OK) return SWD_ERR_TKN_CFG;
  return 0;
}

uint32_t TokenListEdit::install() { return lock_.install() == OXLU_OK ? 0 : SWD_ERR_TKN_CFG; }

bool list_text_digest(const TokenList& list, uint8_t (&out)[32]) {
  char buf[1024];
  std::string_view text;
  return token_list_text(list.tokens, list.seq, &text, buf) &&
         swhsm::sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
}

uint32_t add_token(TokenList* list, const oxlu::FolderRef& hsm, const uint8_t* sn, char (&id)[17]) {
  ZEB_DEVICE_TKN_USER_LIST& l = list->tokens;
  size_t slot = SWD_MAX_TOKENS;
  for (size_t i = 0; i < SWD_MAX_TOKENS && slot == SWD_MAX_TOKENS; ++i) {
    if (std::memcmp(l.TknId[i], kNoId, 16) == 0) slot = i;
  }
  if (slot == SWD_MAX_TOKENS) return SWD_ERR_FAILED;
  // Never an ID the list names or whose folder is there: a list put back
  // from an older backup, or one whose sequence was lost, must not give a
  // live token's ID (and its file) to a new one.
  uint32_t n = std::max<uint32_t>(list->count(), list->seq) + 1;
  for (;; ++n) {
    if (n == 0) return SWD_ERR_FAILED;  // every number taken: not in this world
    token_id_of(n, id);
    uint8_t id16[16] = {};
    std::memcpy(id16, id, std::strlen(id));
    if (!list->names(id16) && !folder_taken(hsm, id)) break;
  }
  std::memset(l.TknId[slot], 0, 16);
  std::memcpy(l.TknId[slot], id, std::strlen(id));
  std::memset(l.TknLabel[slot], 0, 32);
  std::memcpy(l.TknLabel[slot], kDefaultLabel, sizeof kDefaultLabel - 1);
  std::memcpy(l.TknSn[slot], sn, 16);
  l.TknNum = static_cast<uint8_t>(l.TknNum + 1);
  list->seq = n;
  l.TknSeq = static_cast<uint8_t>(std::min<uint32_t>(n, UINT8_MAX));
  return 0;
}

}  // namespace swd

using namespace swd;

extern "C" uint32_t _swdev_GetTokenUsrList(ZEB_DEVICE_TKN_USER_LIST* pTknUsrList) {
  if (pTknUsrList == nullptr) return SWD_ERR_NULL;
  TokenList list;
  uint32_t code = 0;
  if (read_token_list(&list, &code) == ListRead::ok) *pTknUsrList = list.tokens;
  return code;
}

extern "C" uint32_t _swdev_SetTokenUserList(const ZEB_DEVICE_TKN_USER_LIST* pTknUsrList) {
  if (pTknUsrList == nullptr) return SWD_ERR_NULL;
  // The record's sequence is a byte, capped at 255: a list whose sequence
  // went past it keeps its own, or IDs would be handed out again.
  TokenListEdit edit;
  uint32_t rc = 0;
  if (edit.begin(&rc) == ListRead::failed) return SWD_ERR_TKN_CFG;  // the writer's code
  const uint32_t on_disk = edit.list().seq;
  edit.list().tokens = *pTknUsrList;
  edit.list().seq = pTknUsrList->TknSeq == UINT8_MAX && on_disk > UINT8_MAX ? on_disk : pTknUsrList->TknSeq;
  return edit.commit();
}

extern "C" uint32_t _swdev_addTokenInTokenUserList(ZEB_DEVICE_TKN_USER_LIST* tknusrlist,
                                                   const ZEB_DEVICE_TOKEN_SN* tokenSN, ZEB_DEVICE_TOKEN_ID* pTknId) {
  if (tknusrlist == nullptr || tokenSN == nullptr || pTknId == nullptr) return SWD_ERR_NULL;
  TokenList list;
  list.tokens = *tknusrlist;
  list.seq = tknusrlist->TknSeq;
  char id[17];
  oxlu::FolderRef hsm;  // none there: no token folder is either
  if (const int held = hsm_folder(&hsm); held != OXLU_OK && held != OXLU_E_NOENT) return SWD_ERR_TKN_LIST;
  if (const uint32_t rc = add_token(&list, hsm, tokenSN, id); rc != 0) return rc;
  *tknusrlist = list.tokens;
  std::memset(pTknId, 0, 16);
  std::memcpy(pTknId, id, std::strlen(id));
  return 0;
}
