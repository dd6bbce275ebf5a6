// Login configuration: "./VRK_Filepath.cfg" names the directory of "HSM.cfg",
// which records the HSM type and serial number (and optionally a label and
// stored PINs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core_internal.h"
#include "oxlu/file.h"
#include "oxlu/folder.h"
#include "oxlu/scan.h"
#include "quarzel/port.h"
#include "quarzel/secure.h"

namespace zeb::core {
namespace {

constexpr char kFilePathConfig[] = "./VRK_Filepath.cfg";
constexpr char kLoginConfigName[] = "HSM.cfg";
constexpr char kLoginPathKey[] = "Hsm_login_config_path=";
constexpr size_t kMaxLine = 1024;
// A path file is one short line; anything this long is not one.
constexpr size_t kMaxPathFile = 16384;

// Reads one line of at most kMaxLine - 1 bytes into `line`, without its
// line end (a CR before the line feed, as editors of other systems leave it,
// included); the rest of a longer line is skipped, so that no piece of it is
// taken for a line start.
bool read_line(FILE* f, char (&line)[kMaxLine]) {
  if (std::fgets(line, sizeof line, f) == nullptr) return false;
  size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] != '\n') {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
  }
  if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
  if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
  return true;
}

// What "./VRK_Filepath.cfg" says: the prefix of "HSM.cfg" ("./" without
// it), and the owner of the file read when there is one.
struct LoginPath {
  VRK_LOGIN_CONFIG_PATH dir{};
  bool named = false;
  uid_t namer = 0;
};

// Reads the path file into `out`: VRK_OK (also when it is missing: the
// working directory), VRK_ERR_CONFIG_OPEN when it cannot be read (named),
// VRK_ERR_BUFFER_TOO_SMALL for a folder too long.
uint32_t load_login_path(LoginPath* out) {
  *out = LoginPath{};
  std::memcpy(out->dir.Hsm_login_config_path, "./", 3);
  quarzel::SecretArray<kMaxPathFile> text;
  size_t len = 0;
  uid_t owner = 0;
  const int rc = oxlu::read_path_file(kFilePathConfig, text.data(), text.size(), &len, &owner);
  // No file: HSM.cfg in the working directory. One that cannot be read is
  // no such default: it names a directory we do not know.
  if (rc == OXLU_E_NOENT) return VRK_OK;
  if (rc != OXLU_OK) return VRK_ERR_CONFIG_OPEN;
  // As long as a line may be, so that a folder too long to use is named
  // whole. Blanks an editor leaves after it are not part of it.
  uint8_t value[kMaxLine] = {};
  bool found = false;
  char line[kMaxLine];
  oxlu::for_each_line(reinterpret_cast<const char*>(text.data()), len, line, sizeof line, [&](const char* l) {
    if (oxlu::scan_word(l, kLoginPathKey, value, sizeof value) == 0) found = true;
  });
  const size_t n = field_len(value, sizeof value);
  // No folder named: HSM.cfg in the working directory, as without the file.
  if (!found || n == 0) return VRK_OK;
  // Checked once here: "<folder>HSM.cfg" must fit (its lock companion and
  // temporary files have room of their own).
  if (constexpr size_t fits = VRK_PATH_LEN - sizeof kLoginConfigName; n > fits) {
    oxlu_note_problem("%s names %s, of %zu bytes: %s under it would pass the limit of %zu bytes (a folder of at "
                      "most %zu bytes fits)",
                      kFilePathConfig, reinterpret_cast<const char*>(value), n, kLoginConfigName, VRK_PATH_LEN - 1,
                      fits);
    return VRK_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out->dir.Hsm_login_config_path, value, n);
  out->dir.Hsm_login_config_path[n] = '\0';
  out->named = true;
  out->namer = owner;
  return VRK_OK;
}

