// The software device's files as its operations see them: their names, and
// how each record is read, checked and written (the token list and the record
// of a change under way in swd_list.h and swd_change.h). Every file of the
// device goes through these, so that the rules hold for each by construction:
//
// - A reader takes the line ends and blanks that editors leave (a CR before
//   a line feed; blanks after a name, serial number or path).
// - A record that lacks a line, stops short of its end or does not parse is
//   refused as damaged, naming the file and what is wrong; nothing writes
//   over it.
// - A change record settles only the state its own change left: what the
//   change found, or what it wrote. Anything else stays, at most named.
// - A token ID is never handed out over a token the list names, a folder
//   of that name, or a store folder that holds anything.
// - Every change of a token's file takes the file's writer lock before the
//   change stamp's: logins and PIN changes, creation, deletion, reset and
//   settling alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxlu/file.h"
#include "oxlu/folder.h"
#include "oxlu/scan.h"
#include "quarzel/secure.h"
#include "swd_state.h"

namespace swd {

// ---- Reading any file (swd_records.cpp) -------------------------------------

// Reads a whole file under a reader's lock into wiped memory: an OXLU_*
// result, or kNoMemory.
inline constexpr int kNoMemory = -1;
[[nodiscard]] int read_text_file(const char* path, quarzel::SecretBytes* out);
[[nodiscard]] int read_text_file(oxlu::At at, quarzel::SecretBytes* out, struct stat* st = nullptr);
// The same, with `also` called under the file's lock once it is read.
[[nodiscard]] int read_text_file(oxlu::At at, quarzel::SecretBytes* out, struct stat* st, oxlu::WhileRead also);
// The same for a record only the device writes (TknUser.pending): a link in
// its place is refused, named, as anything but a regular file is.
[[nodiscard]] int read_own_file(oxlu::At at, quarzel::SecretBytes* out);
// A failure of read_text_file as the device reports it.
[[nodiscard]] uint32_t read_error(int rc, uint32_t file_code);
// The longest line a reader looks at; the rest of a longer one is skipped.
inline constexpr size_t kMaxLine = 8192;
// Calls fn(line) for every line of a file's text, without its line end.
template <class Fn>
void for_text_lines(const quarzel::SecretBytes& text, Fn&& fn) {
  quarzel::SecretArray<kMaxLine> line;
  oxlu::for_each_line(reinterpret_cast<const char*>(text.data()), text.size(), reinterpret_cast<char*>(line.data()),
                      line.size(), fn);
}

// ---- Names and paths (swd_paths.cpp) -----------------------------------------

// The files of the HSM's folder P "SwHsm/".
enum class HsmFile { admin, token_list, change, stamp };
// P "SwHsm/" and P "SwHsm/" name: 0 or 0x150.
[[nodiscard]] uint32_t hsm_dir(char (&out)[SWD_PATH_LEN]);
[[nodiscard]] uint32_t hsm_file(HsmFile f, char (&out)[SWD_PATH_LEN]);
// The name of one of those files in the folder ("TknUser.list").
[[nodiscard]] const char* hsm_file_name(HsmFile f);
// Whether `name` is one of those files (by its name in the folder).
[[nodiscard]] bool is_hsm_file_name(const char* name);
// P "SwHsm/" id, a token's folder: 0 or 0x150.
[[nodiscard]] uint32_t token_dir(const char* id, char (&out)[SWD_PATH_LEN]);
// The configuration file of a token id: 0 or the path's code (no check that
// the token exists).
uint32_t token_cfg_file(const char* id, char (&file)[SWD_PATH_LEN]);
// "Tkn%02d" of n, the form of every ID the device hands out.
void token_id_of(uint32_t n, char (&out)[17]);
// Whether `name` has that form ("Tkn" and digits).
[[nodiscard]] bool device_id_form(const char* name);
// The HSM's folder P "SwHsm/" and token `id`'s folder in it, held by the
// resolver (oxlu/folder.h): every level of the way judged from where P
// starts, and P as its path file's owner could have chosen it. Every file of
// the device is opened, made, renamed and removed through these. With
// Make::missing a missing folder is made. OXLU_OK; OXLU_E_NOENT when it is
// missing (the caller names it); else refused, named as this thread's file
// error, before anything is opened there. Not used by the logged-in
// session's look at the change stamp and its token file, which opens
// nothing.
[[nodiscard]] int hsm_folder(oxlu::FolderRef* out, oxlu::Make make = oxlu::Make::no);
[[nodiscard]] int token_folder(const char* id, oxlu::FolderRef* out, oxlu::Make make = oxlu::Make::no);
// The folder P "SwHsm/" is found under, and who named it (`namer`: the owner
// of the path file read; null: no path file).
void set_device_path(const char* folder, const uid_t* namer);
// The folder P itself, judged as its path file's owner could have chosen it:
// OXLU_OK, OXLU_E_NOENT, or refused (named).
[[nodiscard]] int judge_device_path();
// Names, as this thread's file error, the HSM's folder or record when it is
// missing (then its serial number cannot be matched).
void note_missing_hsm_files();
// Reads "./device_filepath.cfg" into `out` ("./" without it, or when it
// names no folder), and the owner of the file read into *namer: 0, or 0x005
// with `*missing` telling a file that is not there from one that cannot be
// read (busy, refused: a link in another user's folder to a file not his);
// 0x150 for a folder too long for the paths the HSM forms under it. Each
// refusal is named as this thread's file error. The folder it names is
// judged when it is held.
[[nodiscard]] uint32_t load_device_path(uint8_t* out, bool* missing, uid_t* namer);

// ---- Records (swd_records.cpp) ------------------------------------------------

// Reads a token's record whole, under a reader's lock: 0, or 0x520 (or 0x50
// for an unusable ID or a missing folder) with the file and the reason noted
// as this thread's file error (missing, unreadable, busy, damaged, or in a
// folder the HSM may not use).
// `st`, when given, receives the fstat of the file read.
[[nodiscard]] uint32_t read_token_cfg(const char* id, TKN_USER_CFG* out, struct stat* st = nullptr);
// Whether token `id`'s record is missing where the HSM looks for it: its
// folder, or the file in the folder held, not there (a token deleted). A
// folder the HSM may not use, or one that does not open, is not missing.
[[nodiscard]] bool token_record_missing(const char* id);
// Parses the text of a token configuration file; false when no memory.
[[nodiscard]] bool parse_token_text(const uint8_t* text, size_t len, TKN_USER_CFG* out);

// A read-modify-write of HsmAdmin.cfg under its writer's lock, held from
// begin() until the edit is destroyed.
class AdminEdit {
 public:
  // Takes the lock and reads the record: 0, or 0x50 with the file and the
  // reason noted (missing, busy, damaged).
  [[nodiscard]] uint32_t begin();
  HSM_ADMIN_CFG& record() { return *rec_.get(); }
  // The SHA-256 of the file's bytes as begin() read them.
  [[nodiscard]] const uint8_t* digest() const { return digest_; }
  // Writes the record and refreshes the cached HSM information: 0 or 0x50.
  [[nodiscard]] uint32_t commit();
  // The same in two steps (oxlu::WriteLock::prepare, install): whatever can
  // fail for want of room fails in prepare().
  [[nodiscard]] uint32_t prepare();
  [[nodiscard]] uint32_t install();

