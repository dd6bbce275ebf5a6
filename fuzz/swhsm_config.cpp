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

// Tkn01's record, whole, with the user PIN kPin: fixed keys, so that an input
// meets the same token file whatever ran before it.
constexpr char kToken[] =
    "Sn=0000000000000001\nNormalUserPin=fuzz-pin\nu32NormalUserPinLen=8\nSuperUserPin=HSM0000000000042\n"
    "u32SuperUserPinLen=16\nMK=0123456789abcdef0123456789abcdef\nMacK=fedcba9876543210fedcba9876543210\n"
    "Label=ZEB-Default-Token-Label\nu32LabelLen=23\nStatus=3\nCurrSuperUserLoginFailCount=0\n"
    "MaxSuperUserLoginFailCount=10\nCurrNormalUserLoginFailCount=0\nMaxNormalUserLoginFailCount=10\n";
constexpr char kPin[] = "fuzz-pin";

void put(const char* path, const char* text, size_t len) {
  fz::write_file(path, reinterpret_cast<const uint8_t*>(text), len);
}

// A whole HSM in the working directory whose only token is Tkn01, and
// nothing an earlier input left that a start-up reads: no path file (which
// would lead the start-up, and every later file of the device in this
// process, to another folder), no change record, no stamp.
void whole_hsm_here() {
  std::remove("./device_filepath.cfg");
  std::remove("./SwHsm/TknUser.pending");
  std::remove("./SwHsm/TknUser.stamp");
  put("./SwHsm/HsmAdmin.cfg", kAdmin, sizeof kAdmin - 1);
  put("./SwHsm/TknUser.list", kList, sizeof kList - 1);
  (void)::mkdir("./SwHsm/Tkn01", 0700);
  put("./SwHsm/Tkn01/TknUser.cfg", kToken, sizeof kToken - 1);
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
      (void)::mkdir("./SwHsm/Tkn01", 0700);  // an earlier start-up may have removed it
      fz::write_file("./SwHsm/Tkn01/TknUser.cfg", text, len);
      TKN_USER_CFG cfg{};
      (void)_swdev_GetTokenUserCFG("Tkn01", &cfg);
      break;
    }
    case 5: {
      // A start-up of a whole HSM whose only token is Tkn01 settles the
      // record against the list and the token's file (and may remove
      // Tkn01's files).
      whole_hsm_here();
      fz::write_file("./SwHsm/TknUser.pending", text, len);
      ZEB_DEVICE_HANDLE hsm = 0;
      if (SWD_Initialize(u8("HSM0000000000042"), &hsm) == 0) {
        (void)SWD_Finalize(hsm);
      }
      break;
    }
    case 7: {
      // The token files' change stamp as any process may leave it: read by
      // a logged-in session's every use of its token's keys and by every
      // writer of a token file, which replaces it.
      whole_hsm_here();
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
