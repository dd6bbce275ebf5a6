// Object store: the root, the token paths and the directory tree.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "oxlu/file.h"
#include "oxlu/scan.h"
#include "sto_rules.h"

namespace sto {
namespace {

constexpr char kRootFile[] = "./sto_filepath.cfg";
constexpr char kRootKey[] = "tknobj_config_path=";
// A path file is one short line; anything this long is not one.
constexpr size_t kRootFileCap = 64 * 1024;

// The root, once Sto_Initialize accepted it; until then no path is built
// (an empty root would put the store at the filesystem's root).
char g_TknObjPath[STO_PATH_LEN] = "";
bool g_root_set = false;

uint32_t compose(char (&out)[STO_PATH_LEN], const char* fmt, ...) __attribute__((format(printf, 2, 3)));
uint32_t compose(char (&out)[STO_PATH_LEN], const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(out, sizeof out, fmt, ap);
  va_end(ap);
  if (n < 0) return STO_ERR_FAILED;
  if (static_cast<size_t>(n) >= sizeof out) return STO_ERR_TOO_SMALL;
  return STO_OK;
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

uint32_t ensure_dir(const char* path) {
  struct stat st {};
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return STO_OK;
    return refuse("%s is in the way of the object store: it is not a folder", path);
  }
  if (errno != ENOENT) {
    oxlu_note_file_error("find", path, errno);
    return STO_ERR_FAILED;
  }
  if (cross_mkdir(path) == 0) return STO_OK;
  const int err = errno;
  // Another process may have made it meanwhile.
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return STO_OK;
  oxlu_note_file_error("make", path, err);
  return STO_ERR_FAILED;
}

// The root from the path file's text: the value of its last key line, less
// the blanks an editor leaves after it.
uint32_t root_from(const std::string& text) {
  uint8_t value[STO_PATH_LEN + 1] = {};
  bool found = false;
  char line[1024];
  oxlu::for_each_line(text.data(), text.size(), line, sizeof line, [&](const char* l) {
    uint8_t v[STO_PATH_LEN + 1] = {};
    if (oxlu::scan_word(l, kRootKey, v, sizeof v) == 0) {
      std::memcpy(value, v, sizeof value);
      found = true;
    }
  });
  if (!found) return refuse("%s names no store folder (it has no %s line)", kRootFile, kRootKey);
  const size_t n = text_len(value, sizeof value);
  if (n == 0) return refuse("%s names no store folder (its %s line is empty)", kRootFile, kRootKey);
  if (n >= STO_PATH_LEN) {
    (void)refuse("%s names a store folder of %zu bytes or more; at most %zu fit", kRootFile, n, STO_PATH_LEN - 1);
    return STO_ERR_TOO_SMALL;
  }
  const char* root = reinterpret_cast<const char*>(value);
  struct stat st {};
  if (::stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return refuse("%s names %s as the store folder, and there is no such folder", kRootFile, root);
  }
  std::memcpy(g_TknObjPath, value, STO_PATH_LEN);
  g_root_set = true;
  return STO_OK;
}

}  // namespace

const char* root() { return g_TknObjPath; }

uint32_t token_paths(const PERSISTENCY_INPUT& in, TokenPaths* out) {
  if (!g_root_set) return refuse("the object store has no folder: %s was not accepted", kRootFile);
  const size_t sn_len = text_len(in.HsmSn, sizeof in.HsmSn);
  const size_t id_len = text_len(in.TknId, sizeof in.TknId);
  if (!name_ok(in.HsmSn, sn_len) || !name_ok(in.TknId, id_len)) return STO_ERR_FAILED;
  const int sn = static_cast<int>(sn_len), id = static_cast<int>(id_len);
  const char* s = reinterpret_cast<const char*>(in.HsmSn);
  const char* t = reinterpret_cast<const char*>(in.TknId);
  uint32_t rv;
  // One slash between the root and "Store", so that the names in refusals
  // read as the operator would write them.
  const size_t root_len = std::strlen(g_TknObjPath);
  const char* sep = root_len > 0 && g_TknObjPath[root_len - 1] == '/' ? "" : "/";
  if ((rv = compose(out->store, "%s%sStore", g_TknObjPath, sep)) != STO_OK) return rv;
  if ((rv = compose(out->hsm, "%s/%.*s", out->store, sn, s)) != STO_OK) return rv;
  if ((rv = compose(out->dir, "%s/%.*s", out->hsm, id, t)) != STO_OK) return rv;
  if ((rv = compose(out->list, "%s/%s", out->dir, "objlist.cfg")) != STO_OK) return rv;
  if ((rv = compose(out->pending, "%s/%s", out->dir, "update.pending")) != STO_OK) return rv;
  return compose(out->lock, "%s/%s", out->dir, "objlist.lock");
}

uint32_t object_path(const TokenPaths& p, uint32_t index, char (&out)[STO_PATH_LEN]) {
  // Printed as a signed decimal, as the store always named its files.
  return compose(out, "%s/%d.obj", p.dir, static_cast<int>(index));
}

uint32_t skip_existing_objects(const TokenPaths& p, STO_SEOBJ_LIST* list) {
  if (list->ObjSeq >= STO_LAST_INDEX) return STO_OK;  // allocation refuses it
  char path[STO_PATH_LEN];
  const uint32_t rv = object_path(p, list->ObjSeq + 1, path);
  if (rv != STO_OK) return rv;
  if (::access(path, F_OK) != 0 && errno == ENOENT) return STO_OK;
  return guarded([&]() -> uint32_t {
    std::vector<uint32_t> files;
    if (const uint32_t scanned = scan_objects(p.dir, &files); scanned != STO_OK) return scanned;
    if (!files.empty() && files.back() > list->ObjSeq) list->ObjSeq = files.back();
    return STO_OK;
  });
}

uint32_t make_dirs(const TokenPaths& p) {
  for (const char* d : {p.store, p.hsm, p.dir}) {
    if (const uint32_t rv = ensure_dir(d); rv != STO_OK) return rv;
  }
  return STO_OK;
}

}  // namespace sto

using namespace sto;

extern "C" uint32_t Sto_Initialize(STO_TKN_OBJECT_CONFIG_PATH* pfilepathConf) {
  if (pfilepathConf == nullptr) return STO_ERR_NULL;
  return guarded([&]() -> uint32_t {
    g_root_set = false;
    std::string text(kRootFileCap, '\0');
    size_t len = 0;
    const int rc = oxlu_read_file(kRootFile, text.data(), text.size(), &len);
    if (rc == OXLU_E_NOENT) {
      std::snprintf(g_TknObjPath, sizeof g_TknObjPath, "%s", "./");
      g_root_set = true;
      return STO_OK;
    }
    if (rc == OXLU_E_TOOBIG) {
      return refuse("%s is damaged: it is larger than any path file (%zu bytes or more)", kRootFile, kRootFileCap);
    }
    if (rc != OXLU_OK) return STO_ERR_FAILED;  // oxlu named the file and the reason
    text.resize(len);
    return root_from(text);
  });
}