 private:
  oxlu::WriteLock lock_;
  Wiped<HSM_ADMIN_CFG> rec_;
  uint8_t digest_[32] = {};
};

// A read-modify-write of a token's TknUser.cfg in steps, under its writer's
// lock held from begin() until the edit is destroyed: for a change whose
// commit point is elsewhere, or that must want no descriptor past it.
class TokenEdit {
 public:
  // Takes the lock and reads the record: 0, or the reader's code with the
  // file and the reason noted (0x520; 0x50 for a missing folder).
  [[nodiscard]] uint32_t begin(const char* id);
  TKN_USER_CFG& record() { return *rec_.get(); }
  // Writes the record as it now stands beside the file: whatever can fail
  // for want of room or of a descriptor fails here (0x520, or 0x150 for a
  // record too long), with nothing changed.
  [[nodiscard]] uint32_t prepare();
  // Renames it into place: 0; SWD_ERR_CHANGE_UNFINISHED when it stands but
  // its folder could not be synced; 0x520 when it is not in place.
  [[nodiscard]] uint32_t install();
  // Writes the record back as begin() read it (a change taken back): 0, or
  // 0x520 (named).
  [[nodiscard]] uint32_t restore();
  // The SHA-256 of the file's bytes as begin() read them.
  [[nodiscard]] const uint8_t (&found_digest() const)[32] { return found_digest_; }
  // After a failed install(): whether the file's name no longer leads to
  // the file begin() read (the rename went through, its folder not
  // synced). A look at the name alone: no descriptor wanted.
  [[nodiscard]] bool replaced() const;

 private:
  oxlu::FolderRef folder_;
  struct stat found_st_ {};
  oxlu::WriteLock lock_;
  Wiped<TKN_USER_CFG> rec_;
  Wiped<TKN_USER_CFG> found_;
  uint8_t found_digest_[32] = {};
  char file_[SWD_PATH_LEN] = {};
};

// The SHA-256 of a record's text, as the writer writes it. False when the
// hash cannot be had.
[[nodiscard]] bool token_text_digest(const TKN_USER_CFG& cfg, uint8_t (&out)[32]);
[[nodiscard]] bool admin_text_digest(const HSM_ADMIN_CFG& rec, uint8_t (&out)[32]);

// Read-modify-write of a record under its file's writer lock, so that no
// Read-modify-write of a record under its file's writer lock, so that no
// other process's or thread's update falls between the read and the write
// (a failed login counted elsewhere, a PIN changed elsewhere). `edit` gets
// the record as it stands and sets *write when it changed it; its result is
// returned, or the write's code when the write fails. Busy or unreadable:
// the reader's code (0x520 for a token, 0x50 for the HSM record).
//
// The edit is any callable `(T&, bool* write) -> uint32_t`, borrowed for the
// call. A token's edit first meets the record under a reader's lock, shared
// with every other reader, and runs again under the writer's lock only when
// it would write: so it must act on nothing but the record and what it
// returns. A login with the right PIN and no failure counted (most edits)
// then never waits for, nor keeps out, another login.
template <class T>
class CfgEdit {
 public:
  template <class Fn>
  CfgEdit(Fn& fn) noexcept  // NOLINT(google-explicit-constructor): a borrowed callable
      : fn_(&fn), call_([](void* f, T& cfg, bool* w) -> uint32_t { return (*static_cast<Fn*>(f))(cfg, w); }) {}
  uint32_t operator()(T& cfg, bool* write) const { return call_(fn_, cfg, write); }

 private:
  void* fn_;
  uint32_t (*call_)(void*, T&, bool*);
};
[[nodiscard]] uint32_t update_token(const char* id, CfgEdit<TKN_USER_CFG> edit);
[[nodiscard]] uint32_t update_admin(CfgEdit<HSM_ADMIN_CFG> edit);

}  // namespace swd
