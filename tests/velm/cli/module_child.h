// The module as a client in the tool's folder uses it: libzebp11.so loaded
// with dlopen in a child process (the body of a zt::run_guarded call), its
// standard error going to the report descriptor.
#pragma once

#include <dlfcn.h>
#include <pkcs11/pkcs11.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/guarded_child.h"

namespace zt {

// In the child: loads the module, runs `body` on its function list and
// returns what it returns (125 when the module does not load). `fd`, the
// report descriptor, becomes standard error.
inline int with_module(int fd, const std::function<int(CK_FUNCTION_LIST*)>& body) {
  if (dup2(fd, STDERR_FILENO) < 0) return 125;
  void* lib = dlopen(ZEB_P11_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return 125;
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* p11 = nullptr;
  if (get_list == nullptr || get_list(&p11) != CKR_OK) return 125;
  return body(p11);
}

// Sets the module's log level (0: every line) through its exported setter.
inline bool set_module_log_level(int level) {
  void* lib = dlopen(ZEB_P11_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  auto set = lib != nullptr ? reinterpret_cast<void (*)(int)>(dlsym(lib, "ZEBP11_set_log_level")) : nullptr;
  if (set == nullptr) return false;
  set(level);
  return true;
}

// C_Initialize, the slot list and C_Finalize: 0 when all went through, else
// 1 with the failing call and its code on standard error.
inline int start_and_list(CK_FUNCTION_LIST* p11) {
  CK_RV rv = p11->C_Initialize(nullptr);
  if (rv != CKR_OK) {
    std::fprintf(stderr, "C_Initialize: 0x%lx\n", rv);
    return 1;
  }
  CK_ULONG n = 0;
  rv = p11->C_GetSlotList(CK_TRUE, nullptr, &n);
  (void)p11->C_Finalize(nullptr);
  if (rv != CKR_OK) std::fprintf(stderr, "C_GetSlotList: 0x%lx\n", rv);
  return rv == CKR_OK ? 0 : 1;
}

// The user's login on every token, slot by slot, with `pins[i]` for slot i:
// 0 when every slot is there and takes its PIN, else 1 with what failed on
// standard error.
inline int log_in_everywhere(CK_FUNCTION_LIST* p11, const std::vector<std::string>& pins) {
  CK_RV rv = p11->C_Initialize(nullptr);
  if (rv != CKR_OK) {
    std::fprintf(stderr, "C_Initialize: 0x%lx\n", rv);
    return 1;
  }
  CK_SLOT_ID slots[16];
  CK_ULONG n = 16;
  rv = p11->C_GetSlotList(CK_TRUE, slots, &n);
  int failed = rv != CKR_OK || n != pins.size() ? 1 : 0;
  if (failed != 0) std::fprintf(stderr, "C_GetSlotList: 0x%lx, %lu slots\n", rv, n);
  for (CK_ULONG i = 0; failed == 0 && i < n; ++i) {
    CK_SESSION_HANDLE s = 0;
    rv = p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    if (rv == CKR_OK) {
      auto* pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pins[i].data()));
      rv = p11->C_Login(s, CKU_USER, pin, pins[i].size());
      (void)p11->C_CloseSession(s);
    }
    if (rv != CKR_OK) {
      std::fprintf(stderr, "slot %lu: 0x%lx\n", i, rv);
      failed = 1;
    }
  }
  (void)p11->C_Finalize(nullptr);
  return failed;
}

}  // namespace zt
