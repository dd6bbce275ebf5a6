// A host that loads and unloads the module again and again, where the kernel
// refuses the wiped page: each load numbers the process on a region of its
// own (a page no child gets), which goes back as the module unloads, so the
// host's memory and address space stay flat however many times it cycles.
// A copy of the module under a path of its own: nothing else in the process
// holds it loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pkcs11/pkcs11.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/p11_module.h"
#include "support/workdir.h"
#include "zebp11/testing.h"

namespace zt {
namespace {

// A field of /proc/self/status, in KiB.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    long kib = 0;
    if (line.rfind(field + ":", 0) == 0 && std::sscanf(line.c_str() + field.size() + 1, "%ld", &kib) == 1) return kib;
  }
  return -1;
}

// Mappings that no child gets ("dc" in their flags), and whether `path` is
// mapped.
struct Maps {
  int uncopied = 0;
  bool module = false;
};
Maps maps(const std::string& path) {
  Maps m;
  std::ifstream smaps("/proc/self/smaps");
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind("VmFlags:", 0) == 0) {
      m.uncopied += (line + " ").find(" dc ") != std::string::npos ? 1 : 0;
    } else if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
      m.module = true;
    }
  }
  return m;
}

class ModuleLoadCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path from(P11Module::path());
    path_ = std::filesystem::canonical(dir_.path()).string() + "/" + from.filename().string();
    std::filesystem::copy_file(from, path_);
  }

  // Loads the module, numbers the process off the wiped page (any entry
  // point does), and unloads it; `loaded` sees the process in between.
  template <class Loaded>
  void cycle(Loaded&& loaded) {
    void* h = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    const auto refuse = reinterpret_cast<zebp11::testing::RefuseProcessPage>(dlsym(h, "ZEBTEST_refuse_process_page"));
    const auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    ASSERT_TRUE(refuse != nullptr && get_list != nullptr);
    refuse(1);
    CK_FUNCTION_LIST* f = nullptr;
    ASSERT_EQ(get_list(&f), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    loaded();
    ASSERT_EQ(dlclose(h), 0);
  }
  void cycle() {
    cycle([] {});
  }

  WorkDir dir_;
  std::string path_;
};

TEST_F(ModuleLoadCycles, GiveTheRegionBackAsTheModuleUnloads) {
  const int before = maps(path_).uncopied;
  cycle([&] {
    const Maps in = maps(path_);
    EXPECT_TRUE(in.module);
    EXPECT_EQ(in.uncopied, before + 1) << "no region while loaded: the test numbers the process on another path";
  });
  const Maps after = maps(path_);
  EXPECT_FALSE(after.module) << "the module stays loaded";
  EXPECT_EQ(after.uncopied, before) << "the region outlives the module";
}

TEST_F(ModuleLoadCycles, LeaveMemoryAndAddressSpaceFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their runtimes keep memory of each load of an instrumented module (some
  // 700 KiB under AddressSanitizer), wherever the process is numbered.
  GTEST_SKIP() << "the sanitizer grows the process at each load";
#endif
  constexpr int kWarmUp = 100;
  constexpr int kCycles = 3000;
  // A page a cycle would be about 12 MiB of each over the cycles.
  constexpr long kBoundKib = 3 * 1024;
  for (int i = 0; i < kWarmUp && !HasFatalFailure(); ++i) cycle();
  const long rss = status_kib("VmRSS"), size = status_kib("VmSize");
  ASSERT_GT(rss, 0);
  ASSERT_GT(size, 0);
  for (int i = 0; i < kCycles && !HasFatalFailure(); ++i) cycle();
  EXPECT_LT(status_kib("VmRSS") - rss, kBoundKib) << "resident memory grows with the cycles";
  EXPECT_LT(status_kib("VmSize") - size, kBoundKib) << "address space grows with the cycles";
  EXPECT_FALSE(maps(path_).module);
}

}  // namespace
}  // namespace zt
