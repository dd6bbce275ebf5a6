// Object store: the root, the token paths and the directory tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "oxlu/file.h"
#include "oxlu/folder.h"
#include "oxlu/scan.h"
#include "sto_rules.h"

namespace sto {
namespace {

constexpr char kRootFile[] = "./sto_filepath.cfg";
constexpr char kRootKey[] = "tknobj_config_path=";
// A path file is one short line; anything this long is not one.
constexpr size_t kRootFileCap = 64 * 1024;
// The longest path the store forms under its root: R "/Store/" sn "/" id "/"
// and its longest file name, an object's ("-2147483648.obj"), with the serial
// number and the ID at their 16 bytes. A root that leaves room for it
// leaves room for every other path (a lock companion or a temporary file
// has room of its own).
constexpr size_t kLongestUnderRoot = sizeof "/Store/" - 1 + 16 + 1 + 16 + 1 + sizeof "-2147483648.obj" - 1;
// The longest value a path file's line can carry.
constexpr size_t kMaxValue = 1024;

// The root, once Sto_Initialize accepted it, and R "/Store" made from it
// then: STO_ERR_FAILED until a root is accepted (an empty root would put the
// store at the filesystem's root), STO_ERR_TOO_SMALL when it leaves no room.
char g_TknObjPath[STO_PATH_LEN] = "";
char g_store[STO_PATH_LEN] = "";
uint32_t g_store_status = STO_ERR_FAILED;
// The root with its closing slash, the prefix of every folder of the store,
// and the owner of the path file that named it (none: "./").
char g_prefix[STO_PATH_LEN] = "";
bool g_named = false;
uid_t g_namer = 0;

// `out` = the pieces one after the other; STO_ERR_TOO_SMALL when they do not
// fit. Plain copies: paths are built on every read.
uint32_t join(char (&out)[STO_PATH_LEN], std::initializer_list<std::string_view> pieces) {
  size_t n = 0;
  for (const std::string_view piece : pieces) {
    if (piece.size() >= sizeof out - n) return STO_ERR_TOO_SMALL;
    std::memcpy(out + n, piece.data(), piece.size());
    n += piece.size();
  }
  out[n] = '\0';
  return STO_OK;
}

// Accepts `root`: one slash between it and "Store", so that the names in
// refusals read as the operator would write them.
void set_root(const char* root, const uid_t* namer) {
  std::snprintf(g_TknObjPath, sizeof g_TknObjPath, "%s", root);
  const std::string_view r(g_TknObjPath);
  const char* slash = !r.empty() && r.back() == '/' ? "" : "/";
  g_store_status = join(g_prefix, {r, slash});
  if (g_store_status == STO_OK) g_store_status = join(g_store, {r, slash, "Store"});
  g_named = namer != nullptr;
  g_namer = namer != nullptr ? *namer : 0;
}

size_t text_len(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return n;
}

// A field usable as one directory name: not empty, no '/', not "." or "..".
bool name_ok(const uint8_t* p, size_t n) {
  if (n == 0) return false;
  if (std::memchr(p, '/', n) != nullptr) return false;
  if (n == 1 && p[0] == '.') return false;
  if (n == 2 && p[0] == '.' && p[1] == '.') return false;
  return true;
}

// The root from the path file's text: the value of its last key line, less
// the blanks an editor leaves after it.
uint32_t root_from(const std::string& text, uid_t namer) {
  uint8_t value[kMaxValue] = {};
  bool found = false;
  char line[kMaxValue];
  oxlu::for_each_line(text.data(), text.size(), line, sizeof line, [&](const char* l) {
    uint8_t v[kMaxValue] = {};
    if (oxlu::scan_word(l, kRootKey, v, sizeof v - 1) == 0) {
      std::memcpy(value, v, sizeof value);
      found = true;
    }
  });
  if (!found) return refuse("%s names no store folder (it has no %s line)", kRootFile, kRootKey);
  const size_t n = text_len(value, sizeof value);
  if (n == 0) return refuse("%s names no store folder (its %s line is empty)", kRootFile, kRootKey);
  const char* root = reinterpret_cast<const char*>(value);
  // Checked once here, so that no later path under it can fail for length
  // (a root of its own closing slash takes the one before "Store").
  const size_t fits = STO_PATH_LEN - 1 - kLongestUnderRoot + (root[n - 1] == '/' ? 1 : 0);
  if (n > fits) {
    (void)refuse("%s names %s, of %zu bytes: the store's paths under it would pass the limit of %zu bytes (a folder "
                 "of at most %zu bytes fits)",
                 kRootFile, root, n, STO_PATH_LEN - 1, fits);
    return STO_ERR_TOO_SMALL;
  }
  set_root(root, &namer);
  if (g_store_status != STO_OK) return g_store_status;
  // Before anything is made there: a path file of another user's may send
  // root only to a folder of his.
  oxlu::FolderRef folder;
  const int rc = hold_store_folder(g_prefix, &folder);
  if (rc == OXLU_E_IO && errno == 0) {
    g_store_status = STO_ERR_FAILED;
    return refused();
  }
  if (rc != OXLU_OK) {
    g_store_status = STO_ERR_FAILED;
    return refuse("%s names %s as the store folder, and there is no such folder", kRootFile, root);
  }
  return STO_OK;
}

}  // namespace

const char* root() { return g_TknObjPath; }

int hold_store_folder(const char* dir, oxlu::FolderRef* out, oxlu::Make make) {
  // Every folder of the store lies below its root: the path file's value
  // as it stands, and the names after it.
  const size_t n = std::strlen(g_prefix);
  const bool below = std::strncmp(dir, g_prefix, n) == 0;
  const oxlu::Namer namer{kRootFile, g_namer, false};
  return oxlu::hold_folder(g_prefix, below ? dir + n : "", g_named ? &namer : nullptr, out, make);
}

uint32_t token_paths(const PERSISTENCY_INPUT& in, TokenPaths* out) {
  if (g_store_status == STO_ERR_FAILED) return refuse("the object store has no folder: %s was not accepted", kRootFile);
  if (g_store_status != STO_OK) return g_store_status;
  const size_t sn_len = text_len(in.HsmSn, sizeof in.HsmSn);
  const size_t id_len = text_len(in.TknId, sizeof in.TknId);
  if (!name_ok(in.HsmSn, sn_len) || !name_ok(in.TknId, id_len)) return STO_ERR_FAILED;
  const std::string_view sn(reinterpret_cast<const char*>(in.HsmSn), sn_len);
  const std::string_view id(reinterpret_cast<const char*>(in.TknId), id_len);
  uint32_t rv;
  if ((rv = join(out->store, {g_store})) != STO_OK) return rv;
  if ((rv = join(out->hsm, {g_store, "/", sn})) != STO_OK) return rv;
  if ((rv = join(out->dir, {out->hsm, "/", id})) != STO_OK) return rv;
  const std::string_view dir(out->dir);
  if ((rv = join(out->list, {dir, "/", kListFile})) != STO_OK) return rv;
  if ((rv = join(out->pending, {dir, "/", kPendingFile})) != STO_OK) return rv;
  return join(out->lock, {dir, "/", kLockFile});
}

uint32_t object_path(const TokenPaths& p, uint32_t index, char (&out)[STO_PATH_LEN]) {
  // Printed as a signed decimal, as the store always named its files.
  char number[16];
  const auto printed = std::to_chars(number, number + sizeof number, static_cast<int>(index));
  return join(out, {p.dir, "/", std::string_view(number, static_cast<size_t>(printed.ptr - number)), ".obj"});
}

uint32_t skip_existing_objects(const TokenPaths& p, STO_SEOBJ_LIST* list) {
  if (list->ObjSeq >= STO_LAST_INDEX) return STO_OK;  // allocation refuses it
  char path[STO_PATH_LEN];
  const uint32_t rv = object_path(p, list->ObjSeq + 1, path);
  if (rv != STO_OK) return rv;
  if (::faccessat(p.fd, name_in_folder(path), F_OK, 0) != 0 && errno == ENOENT) return STO_OK;
  return guarded([&]() -> uint32_t {
    std::vector<uint32_t> files;
    if (const uint32_t scanned = scan_objects(p, &files); scanned != STO_OK) return scanned;
    if (!files.empty() && files.back() > list->ObjSeq) list->ObjSeq = files.back();
    return STO_OK;
  });
}

uint32_t name_missing_folder(const TokenPaths& p, int err) {
  // From the top, as the operator would look for it.
  for (const char* d : {p.store, p.hsm, p.dir}) {
    struct stat st {};
    if (::stat(d, &st) != 0) {
      return refuse("cannot find %s: %s (the token's objects are served again once it is put back; no store is made "
                    "in its place)",
                    d, std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return refuse("%s is in the way of the object store: it is not a folder", d);
  }
  return refuse("cannot open %s: %s", p.lock, std::strerror(err));
}

uint32_t make_dirs(const TokenPaths& p) {
  oxlu::FolderRef folder;
  const int rc = hold_store_folder(p.dir, &folder, oxlu::Make::missing);
  if (rc == OXLU_OK) return STO_OK;
  if (rc == OXLU_E_IO && errno == 0) return refused();  // refused, or not made: named
  // Something in the way: named as the operator would look for it.
  for (const char* d : {p.store, p.hsm, p.dir}) {
    struct stat st {};
    if (::stat(d, &st) == 0 && !S_ISDIR(st.st_mode)) {
      return refuse("%s is in the way of the object store: it is not a folder", d);
    }
  }
  oxlu_note_file_error("make", p.dir, errno != 0 ? errno : ENOENT);
  return STO_ERR_FAILED;
}

}  // namespace sto

using namespace sto;

extern "C" uint32_t Sto_Initialize(STO_TKN_OBJECT_CONFIG_PATH* pfilepathConf) {
  if (pfilepathConf == nullptr) return STO_ERR_NULL;
  return guarded([&]() -> uint32_t {
    g_store_status = STO_ERR_FAILED;
    std::string text(kRootFileCap, '\0');
    size_t len = 0;
    uid_t namer = 0;
    const int rc = oxlu::read_path_file(kRootFile, text.data(), text.size(), &len, &namer);
    if (rc == OXLU_E_NOENT) {
      set_root("./", nullptr);
      return STO_OK;
    }
    if (rc == OXLU_E_TOOBIG) {
      return refuse("%s is damaged: it is larger than any path file (%zu bytes or more)", kRootFile, kRootFileCap);
    }
    if (rc != OXLU_OK) return STO_ERR_FAILED;  // oxlu named the file and the reason
    text.resize(len);
    return root_from(text, namer);
  });
}
