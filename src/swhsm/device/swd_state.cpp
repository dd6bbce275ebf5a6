// The software device's state: the administration directory, the handle of
// the started device and its cached HSM information. The HSM, token and
// session operations and the file layer all read it from here.
#include <atomic>
#include <mutex>
#include <cstring>

#include "oxlu/process.h"
#include "swd_state.h"
#include "zeb/swhsm_services.h"

namespace swd {

char g_hsmAdminPath[SWD_PATH_LEN + 1] = "./";
ZEB_DEVICE_HANDLE g_hHsm = 0;
namespace {
ZEB_DEVICE_HSM_INFO g_HsmInfo{};
std::mutex g_hsm_info_mutex;
std::atomic<bool> g_store_bound{false};
// This thread's creator to tell, and what it handed over with it.
thread_local SWD_TokenListedFn t_listed = nullptr;
thread_local void* t_listed_ctx = nullptr;
}  // namespace

bool store_bound() { return g_store_bound.load(std::memory_order_acquire); }

void notify_token_listed(const char* id) {
  if (t_listed == nullptr) return;
  uint8_t id16[16] = {};
  std::memcpy(id16, id, strnlen(id, sizeof id16));
  t_listed(id16, t_listed_ctx);
}

ZEB_DEVICE_HSM_INFO hsm_info() {
  std::lock_guard<std::mutex> guard(g_hsm_info_mutex);
  return g_HsmInfo;
}

bool hsm_handle_ok(ZEB_DEVICE_HANDLE h) { return h != 0 && h == g_hHsm; }

void forget_parent_device() {
  g_hHsm = 0;
  g_HsmInfo = ZEB_DEVICE_HSM_INFO{};
  oxlu::renew(g_hsm_info_mutex);
}

}  // namespace swd

using swd::g_HsmInfo;
using swd::g_hsm_info_mutex;

extern "C" void SWD_BindObjectStore(int bound) {
  swd::g_store_bound.store(bound != 0, std::memory_order_release);
  swd::bind_write_guard(bound != 0);
}

extern "C" void SWD_SetTokenListedHook(SWD_TokenListedFn fn, void* pCtx) {
  swd::t_listed = fn;
  swd::t_listed_ctx = pCtx;
}

extern "C" uint32_t _swdev_SetHsmInfo(const HSM_ADMIN_CFG* pHsmAdminCFG) {
  if (pHsmAdminCFG == nullptr) return SWD_ERR_ARGUMENTS;
  const HSM_ADMIN_CFG& cfg = *pHsmAdminCFG;
  ZEB_DEVICE_HSM_INFO info{};
  info.HsmType = cfg.HsmType;
  info.HsmStatus = cfg.HsmStatus;
  std::memcpy(info.HsmSn, cfg.HsmSn, 16);
  std::memcpy(info.HsmLabel, cfg.HsmLabel, 32);
  std::memcpy(info.FwVersion, cfg.FwVersion, 16);
  info.u32TokenCount = cfg.TokenCount;
  info.u32MaxTokenCount = cfg.MaxTokenCount;
  std::lock_guard<std::mutex> guard(g_hsm_info_mutex);
  g_HsmInfo = info;
  return 0;
}
