// The folders the system works in, judged and held in one step.
//
// A folder on the way to the HSM's files may belong to another user while
// root runs (an administrator's tool or client in a service account's HSM):
// a link there, or that user's path file, must not send root's reads and
// writes to a folder of someone else's. Judging a path and then using it
// again by its name leaves a gap in which a folder can be swapped for a link,
// so the resolver walks a path the way the kernel would, but name by name
// from a descriptor in hand (openat with O_PATH | O_NOFOLLOW): a link met on
// the way is read (readlinkat), judged against the owner of the folder it
// stands in (fstat of that folder's descriptor), and its target walked the
// same way from a descriptor. What it gives is a descriptor of the folder
// judged; every file of the system in it is then opened, made, renamed and
// removed through that descriptor (oxlu/file.h, At), so the folder judged is
// the folder used.
//
// The rule. A folder's owner decides where the links in it lead, and a path
// file's owner where it sends the system. Where that owner is neither the
// user running nor root:
// - a link in his folder is followed only when it is his (or root's, or the
//   running user's) and it leads to a folder of his;
// - his path file names only a folder of his (one still to be made: the
//   deepest that is there must be his). A path file's value is joined with
//   the names the system puts after it before it is judged: "/X/svc" with no
//   closing slash puts "HSM.cfg" at "/X/svcHSM.cfg", in "/X/", and "/X/" is
//   the folder judged.
// In a folder open to all (sticky and writable by all), whoever owns it, a
// link is followed only when it is the folder owner's or the running user's,
// as the kernel's fs.protected_symlinks has it; and links are followed as
// far as the kernel follows them (40 on a path).
// Below the folder a path file names (the HSM's own folders, "SwHsm/",
// "Store/<sn>/..."), a folder that belongs neither to the folder it stands in
// nor to the user running (nor root) is a third user's, in a folder open to
// all: never used. Where the folder above is another user's, root's folders
// are not used there either: root gives him every folder it makes there, so
// one of root's that holds anything is a copy put in place of his. A
// missing level is made, and given to the owner of the folder above (when
// root makes it) through a descriptor of what is opened after the mkdirat,
// only when that is a folder of root's and empty; a folder someone else made
// at that name meanwhile is judged as found. An empty folder of root's met
// there later is that making cut short (killed before the hand-over), or
// another root process's under way: root finishes it the same way; any
// other user, who cannot, judges it as before.
// Refusals are one line, noted as this thread's file error before anything
// is opened, made or changed there.
//
// Held folders are kept between calls (one walk per folder), each for the
// effective user it was judged for: at each use the path is looked at again
// (one stat), and a path that now leads elsewhere starts a fresh resolution,
// never continues the old one; the descriptor kept is checked (fstat) to
// still name the folder held, since a host may have closed and reused its
// number.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "oxlu/kept.h"

