// The software HSM's file names and paths, and the two path files of the
// working directory that lead to it: "./device_filepath.cfg" (the folder
// holding "SwHsm/") and "./sw_hsm_list.txt" (the software HSMs).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "oxlu/file.h"
#include "oxlu/folder.h"
#include "oxlu/scan.h"
#include "swd_records.h"

namespace swd {
namespace {

constexpr char kSwHsmDir[] = "SwHsm/";
constexpr char kTknCfgFile[] = "TknUser.cfg";
constexpr char kPathFile[] = "./device_filepath.cfg";
constexpr char kHsmListFile[] = "./sw_hsm_list.txt";

// The files of P "SwHsm/", by HsmFile.
constexpr const char* kHsmFiles[] = {"HsmAdmin.cfg", "TknUser.list", "TknUser.pending", "TknUser.stamp"};

// The longest path the device forms under its folder P: a token's record,
// P "SwHsm/" id "/TknUser.cfg", with an ID of 16 bytes (a list may name
// one). A folder that leaves room for it leaves room for every other path
// (lock companions and temporary files have room of their own).
constexpr size_t kLongestUnderFolder = sizeof kSwHsmDir - 1 + 16 + 1 + sizeof kTknCfgFile - 1;
// A path file is one short line; anything this long is not one.
constexpr size_t kMaxPathFile = 16384;
// The longest folder that fits.
constexpr size_t kLongestFolder = SWD_PATH_LEN - 1 - kLongestUnderFolder;
static_assert(kLongestFolder > 64, "the device's paths leave room for a folder");

}  // namespace

uint32_t compose_path(char (&out)[SWD_PATH_LEN], const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(out, SWD_PATH_LEN, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= SWD_PATH_LEN) return SWD_ERR_PATH_LONG;
  return 0;
}

uint32_t hsm_dir(char (&out)[SWD_PATH_LEN]) { return compose_path(out, "%s%s", g_hsmAdminPath, kSwHsmDir); }

uint32_t hsm_file(HsmFile f, char (&out)[SWD_PATH_LEN]) {
  return compose_path(out, "%s%s%s", g_hsmAdminPath, kSwHsmDir, kHsmFiles[static_cast<int>(f)]);
}

const char* hsm_file_name(HsmFile f) { return kHsmFiles[static_cast<int>(f)]; }

bool is_hsm_file_name(const char* name) {
  for (const char* f : kHsmFiles) {
    if (std::strcmp(name, f) == 0) return true;
  }
  return false;
}

uint32_t token_dir(const char* id, char (&out)[SWD_PATH_LEN]) {
  return compose_path(out, "%s%s%.16s", g_hsmAdminPath, kSwHsmDir, id);
}

uint32_t token_cfg_file(const char* id, char (&file)[SWD_PATH_LEN]) {
  if (!token_id_ok(reinterpret_cast<const uint8_t*>(id))) return SWD_ERR_HSM_CFG;
  return compose_path(file, "%s%s%.16s/%s", g_hsmAdminPath, kSwHsmDir, id, kTknCfgFile);
}

namespace {

// The path file's owner, when one named the HSM's folder: its rule binds
// every folder the HSM uses there.
bool g_named = false;
uid_t g_namer = 0;

int hold(const char* rest, oxlu::FolderRef* out, oxlu::Make make) {
  const oxlu::Namer namer{kPathFile, g_namer, false};
  const int rc = oxlu::hold_folder(g_hsmAdminPath, rest, g_named ? &namer : nullptr, out, make);
  // A walk the system refused (no descriptor left, say) is named here, so
  // that every caller's failure says why; a folder the HSM may not use the
  // resolver named, and a missing one is its caller's to name.
  if (rc == OXLU_E_IO && errno != 0) {
    char folder[SWD_PATH_LEN + sizeof kSwHsmDir + 17];
    std::snprintf(folder, sizeof folder, "%s%s", g_hsmAdminPath, rest);
    oxlu_note_file_error("open", folder, errno);
  }
  return rc;
}

}  // namespace

void set_device_path(const char* folder, const uid_t* namer) {
  std::snprintf(g_hsmAdminPath, sizeof g_hsmAdminPath, "%s", folder);
  g_named = namer != nullptr;
  g_namer = namer != nullptr ? *namer : 0;
}

int hsm_folder(oxlu::FolderRef* out, oxlu::Make make) { return hold(kSwHsmDir, out, make); }

int judge_device_path() {
  oxlu::FolderRef folder;
  return hold("", &folder, oxlu::Make::no);
}

int token_folder(const char* id, oxlu::FolderRef* out, oxlu::Make make) {
  if (!token_id_ok(reinterpret_cast<const uint8_t*>(id))) {
    errno = EINVAL;
    return OXLU_E_ARG;
  }
  char rest[sizeof kSwHsmDir + 17];
  std::snprintf(rest, sizeof rest, "%s%.16s", kSwHsmDir, id);
  return hold(rest, out, make);
}

void token_id_of(uint32_t n, char (&out)[17]) { std::snprintf(out, sizeof out, "Tkn%02u", n); }

bool device_id_form(const char* name) {
  if (std::strncmp(name, "Tkn", 3) != 0 || name[3] == '\0') return false;
  for (const char* p = name + 3; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

bool token_id_ok(const uint8_t* id) {
  if (id == nullptr) return false;
  const size_t n = text_len(id, 16);
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (id[i] == '/' || id[i] < 0x20) return false;
  }
  return !(n == 1 && id[0] == '.') && !(n == 2 && id[0] == '.' && id[1] == '.');
}

void note_missing_hsm_files() {
  char dir[SWD_PATH_LEN], file[SWD_PATH_LEN];
  if (hsm_dir(dir) != 0 || hsm_file(HsmFile::admin, file) != 0) return;
  struct stat st{};
  const char* missing = nullptr;
  int err = 0;
  if (::stat(dir, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    missing = dir;
    err = errno;
  } else if (::stat(file, &st) != 0 && errno == ENOENT) {
    missing = file;
    err = ENOENT;
  }
  if (missing == nullptr) return;
  // A folder other than the working directory came from the path file: that
  // file is what the operator must look at.
  if (std::strcmp(g_hsmAdminPath, "./") != 0 && ::access(kPathFile, F_OK) == 0) {
    oxlu_note_problem("cannot find %s (where %s leads): %s", missing, kPathFile, std::strerror(err));
  } else {
    oxlu_note_file_error("find", missing, err);
  }
}

}  // namespace swd

using namespace swd;

uint32_t swd::load_device_path(uint8_t* pfilepathConf, bool* missing, uid_t* namer) {
  *missing = false;
  if (pfilepathConf == nullptr) return SWD_ERR_NULL;
  std::memset(pfilepathConf, 0, SWD_PATH_LEN);
  std::memcpy(pfilepathConf, "./", 3);
  quarzel::SecretBytes text;
  uid_t owner = 0;
  if (!quarzel::try_assign(text, kMaxPathFile)) return SWD_ERR_HOST_MEMORY;
  size_t len = 0;
  if (const int rf = oxlu::read_path_file(kPathFile, text.data(), text.size(), &len, &owner); rf != OXLU_OK) {
    *missing = rf == OXLU_E_NOENT;
    return read_error(rf, SWD_ERR_PATH_FILE);
  }
  text.resize(len);
  // As long as a line may be: a folder too long to use is named whole.
  char folder[kMaxLine] = {};
  bool named = false;
  for_text_lines(text, [&](const char* l) {
    if (oxlu::scan_word(l, "HsmAdmin_config_path=", reinterpret_cast<uint8_t*>(folder), sizeof folder - 1) == 0) {
      named = folder[0] != '\0';
    }
  });
  if (!named) return 0;  // no folder named: the working directory
  // Checked once here, so that no later path under it can fail for length.
  if (const size_t n = std::strlen(folder); n > kLongestFolder) {
    oxlu_note_problem("%s names %s, of %zu bytes: the HSM's paths under it would pass the limit of %zu bytes (a "
                      "folder of at most %zu bytes fits)",
                      kPathFile, folder, n, SWD_PATH_LEN - 1, kLongestFolder);
    return SWD_ERR_PATH_LONG;
  }
  // Where another user's path file sends the HSM is judged as the HSM's
  // folders are held (hsm_folder), before anything is opened, made or
  // changed there.
  std::memcpy(pfilepathConf, folder, std::strlen(folder) + 1);
  if (namer != nullptr) *namer = owner;
  return 0;
}

extern "C" uint32_t SWD_LoadHsmAdminFilePathConfig(uint8_t* pfilepathConf) {
  bool missing = false;
  uid_t namer = 0;
  return load_device_path(pfilepathConf, &missing, &namer);
}

extern "C" uint32_t _swdev_LoadHsmSNList(SW_HSM_LIST* phsm_sn_list, uint8_t* hsm_count) {
  if (phsm_sn_list == nullptr || hsm_count == nullptr) return SWD_ERR_NULL;
  quarzel::SecretBytes text;
  if (const int rf = read_text_file(kHsmListFile, &text); rf != OXLU_OK) {
    // The list is where every software HSM starts: its absence is the reason
    // none is found, and the user is told so.
    if (rf == OXLU_E_NOENT) oxlu_note_file_error("read", kHsmListFile, ENOENT);
    return read_error(rf, SWD_ERR_PATH_FILE);
  }
  SW_HSM_LIST list{};
  size_t idx = 0;
  bool too_many = false;
  bool open_entry = false;  // a serial number or label read, its type not yet
  for_text_lines(text, [&](const char* l) {
    const bool is_entry = std::strncmp(l, "HSMSn=", 6) == 0 || std::strncmp(l, "HSMLabel=", 9) == 0 ||
                          std::strncmp(l, "HSMType=", 8) == 0;
    if (!is_entry) return;
    if (idx >= SWD_MAX_HSMS) {
      too_many = true;
      return;
    }
    HSM_LIST_INFO& e = list.hsminfo[idx];
    open_entry = true;
    (void)oxlu::scan_word(l, "HSMSn=", e.hsm_sn, 16);
    (void)_swdev_scan_char(l, "HSMLabel=", e.hsm_label, 32);
    if (_swdev_scan_uint8(l, "HSMType=", &e.hsm_type) == 0) {
      ++idx;
      open_entry = false;
    }
  });
  if (too_many) {
    oxlu_note_problem("%s lists more than %zu HSMs", kHsmListFile, SWD_MAX_HSMS);
    return SWD_ERR_FAILED;
  }
  if (open_entry) {
    oxlu_note_problem("%s is damaged: it stops before the HSMType= line of its last HSM", kHsmListFile);
    return SWD_ERR_FAILED;
  }
  if (idx == 0) oxlu_note_problem("%s lists no HSM (no HSMSn=, HSMLabel= and HSMType= lines)", kHsmListFile);
  *phsm_sn_list = list;
  *hsm_count = static_cast<uint8_t>(idx);
  return 0;
}
