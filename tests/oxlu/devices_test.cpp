// A device where a file of the utilities' should be: a file read that is a
// link to a device or a device itself, a lock companion that is a device.
// Opening a device can act on it (a watchdog arms, a tape rewinds), so what
// stands there is looked at first and a device is never opened, only named;
// a watch on the device (a node of the test's own, 1:3 as /dev/null) sees
// every open. The same where there is no /proc (a child with an empty
// folder mounted over it), where a regular file is opened by its name and
// kept only when it is the file looked at; files are served there as ever.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "oxlu/file.h"
#include "support/device_node.h"
#include "support/guarded_child.h"
#include "support/workdir.h"

namespace {

namespace fs = std::filesystem;

constexpr char kFile[] = "./f.cfg";
constexpr char kCompanion[] = "./f.cfg.lock";

// Hides /proc from this (child) process: its own mount namespace, an empty
// folder over /proc. False when the system refuses.
bool without_proc() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && ::access("/proc/self", F_OK) != 0;
}

constexpr int kNoProc = 99;

// What a call says: "ok" and what it read, or its file error.
std::string said(int rc, const std::string& read) {
  if (rc == OXLU_OK) return "ok " + read;
  char text[1024];
  const size_t n = oxlu_file_error(text, sizeof text);
  return std::string(text, n);
}

std::string read_whole() {
  char buf[64];
  size_t len = 0;
  const int rc = oxlu_read_file(kFile, buf, sizeof buf, &len);
  return said(rc, std::string(buf, rc == OXLU_OK ? len : 0));
}

std::string read_stream() {
  FILE* f = fopen_safe(kFile, "r");
  if (f == nullptr) return said(OXLU_E_IO, "");
  char buf[64];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  return said(fclose_safe(f) == 0 ? OXLU_OK : OXLU_E_IO, std::string(buf, n));
}

std::string read_held() {
  oxlu::WriteLock lock;
  if (const int rc = lock.acquire(kFile); rc != OXLU_OK) return said(rc, "");
  char buf[64];
  size_t len = 0;
  const int rc = lock.read(buf, sizeof buf, &len);
  return said(rc, std::string(buf, rc == OXLU_OK ? len : 0));
}

std::string write_whole() { return said(oxlu_write_file_atomic(kFile, "new\n", 4, OXLU_PERM_SECRET), ""); }

class Devices : public zt::WorkDirTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root makes a device";
    zt::WorkDirTest::SetUp();
    node_ = std::make_unique<zt::DeviceNode>(fs::absolute("null").string());
    if (!node_->works()) GTEST_SKIP() << "no device of the test's own can be made and opened here";
  }
  void TearDown() override {
    node_.reset();
    zt::WorkDirTest::TearDown();
  }
  // Runs `body` (its text the case's result) in a child under a watchdog,
  // with or without /proc.
  zt::GuardedRun in_child(const std::function<std::string()>& body, bool proc) {
    return zt::run_guarded([&](int fd) {
      if (!proc && !without_proc()) return kNoProc;
      const std::string text = body();
      (void)!::write(fd, text.data(), text.size());
      return 0;
    });
  }
  std::unique_ptr<zt::DeviceNode> node_;
};

TEST_F(Devices, ADeviceIsNamedNeverOpened) {
  struct Case {
    const char* name;
    std::function<void()> put;
    std::function<std::string()> call;
    std::string named;
  };
  const std::string node = node_->path();
  const auto link_file = [&] { fs::create_symlink(node, kFile); };
  const auto link_regular = [&] {
    zt::write_file("real.cfg", "old\n");
    fs::create_symlink("real.cfg", kFile);
  };
  const auto hard_link_file = [&] { ASSERT_EQ(::link(node.c_str(), kFile), 0); };
  const auto device_companion = [&] {
    zt::write_file(kFile, "old\n");
    ASSERT_EQ(::link(node.c_str(), kCompanion), 0);
  };
  const std::string to_device = "./f.cfg is a symbolic link to a character device, not to a regular file";
  const std::string device = "./f.cfg is a character device, not a regular file";
  const std::string companion = "./f.cfg.lock is a character device, not a file the HSM made";
  const Case cases[] = {
      {"read, a link to a device", link_file, read_whole, to_device},
      {"read stream, a link to a device", link_file, read_stream, to_device},
      {"writer's read, a link to a device", link_file, read_held, to_device},
      {"read, a device", hard_link_file, read_whole, device},
      {"read stream, a device", hard_link_file, read_stream, device},
      {"read, a device as companion", device_companion, read_whole, companion},
      {"write, a device as companion", device_companion, write_whole, companion},
      // What is served stays so: a link to a regular file, a companion that is one.
      {"read, a link to a file", link_regular, read_whole, "ok old\n"},
      {"read stream, a link to a file", link_regular, read_stream, "ok old\n"},
      {"writer's read, a link to a file", link_regular, read_held, "ok old\n"},
      {"write, then read", link_regular, [] {
         const std::string wrote = write_whole();
         return wrote + read_whole();
       }, "ok ok new\n"},
      {"dead writers' files, a device as companion",
       [&] {
         device_companion();
         zt::write_file("./f.cfg.tmp.1.1", "a dead writer's");
       },
       [] { return std::to_string(oxlu::remove_dead_temps_of(kFile)); }, "1"},
  };
  for (const bool proc : {true, false}) {
    SCOPED_TRACE(proc ? "with /proc" : "without /proc");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.put();
      (void)node_->opens();
      const zt::GuardedRun r = in_child(c.call, proc);
      if (r.status == kNoProc) GTEST_SKIP() << "/proc cannot be hidden here";
      ASSERT_FALSE(r.hung);
      EXPECT_EQ(r.text, c.named);
      EXPECT_EQ(node_->opens(), 0) << "the device was opened";
      std::error_code ec;
      for (const char* p : {kFile, kCompanion, "./real.cfg"}) fs::remove(p, ec);
    }
  }
}

}  // namespace
