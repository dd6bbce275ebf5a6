// A device whose token changes are ended by a kill at a named step (a child
// process that exits there, as a kill would leave things), and what the next
// start-up finds. With `bind_store`, the device's tokens keep their objects
// in the software store (as the core pairs them for a software HSM), in
// ./Store of the test's folder.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "swhsm/device/fixture.h"
#include "swhsm/sto.h"
#include "swhsm/testing.h"
#include "zeb/swhsm_services.h"

namespace swt {

inline const char*& kill_step() {
  static const char* at = nullptr;
  return at;
}
inline void kill_hook(const char* step) {
  if (std::strcmp(step, kill_step()) == 0) _exit(42);
}

inline constexpr const char* kPin = "token-pin-1234";

class KillDevice : public Device {
 protected:
  explicit KillDevice(bool bind_store = false) : bind_store_(bind_store) {}
  void SetUp() override {
    if (bind_store_) {
      SWD_BindObjectStore(1);
      STO_TKN_OBJECT_CONFIG_PATH unused{};
      ASSERT_EQ(Sto_Initialize(&unused), 0u);  // the test's folder: no sto_filepath.cfg
    }
    Device::SetUp();
  }
  void TearDown() override {
    Device::TearDown();
    SWD_BindObjectStore(0);
  }
  // Runs `fn` in a child that ends at step `at` as a kill would; the child's
  // exit status (42 when it got there).
  template <class Fn>
  int killed_at(const char* at, Fn&& fn) {
    kill_step() = at;
    const pid_t pid = fork();
    if (pid == 0) {
      swhsm::testing::set_step_hook(kill_hook);
      _exit(fn());
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  int create_killed_at(const char* at) {
    return killed_at(at, [&] {
      const ZEB_DEVICE_HANDLE a = admin_session();
      uint8_t id[16] = {};
      return static_cast<int>(SWD_CreateTokenByPin(a, u8(kPin), std::strlen(kPin), id));
    });
  }
  int delete_killed_at(const char* at, const std::string& id) {
    return killed_at(at, [&] {
      uint8_t tid[16] = {};
      std::memcpy(tid, id.data(), id.size());
      return static_cast<int>(SWD_DeleteToken(admin_session(), tid));
    });
  }
  int reset_killed_at(const char* at) {
    return killed_at(at, [&] { return static_cast<int>(SWD_ResetVrk(admin_session())); });
  }
  // A fresh start-up, as the next process makes it.
  void restart() {
    ASSERT_EQ(SWD_Finalize(hsm_), 0u);
    ASSERT_EQ(SWD_Initialize(u8(kHsmSn), &hsm_), 0u);
  }
  std::vector<std::string> listed() {
    ZEB_DEVICE_TKN_USER_LIST l{};
    EXPECT_EQ(SWD_ListTokens(hsm_, &l), 0u);
    std::vector<std::string> ids;
    for (const auto& id : l.TknId) {
      if (id[0] != 0) ids.emplace_back(reinterpret_cast<const char*>(id), strnlen(reinterpret_cast<const char*>(id), 16));
    }
    return ids;
  }
  // The folders of `dir`, by name.
  static std::set<std::string> folders(const std::string& dir) {
    std::set<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.is_directory()) out.insert(e.path().filename().string());
    }
    return out;
  }
  static std::string store_dir() { return std::string("./Store/") + kHsmSn; }
  // After a start-up: every listed token is whole (its file, its PINs, its
  // store when bound), no folder is left of another, and the count is the
  // list's.
  void expect_whole(const std::vector<std::string>& want) {
    const std::vector<std::string> ids = listed();
    const std::set<std::string> id_set(ids.begin(), ids.end());
    EXPECT_EQ(id_set, std::set<std::string>(want.begin(), want.end()));
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      uint8_t tid[16] = {};
      std::memcpy(tid, id.data(), id.size());
      ZEB_DEVICE_TOKEN_INFO info{};
      EXPECT_EQ(SWD_GetTokenInfo(hsm_, tid, &info), 0u);
      const ZEB_DEVICE_HANDLE s = open_token(id);
      EXPECT_EQ(SWD_LoginTokenByPin(s, u8(kPin), std::strlen(kPin)), 0u) << "a token listed without its PINs";
      (void)SWD_CloseTokenSession(s);  // not what this test checks
    }
    EXPECT_EQ(folders("./SwHsm"), id_set);
    if (bind_store_) {
      EXPECT_EQ(folders(store_dir()), id_set);
      for (const std::string& id : ids) {
        EXPECT_EQ(zt::read_file(store_dir() + "/" + id + "/objlist.cfg").size(), 40968u) << id;
      }
    }
    ZEB_DEVICE_HSM_INFO info{};
    ASSERT_EQ(SWD_GetHsmInfo(hsm_, &info), 0u);
    EXPECT_EQ(info.u32TokenCount, ids.size());
    HSM_ADMIN_CFG rec{};
    ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
    EXPECT_EQ(rec.TokenCount, ids.size());
  }
  std::string create() {
    uint8_t id[16] = {};
    EXPECT_EQ(SWD_CreateTokenByPin(admin_session(), u8(kPin), std::strlen(kPin), id), 0u);
    return std::string(reinterpret_cast<char*>(id));
  }
  uint32_t remove(const std::string& id) {
    uint8_t tid[16] = {};
    std::memcpy(tid, id.data(), id.size());
    return SWD_DeleteToken(admin_session(), tid);
  }
  // The HSM as set up, with no token and no store.
  void fresh_hsm() {
    ASSERT_EQ(SWD_Finalize(hsm_), 0u);
    for (const auto& e : std::filesystem::directory_iterator("./SwHsm")) std::filesystem::remove_all(e.path());
    std::filesystem::remove_all("./Store");
    zt::write_file("./SwHsm/HsmAdmin.cfg", zt::admin_cfg_text({kHsmSn, kAdminPin}));
    ASSERT_EQ(SWD_Initialize(u8(kHsmSn), &hsm_), 0u);
  }
  bool admin_pin_works(const char* pin = kAdminPin) {
    const ZEB_DEVICE_HANDLE s = open_hsm_session();
    const bool ok = SWD_LoginHsmByPin(s, u8(pin), static_cast<uint32_t>(std::strlen(pin))) == 0;
    (void)SWD_CloseHsmSession(s);  // not what this test checks
    return ok;
  }
  // What this thread's file error says.
  static std::string file_error() {
    char why[1024] = {};
    (void)oxlu_file_error(why, sizeof why);
    return why;
  }

  bool bind_store_ = false;
};

// The same with the software store bound.
class StoredKillDevice : public KillDevice {
 protected:
  StoredKillDevice() : KillDevice(true) {}
};

}  // namespace swt