// Where "HSM.cfg" is: the folder it lands in, held (judged as the path
// file's owner could have chosen it, and every level of the way), and its
// name there ("HSM.cfg", or what a folder named without its closing slash
// puts before it: "svcHSM.cfg" for "/X/svc"). With `make`, that folder is
// made when missing, in the folder above it. VRK_OK; VRK_ERR_CONFIG_OPEN
// when it is missing (`*missing` set) or refused (named); or the path
// file's code.
uint32_t hold_login_folder(oxlu::FolderRef* folder, char (&name)[VRK_PATH_LEN], bool make, bool* missing) {
  *missing = false;
  LoginPath where;
  if (const uint32_t rv = load_login_path(&where); rv != VRK_OK) return rv;
  const char* prefix = where.dir.Hsm_login_config_path;
  const int w = std::snprintf(name, sizeof name, "%s%s", oxlu::leaf_of(prefix), kLoginConfigName);
  if (w < 0 || static_cast<size_t>(w) >= sizeof name) return VRK_ERR_BUFFER_TOO_SMALL;
  const oxlu::Namer namer{kFilePathConfig, where.namer, true};
  const oxlu::Namer* by = where.named ? &namer : nullptr;
  int rc = oxlu::hold_folder(prefix, "", by, folder);
  if (rc == OXLU_E_NOENT && make) {
    // Made one level down from the folder above it, judged as the folder
    // itself would have been.
    char base[VRK_PATH_LEN];
    std::snprintf(base, sizeof base, "%.*s", static_cast<int>(oxlu::leaf_of(prefix) - prefix), prefix);
    size_t end = std::strlen(base);
    while (end > 1 && base[end - 1] == '/') base[--end] = '\0';
    char above[VRK_PATH_LEN];
    std::snprintf(above, sizeof above, "%.*s", static_cast<int>(oxlu::leaf_of(base) - base), base);
    rc = oxlu::hold_folder(above, oxlu::leaf_of(base), by, folder, oxlu::Make::missing);
    if (rc != OXLU_OK && errno != 0) {
      oxlu_note_problem("cannot make %s, the folder %s names: %s", prefix, kFilePathConfig, std::strerror(errno));
    }
  }
  if (rc == OXLU_OK) return VRK_OK;
  *missing = rc == OXLU_E_NOENT;
  if (rc != OXLU_E_NOENT && errno != 0) oxlu_note_file_error("open", prefix, errno);
  return VRK_ERR_CONFIG_OPEN;
}

// Loads HSM.cfg; `*missing` tells a file (or folder) that is not there (a
// default applies) from one that cannot be read (a failure, whose reason
// oxlu_file_error gives).
uint32_t load_config(HSM_LOGIN_CONFIG* pHSMConf, bool* missing) {
  *missing = false;
  if (pHSMConf == nullptr) return VRK_ERR_ARGUMENTS;
  oxlu::FolderRef folder;
  char name[VRK_PATH_LEN];
  if (const uint32_t rv = hold_login_folder(&folder, name, false, missing); rv != VRK_OK) return rv;
  FILE* f = oxlu::open_stream(oxlu::At{folder, name}, "r");
  if (f == nullptr) {
    struct stat st {};
    *missing = ::fstatat(folder->fd(), name, &st, 0) != 0 && errno == ENOENT;
    return VRK_ERR_CONFIG_OPEN;
  }

  HSM_LOGIN_CONFIG cfg{};
  char line[kMaxLine];
  while (read_line(f, line)) {
    scan_uint8(line, "HSMType=", &cfg.HsmType);
    scan_char(line, "HSMSn=", cfg.Sn, sizeof cfg.Sn);
    scan_char(line, "HSMLabel=", cfg.Label, sizeof cfg.Label);
    scan_char(line, "HSMPin=", cfg.Pin, sizeof cfg.Pin);
    scan_char(line, "TKNPin=", cfg.TknPin, sizeof cfg.TknPin);
  }
  quarzel::secure_wipe(line, sizeof line);
  // A read that failed part way is not an empty or shorter file.
  const bool read_failed = std::ferror(f) != 0;
  (void)fclose_safe(f);  // read only: nothing to lose on close
  if (read_failed) {
    quarzel::secure_wipe(&cfg, sizeof cfg);
    return VRK_ERR_CONFIG_OPEN;
  }
  quarzel::copy_secret(pHSMConf, &cfg, sizeof cfg);
  quarzel::secure_wipe(&cfg, sizeof cfg);
  return VRK_OK;
}

}  // namespace

size_t field_len(const uint8_t* field, size_t width) noexcept {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return n;
}

}  // namespace zeb::core

using namespace zeb::core;

