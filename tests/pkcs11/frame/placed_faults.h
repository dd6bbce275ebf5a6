// The module's calls under failures placed in turn at each of the places
// where they can fall, each from the same files: the HSM's folder as it was
// found, put back before every try.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zt {

// The working directory's files as found, kept in a folder of it that the
// HSM never looks at, and put back whole.
class AsFound {
 public:
  AsFound() {
    namespace fs = std::filesystem;
    fs::create_directory(kKept);
    for (const auto& e : fs::directory_iterator(".")) {
      if (e.path().filename() == kKept) continue;
      fs::copy(e.path(), fs::path(kKept) / e.path().filename(),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }
  void put_back() const {
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(".")) {
      if (e.path().filename() != kKept) fs::remove_all(e.path());
    }
    for (const auto& e : fs::directory_iterator(kKept)) {
      fs::copy(e.path(), e.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }

 private:
  static constexpr const char* kKept = "as-found";
};

}  // namespace zt
