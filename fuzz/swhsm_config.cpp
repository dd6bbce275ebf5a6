// The software HSM's configuration files, each read by its own reader; the
// first byte picks the file. All are lines of "Key=value". The record of a
// token change under way is read by a start-up, which settles it; the token
// files' change stamp (any bytes) by a logged-in session's key uses and a
// token file's writer.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "fuzz_util.h"
#include "swhsm/sto.h"
#include "swhsm/swd.h"
#include "swhsm/swd_blob.h"

namespace {

uint8_t* u8(const char* s) { return reinterpret_cast<uint8_t*>(const_cast<char*>(s)); }

constexpr char kAdmin[] =
    "Pin=admin-pin-1234\nPinLen=14\nSn=HSM0000000000042\nLabel=fuzz\nLabelLen=4\nFwVer=1.0.0\nFwVerLen=5\n"
    "Type=1\nStatus=3\nCurrTknCount=1\nMaxTknCount=4\nCurrLoginFail=0\nMaxLoginFail=10\nDefault=\nDefaultLen=0\n";
constexpr char kList[] = "TknID=Tkn01\nTknSn=0000000000000001\nTknLabel=fuzz\nTknSeq=1\n";
constexpr char kPin[] = "fuzz-pin";

// An HSM whose only token, Tkn01, has the user PIN kPin and a whole record.
void write_hsm_with_token() {
  fz::write_file("./SwHsm/HsmAdmin.cfg", reinterpret_cast<const uint8_t*>(kAdmin), sizeof kAdmin - 1);
  fz::write_file("./SwHsm/TknUser.list", reinterpret_cast<const uint8_t*>(kList), sizeof kList - 1);
  TKN_USER_CFG cfg{};
  if (_swdev_setup_token_user_cfg(&cfg, u8("0000000000000001"), u8("HSM0000000000042")) != 0) fz::fail("no record");
  std::memset(cfg.NormalUserPin, 0, sizeof cfg.NormalUserPin);
  std::memcpy(cfg.NormalUserPin, kPin, 8);
  cfg.u32NormalUserPinLen = 8;
  cfg.TknStatus = ZEB_DEVICE_TKN_NORMALUSER_INIT;
  if (_swdev_SetTokenUserCFG("Tkn01", &cfg) != 0) fz::fail("no token file");
}

void write_and_read(int which, const uint8_t* text, size_t len) {
  switch (which) {
    case 0: {
      fz::write_file("./device_filepath.cfg", text, len);
      uint8_t path[SWD_PATH_LEN] = {};
      (void)SWD_LoadHsmAdminFilePathConfig(path);
      break;
    }
    case 1: {
      fz::write_file("./sw_hsm_list.txt", text, len);
      SW_HSM_LIST list{};
      uint8_t count = 0;
      (void)_swdev_LoadHsmSNList(&list, &count);
      break;
    }
    case 2: {
      fz::write_file("./SwHsm/HsmAdmin.cfg", text, len);
      HSM_ADMIN_CFG cfg{};
      (void)GetHsmAdminCFG(&cfg);
      break;
    }
    case 3: {
      fz::write_file("./SwHsm/TknUser.list", text, len);
      ZEB_DEVICE_TKN_USER_LIST list{};
      (void)_swdev_GetTokenUsrList(&list);
      break;
    }
    case 4: {
      fz::write_file("./SwHsm/Tkn01/TknUser.cfg", text, len);
      TKN_USER_CFG cfg{};
      (void)_swdev_GetTokenUserCFG("Tkn01", &cfg);
      break;
    }
    case 5: {
      // A start-up of a whole HSM whose only token is Tkn01 settles the
      // record against the list (and may remove Tkn01's files: made again
      // for the next input).
      fz::write_file("./SwHsm/HsmAdmin.cfg", reinterpret_cast<const uint8_t*>(kAdmin), sizeof kAdmin - 1);
      fz::write_file("./SwHsm/TknUser.list", reinterpret_cast<const uint8_t*>(kList), sizeof kList - 1);
      fz::write_file("./SwHsm/TknUser.pending", text, len);
      ZEB_DEVICE_HANDLE hsm = 0;
      if (SWD_Initialize(reinterpret_cast<uint8_t*>(const_cast<char*>("HSM0000000000042")), &hsm) == 0) {
        (void)SWD_Finalize(hsm);
      }
      (void)::mkdir("./SwHsm/Tkn01", 0700);
      break;
    }
    case 7: {
      // The token files' change stamp as any process may leave it: read by
      // a logged-in session's every use of its token's keys and by every
      // writer of a token file, which replaces it.
      std::remove("./SwHsm/TknUser.pending");  // another case's record settles nothing here
      write_hsm_with_token();
      fz::write_file("./SwHsm/TknUser.stamp", text, len);
      ZEB_DEVICE_HANDLE hsm = 0, s = 0;
      uint8_t id[16] = {'T', 'k', 'n', '0', '1'};
      if (SWD_Initialize(u8("HSM0000000000042"), &hsm) != 0) fz::fail("no start-up");
      if (SWD_OpenTokenSession(hsm, id, &s) != 0 || SWD_LoginTokenByPin(s, u8(kPin), 8) != 0) fz::fail("no login");
      uint8_t mac[32];
      for (int i = 0; i < 2; ++i) {
        if (GetTknMacKey(s, mac) != 0) fz::fail("no token key");
      }
      (void)SWD_SetTokenPin(s, u8(kPin), 8);  // replaces the stamp
      if (GetTknMacKey(s, mac) != 0) fz::fail("no token key after a write");
      (void)SWD_CloseTokenSession(s);
      (void)SWD_Finalize(hsm);
      break;
    }
    default: {
      fz::write_file("./sto_filepath.cfg", text, len);
      STO_TKN_OBJECT_CONFIG_PATH path{};
      (void)Sto_Initialize(&path);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  fz::enter_work_dir();
  static const bool made = ::mkdir("./SwHsm", 0700) == 0 && ::mkdir("./SwHsm/Tkn01", 0700) == 0;
  if (!made) fz::fail("no SwHsm folder");
  fz::Input in(data, size);
  write_and_read(in.byte() % 8, in.data(), in.size());
  return 0;
}