extern "C" {

uint32_t SwHsm_LoadHsmLoginFilePathConfig(VRK_LOGIN_CONFIG_PATH* pfilepathConf) {
  if (pfilepathConf == nullptr) return VRK_ERR_ARGUMENTS;
  LoginPath where;
  const uint32_t rv = load_login_path(&where);
  *pfilepathConf = rv == VRK_OK ? where.dir : VRK_LOGIN_CONFIG_PATH{};
  return rv;
}

uint32_t SwHsm_LoadConfig(HSM_LOGIN_CONFIG* pHSMConf) {
  bool missing = false;
  return zeb::core::file_failure(load_config(pHSMConf, &missing));
}


uint32_t SwHsm_UpdateVRKLoginConfig(const HSM_LOGIN_CONFIG* config) {
  if (config == nullptr) return VRK_ERR_ARGUMENTS;
  oxlu::FolderRef folder;
  char name[VRK_PATH_LEN];
  bool missing = false;
  if (const uint32_t rv = hold_login_folder(&folder, name, true, &missing); rv != VRK_OK) {
    return missing ? VRK_ERR_FAILED : rv;
  }
  const oxlu::At at{folder, name};
  // Copies of the file left by writers that were killed mid-write (they may
  // hold PINs); a live writer's copy stays.
  oxlu::remove_dead_temps_of(at);

  // The bytes the file is to hold; it may hold PINs.
  quarzel::SecretArray<256> text;
  const auto* c = config;
  const int n = std::snprintf(reinterpret_cast<char*>(text.data()), text.size(),
                              "HSMType=%d\nHSMSn=%.*s\nHSMLabel=%.*s\nHSMPin=%.*s\nTKNPin=%.*s\n", c->HsmType, 16,
                              reinterpret_cast<const char*>(c->Sn), 32, reinterpret_cast<const char*>(c->Label), 16,
                              reinterpret_cast<const char*>(c->Pin), 16, reinterpret_cast<const char*>(c->TknPin));
  if (n < 0 || static_cast<size_t>(n) >= text.size()) return VRK_ERR_FAILED;
  // Written only when what it holds changes: every start-up records the
  // same HSM, and one that writes nothing needs no room on the disk.
  oxlu::WriteLock lock;
  if (const int rc = lock.acquire(at); rc != OXLU_OK) {
    if (rc == OXLU_E_IO && errno != 0) oxlu_note_file_error("write", name, errno);
    return VRK_ERR_CONFIG_OPEN;
  }
  quarzel::SecretArray<256> now;
  size_t now_len = 0;
  const int rc = lock.read(now.data(), now.size(), &now_len);
  if (rc == OXLU_OK && now_len == static_cast<size_t>(n) && std::memcmp(now.data(), text.data(), now_len) == 0) {
    return VRK_OK;
  }
  // One that cannot be read (named) is not replaced unseen.
  if (rc != OXLU_OK && rc != OXLU_E_NOENT && rc != OXLU_E_TOOBIG) return VRK_ERR_CONFIG_OPEN;
  // Owner-only, replaced atomically: a failed write leaves the earlier file.
  return lock.write(text.data(), static_cast<size_t>(n), OXLU_PERM_SECRET) == OXLU_OK ? VRK_OK : VRK_ERR_FAILED;
}

uint32_t SwHsm_FilePathChecker(VRK_FILEPATH_CONFIG* pfilepathConf) {
  if (pfilepathConf == nullptr) return VRK_ERR_ARGUMENTS;
  char* paths[] = {pfilepathConf->HsmAdmin_config_path, pfilepathConf->Hsm_config_path,
                   pfilepathConf->tknobj_config_path};
  for (char* p : paths) {
    const size_t n = strnlen(p, VRK_PATH_LEN);
    if (n == VRK_PATH_LEN) return VRK_ERR_DATA_LEN;  // not terminated
    if (n > 0 && p[n - 1] == '/') continue;
    if (n >= 126) return VRK_ERR_DATA_LEN;
    // An empty path means the working directory.
    if (n == 0) {
      std::memcpy(p, "./", 3);
    } else {
      p[n] = '/';
      p[n + 1] = '\0';
    }
  }
  return VRK_OK;
}

}  // extern "C"

extern "C" VRK_RV VRK_SetHsmSnToLoginConfig(VRK_HSM_SN* sn, VRK_UCHAR hsmtype) {
  if (sn == nullptr) return VRK_ERR_ARGUMENTS;
  // Keep the label and stored PINs of an existing file; start from an empty
  // record only when there is none. A file that cannot be read is a failure:
  // rewriting it would lose what it holds.
  HSM_LOGIN_CONFIG cfg{};
  bool missing = false;
  uint32_t rv = load_config(&cfg, &missing);
  if (rv != VRK_OK && !(rv == VRK_ERR_CONFIG_OPEN && missing)) return zeb::core::file_failure(rv);
  if (rv != VRK_OK) cfg = HSM_LOGIN_CONFIG{};
  std::memcpy(cfg.Sn, sn, sizeof cfg.Sn);
  cfg.HsmType = hsmtype;
  rv = SwHsm_UpdateVRKLoginConfig(&cfg);
  quarzel::secure_wipe(&cfg, sizeof cfg);
  return zeb::core::file_failure(rv);
}

extern "C" VRK_RV VRK_GetFileError(char* pText, VRK_UINT32 u32TextLen) {
  if (pText == nullptr || u32TextLen == 0) return VRK_ERR_ARGUMENTS;
  (void)oxlu_file_error(pText, u32TextLen);
  return VRK_OK;
}
