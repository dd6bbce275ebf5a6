// What a replacement that fails, or is never installed, removes: only the
// temporary file it made. An operator's file renamed onto that file's name
// meanwhile stays, named, and the file replaced keeps its content. Removal
// by name alone used to take the operator's file with it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "oxlu/file.h"
#include "oxlu/notice.h"
#include "support/file_faults.h"
#include "support/full_disk.h"
#include "support/workdir.h"

namespace {

using TemporaryFiles = zt::WorkDirTest;

constexpr char kOperators[] = "the operator's";

// Renames an operator's file onto the one temporary file beside ./t.cfg:
// its name ("" when there is none).
std::string put_a_file_on_the_temporary_file() {
  for (const std::string& e : zt::dir_entries()) {
    if (e.rfind("t.cfg.tmp.", 0) != 0) continue;
    zt::write_file("./operators", kOperators);
    std::filesystem::rename("./operators", "./" + e);
    return e;
  }
  return "";
}

TEST_F(TemporaryFiles, AFailedReplacementRemovesOnlyTheTemporaryFileItMade) {
  ASSERT_EQ(oxlu_write_file_atomic("./t.cfg", "old\n", 4, OXLU_PERM_SECRET), OXLU_OK);
  // Each answers whether the replacement failed as it should, and the name
  // the operator's file went to.
  const struct {
    const char* name;
    std::function<bool(std::string* put)> replace;
  } cases[] = {
      {"a whole write, the disk full",
       [](std::string* put) {
         const zt::FullOnceAFileIsPutInPlace full("t.cfg.tmp.", kOperators);
         const bool failed = oxlu_write_file_atomic("./t.cfg", "new\n", 4, OXLU_PERM_SECRET) == OXLU_E_IO;
         *put = std::filesystem::path(full.path()).filename().string();
         return failed;
       }},
      {"a stream, the disk full",
       [](std::string* put) {
         const zt::FullOnceAFileIsPutInPlace full("t.cfg.tmp.", kOperators);
         FILE* f = fopen_safe("./t.cfg", "w");
         if (f == nullptr) return false;
         std::fputs("new\n", f);
         const bool failed = fclose_safe(f) == -1;
         *put = std::filesystem::path(full.path()).filename().string();
         return failed;
       }},
      {"a prepared replacement, the disk full",
       [](std::string* put) {
         const zt::FullOnceAFileIsPutInPlace full("t.cfg.tmp.", kOperators);
         oxlu::WriteLock lock;
         const bool failed =
             lock.acquire("./t.cfg") == OXLU_OK && lock.prepare("new\n", 4, OXLU_PERM_SECRET) == OXLU_E_IO;
         *put = std::filesystem::path(full.path()).filename().string();
         return failed;
       }},
      {"a prepared replacement never installed",
       [](std::string* put) {
         oxlu::WriteLock lock;
         if (lock.acquire("./t.cfg") != OXLU_OK || lock.prepare("new\n", 4, OXLU_PERM_SECRET) != OXLU_OK) return false;
         *put = put_a_file_on_the_temporary_file();
         return true;  // the lock goes, and the replacement with it
       }},
      {"a prepared replacement whose rename fails",
       [](std::string* put) {
         oxlu::WriteLock lock;
         if (lock.acquire("./t.cfg") != OXLU_OK || lock.prepare("new\n", 4, OXLU_PERM_SECRET) != OXLU_OK) return false;
         *put = put_a_file_on_the_temporary_file();
         const zt::FileFault fault(zt::Fault::rename_fails, "t.cfg");
         return lock.install() == OXLU_E_IO && zt::FileFault::met();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxlu_forget_notices();
    std::string put;
    testing::internal::CaptureStderr();
    const bool failed = c.replace(&put);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failed);
    ASSERT_FALSE(put.empty()) << "no file was put in place";
    EXPECT_EQ(zt::read_file("./" + put), kOperators);
    EXPECT_NE(said.find("./" + put + " is left as it is: it is not the temporary file the failed write made"),
              std::string::npos)
        << said;
    EXPECT_EQ(zt::read_file("./t.cfg"), "old\n");
    std::filesystem::remove("./" + put);
    EXPECT_EQ(zt::dir_entries(), (std::set<std::string>{"t.cfg", "t.cfg.lock"}));
  }
}

}  // namespace
