// Login configuration: "./VRK_Filepath.cfg" names the directory of "HSM.cfg",
// which records the HSM type and serial number (and optionally a label and
// stored PINs).
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core_internal.h"
#include "oxlu/file.h"
#include "oxlu/scan.h"
#include "quarzel/port.h"
#include "quarzel/secure.h"

namespace zeb::core {
namespace {

constexpr char kFilePathConfig[] = "./VRK_Filepath.cfg";
constexpr char kLoginConfigName[] = "HSM.cfg";
constexpr char kLoginPathKey[] = "Hsm_login_config_path=";
constexpr size_t kMaxLine = 1024;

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

// Opens a configuration file for reading. Null when it cannot be; `*missing`
// then tells a file that is not there (a default applies) from one that
// cannot be read (a failure, whose reason oxlu_file_error gives).
FILE* open_config(const char* path, bool* missing) {
  FILE* f = fopen_safe(path, "r");
  *missing = f == nullptr && ::access(path, F_OK) != 0 && errno == ENOENT;
  return f;
}

// Forms "<dir>HSM.cfg" in `path`; 336 when it needs 128 characters or more.
uint32_t login_config_file(char (&path)[VRK_PATH_LEN]) {
  VRK_LOGIN_CONFIG_PATH dir{};
  const uint32_t rv = SwHsm_LoadHsmLoginFilePathConfig(&dir);
  if (rv != VRK_OK) return rv;
  const int n = std::snprintf(path, sizeof path, "%s%s", dir.Hsm_login_config_path, kLoginConfigName);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return VRK_ERR_BUFFER_TOO_SMALL;
  return VRK_OK;
}

// Loads HSM.cfg; `*missing` as for open_config.
uint32_t load_config(HSM_LOGIN_CONFIG* pHSMConf, bool* missing) {
  *missing = false;
  if (pHSMConf == nullptr) return VRK_ERR_ARGUMENTS;
  char path[VRK_PATH_LEN];
  uint32_t rv = login_config_file(path);
  if (rv != VRK_OK) return rv;
  FILE* f = open_config(path, missing);
  if (f == nullptr) return VRK_ERR_CONFIG_OPEN;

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
  *pfilepathConf = VRK_LOGIN_CONFIG_PATH{};
  bool missing = false;
  FILE* f = open_config(kFilePathConfig, &missing);
  if (f == nullptr) {
    // No file: HSM.cfg in the working directory. One that cannot be read
    // is no such default: it names a directory we do not know.
    if (!missing) return VRK_ERR_CONFIG_OPEN;
    std::memcpy(pfilepathConf->Hsm_login_config_path, "./", 3);
    return VRK_OK;
  }
  // As long as a line may be, so that a folder too long to use is named
  // whole. Blanks an editor leaves after it are not part of it.
  uint8_t value[kMaxLine] = {};
  bool found = false;
  char line[kMaxLine];
  while (read_line(f, line)) {
    if (oxlu::scan_word(line, kLoginPathKey, value, sizeof value) == 0) found = true;
  }
  const bool read_failed = std::ferror(f) != 0;
  (void)fclose_safe(f);  // read only: nothing to lose on close
  if (read_failed) return VRK_ERR_CONFIG_OPEN;
  const size_t n = field_len(value, sizeof value);
  if (!found || n == 0) {
    // No folder named: HSM.cfg in the working directory, as without the file.
    std::memcpy(pfilepathConf->Hsm_login_config_path, "./", 3);
    return VRK_OK;
  }
  // Checked once here: "<folder>HSM.cfg" must fit (its lock companion and
  // temporary files have room of their own).
  if (constexpr size_t fits = VRK_PATH_LEN - sizeof kLoginConfigName; n > fits) {
    oxlu_note_problem("%s names %s, of %zu bytes: %s under it would pass the limit of %zu bytes (a folder of at "
                      "most %zu bytes fits)",
                      kFilePathConfig, reinterpret_cast<const char*>(value), n, kLoginConfigName, VRK_PATH_LEN - 1,
                      fits);
    return VRK_ERR_BUFFER_TOO_SMALL;
  }
  // Root (or anyone) running in another user's folder goes only where that
  // user could have gone himself: nothing is read, made or written there.
  if (!oxlu::folder_may_be_used(reinterpret_cast<const char*>(value), kFilePathConfig)) return VRK_ERR_CONFIG_OPEN;
  std::memcpy(pfilepathConf->Hsm_login_config_path, value, n);
  return VRK_OK;
}

uint32_t SwHsm_LoadConfig(HSM_LOGIN_CONFIG* pHSMConf) {
  bool missing = false;
  return load_config(pHSMConf, &missing);
}


uint32_t create_dir_if_not_exist(const char* dir_path) {
  if (dir_path == nullptr) return VRK_ERR_ARGUMENTS;
  if (DIR* d = opendir(dir_path)) {
    closedir(d);
    return VRK_OK;
  }
  if (errno != ENOENT) return VRK_ERR_FAILED;
  return cross_mkdir(dir_path) == 0 ? VRK_OK : VRK_ERR_FAILED;
}

uint32_t SwHsm_UpdateVRKLoginConfig(const HSM_LOGIN_CONFIG* config) {
  if (config == nullptr) return VRK_ERR_ARGUMENTS;
  VRK_LOGIN_CONFIG_PATH dir{};
  uint32_t rv = SwHsm_LoadHsmLoginFilePathConfig(&dir);
  if (rv != VRK_OK) return rv;
  rv = create_dir_if_not_exist(dir.Hsm_login_config_path);
  if (rv != VRK_OK) {
    oxlu_note_problem("cannot make %s, the folder %s names: %s", dir.Hsm_login_config_path, kFilePathConfig,
                      std::strerror(errno));
    return rv;
  }
  char path[VRK_PATH_LEN];
  rv = login_config_file(path);
  if (rv != VRK_OK) return rv;
  // Copies of the file left by writers that were killed mid-write (they may
  // hold PINs); a live writer's copy stays.
  oxlu::remove_dead_temps_of(path);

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
  if (const int rc = lock.acquire(path); rc != OXLU_OK) {
    if (rc == OXLU_E_IO) oxlu_note_file_error("write", path, errno);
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
  if (rv != VRK_OK && !(rv == VRK_ERR_CONFIG_OPEN && missing)) return rv;
  if (rv != VRK_OK) cfg = HSM_LOGIN_CONFIG{};
  std::memcpy(cfg.Sn, sn, sizeof cfg.Sn);
  cfg.HsmType = hsmtype;
  rv = SwHsm_UpdateVRKLoginConfig(&cfg);
  quarzel::secure_wipe(&cfg, sizeof cfg);
  return rv;
}

extern "C" VRK_RV VRK_GetFileError(char* pText, VRK_UINT32 u32TextLen) {
  if (pText == nullptr || u32TextLen == 0) return VRK_ERR_ARGUMENTS;
  (void)oxlu_file_error(pText, u32TextLen);
  return VRK_OK;
}
