// A plug-in host that loads the module, uses it from two threads, finalises
// and unloads it, and loads it again, while the thread that loaded it lives
// on: dlclose unmaps the module (no static state survives into the next
// load) and leaves no file open, and the other thread, ending after the
// unload, reaches into no unmapped code. Its own binary: the process holds
// no other reference to the module (the shared one of the other tests).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pkcs11/pkcs11.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "support/p11_module.h"
#include "support/workdir.h"

namespace zt {
namespace {

bool module_mapped() {
  const std::string path = std::filesystem::canonical(P11Module::path()).string();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  }
  return false;
}

size_t open_files() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// What a host does with a session: logs in, makes a key pair of session
// objects, signs with it and draws random bytes (the paths that keep
// per-thread state: file access, blob MACs, key checks).
void use(CK_FUNCTION_LIST* f) {
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(f->C_Login(s, CKU_USER, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1), CKR_OK);
  CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
  CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pub, 1, nullptr, 0, &hpub, &hpriv), CKR_OK);
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  CK_BYTE digest[32] = {1, 2, 3}, sig[64];
  CK_ULONG sig_len = sizeof sig;
  ASSERT_EQ(f->C_SignInit(s, &ecdsa, hpriv), CKR_OK);
  ASSERT_EQ(f->C_Sign(s, digest, sizeof digest, sig, &sig_len), CKR_OK);
  CK_BYTE random[32];
  ASSERT_EQ(f->C_GenerateRandom(s, random, sizeof random), CKR_OK);
  ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
}

TEST(Unload, FinalisedModuleUnmapsAtDlcloseWhileItsLoaderLives) {
  WorkDir dir;
  make_software_hsm(dir.path());
  make_token();
  ASSERT_FALSE(module_mapped());
  const size_t files = open_files();
  for (int load = 0; load < 3; ++load) {
    void* h = dlopen(P11Module::path(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    ASSERT_NE(get_list, nullptr);
    CK_FUNCTION_LIST* f = nullptr;
    ASSERT_EQ(get_list(&f), CKR_OK);
    // A fresh load: nothing of the last one's start-up is left.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK) << "load " << load;
    use(f);

    // Another thread uses the module and ends only after the unload.
    std::mutex m;
    std::condition_variable cv;
    bool used = false, unloaded = false;
    std::thread other([&] {
      use(f);
      std::unique_lock lock(m);
      used = true;
      cv.notify_all();
      cv.wait(lock, [&] { return unloaded; });
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return used; });
    }
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(dlclose(h), 0);
    EXPECT_FALSE(module_mapped()) << "load " << load << ": still mapped after C_Finalize and dlclose";
    {
      std::lock_guard lock(m);
      unloaded = true;
      cv.notify_all();
    }
    other.join();
    EXPECT_EQ(open_files(), files) << "load " << load;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zt