namespace oxlu {

// The longest folder path a held folder is shown by.
inline constexpr size_t kFolderPathMax = 512;

// A folder the resolver judged, held open by a descriptor that opens nothing
// (O_PATH). Its path is what the caller named it, with a closing slash, for
// messages ("./SwHsm/"): a file in it is shown as path() + name.
class Folder {
 public:
  // Takes `fd` (O_PATH, `st` its fstat). With `keep`, the folder is to be
  // kept between calls: its descriptor then counts against the share of
  // kept descriptors (oxlu/kept.h), and is listed for children; kept()
  // tells whether there was room.
  Folder(int fd, const struct stat& st, const char* path, bool keep) noexcept;
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  [[nodiscard]] int fd() const noexcept { return fd_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool kept() const noexcept { return kept_.kept(); }
  [[nodiscard]] const char* path() const noexcept { return path_; }
  // Its owner, as last seen (an owner changed meanwhile is seen at the next
  // hold, which looks at the folder anyway).
  [[nodiscard]] uid_t uid() const noexcept { return uid_.load(std::memory_order_relaxed); }
  [[nodiscard]] gid_t gid() const noexcept { return gid_.load(std::memory_order_relaxed); }
  void saw(const struct stat& st) const noexcept {
    uid_.store(st.st_uid, std::memory_order_relaxed);
    gid_.store(st.st_gid, std::memory_order_relaxed);
  }
  [[nodiscard]] dev_t dev() const noexcept { return dev_; }
  [[nodiscard]] ino_t ino() const noexcept { return ino_; }
  [[nodiscard]] bool is(const struct stat& st) const noexcept {
    return S_ISDIR(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
  }
  // Whether its descriptor may be used: this process's, still naming the
  // folder held (fstat), and the user running the one it was judged for (a
  // folder one user may use can be refused to another). A descriptor that
  // no longer names it is forgotten, never closed: its number is someone
  // else's now.
  [[nodiscard]] bool intact() const noexcept;
  // The same, for a caller that has the effective user in hand.
  [[nodiscard]] bool intact_for(uid_t user) const noexcept { return user == user_ && own_descriptor(); }
  // The effective user it was judged for: the user running in a call that
  // has just found it intact.
  [[nodiscard]] uid_t user() const noexcept { return user_; }

 private:
  [[nodiscard]] bool own_descriptor() const noexcept;
  mutable std::atomic<int> fd_;  // its own, or the kept one's number
  KeptFd kept_;
  dev_t dev_;
  ino_t ino_;
  mutable std::atomic<uid_t> uid_;
  mutable std::atomic<gid_t> gid_;
  uid_t user_;  // the effective user it was judged for
  uint64_t process_;
  char path_[kFolderPathMax];
};
using FolderRef = std::shared_ptr<const Folder>;

// Who named a folder: a path file (as shown, "./device_filepath.cfg") and the
// owner of the file read (its descriptor's), or nobody (null). `makes`: the
// system makes the folder it names where it is missing (the login
// configuration's), so that one found root's and empty in a folder of
// another user's is that making cut short, finished as the levels of `rest`
// are (below).
struct Namer {
  const char* file;
  uid_t owner;
  bool makes;
};

// Whether to make the folders below the named one that are missing.
enum class Make { no, missing };

// The folder `prefix` `rest`, where `prefix` is the value of `namer`'s path
// file as it stands ("./" without one) and `rest` the names the system puts
// after it ("SwHsm/Tkn01"; empty: the folder its files land in). Joined
// first: the folder judged under the path file's rule is the one the
// joined path's first name after the last slash of `prefix` stands in.
// With Make::missing, the levels of `rest` that are missing are made, each
// in a folder so held and given to its owner (when root makes it). A level
// of `rest` that root finds its own and empty in a folder of another user's
// is given to him the same way, whether this call makes levels or not.
// OXLU_OK with *out; OXLU_E_NOENT when a level is missing (errno ENOENT or
// ENOTDIR, nothing noted: the caller names what it looked for);
// OXLU_E_IO when refused (noted, errno 0) or when the system refuses the
// walk (errno set, not noted); OXLU_E_ARG for a path too long.
[[nodiscard]] int hold_folder(const char* prefix, const char* rest, const Namer* namer, FolderRef* out,
                              Make make = Make::no);

// The folder `name` (one name) in the held folder `in`, walked from its
// descriptor under the same rules as the levels of `rest` above, and held
// for the caller only (not kept between calls): for a change that must act
// on the very folder the one it holds names (a deletion removing a token's
// folder from the HSM's). Results as hold_folder's.
[[nodiscard]] int open_folder_in(const FolderRef& in, const char* name, FolderRef* out, Make make = Make::no);

// The name under which files of `prefix` land in the folder hold_folder
// gives for an empty `rest`: the part of `prefix` after its last slash
// ("svc" of "/X/svc"; "" of "/X/svc/").
[[nodiscard]] const char* leaf_of(const char* prefix) noexcept;

// Reads the path file at `path` (in the working directory) whole, as
// oxlu_read_file does, with the owner of the file read in *owner. A path
// file that is a link may lead, where its folder's owner is neither the user
// running nor root, only to a file of his (else refused, noted). OXLU_*.
[[nodiscard]] int read_path_file(const char* path, void* buf, size_t cap, size_t* len, uid_t* owner);

// Lets go of every folder held (a fresh process holds none); a call under way
// keeps the one it uses until it ends.
void forget_held_folders() noexcept;
// The same in a forked child, whose parent's threads may have held the
// table's lock: the parent's descriptors are forgotten, not closed.
void forget_parents_held_folders() noexcept;

}  // namespace oxlu
