// The object store in a fresh working directory per test.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "oxlu/file.h"
#include "oxlu/notice.h"
#include "swhsm/device/fixture.h"
#include "swhsm/sto.h"
#include "swhsm/testing.h"

namespace stt {

inline PERSISTENCY_INPUT input(const char* sn = "HSM0000000000042", const char* id = "Tkn01") {
  PERSISTENCY_INPUT in{};
  std::memcpy(in.HsmSn, sn, std::min<size_t>(std::strlen(sn), 16));
  std::memcpy(in.TknId, id, std::min<size_t>(std::strlen(id), 16));
  return in;
}

inline STO_SEOBJ entry(const char* id, const char* label = "lab", uint8_t type = 1, uint8_t algo = 0,
                       uint32_t len = 0) {
  STO_SEOBJ e{};
  std::memcpy(e.TknId, "Tkn01", 5);
  std::memcpy(e.ObjId, id, std::min<size_t>(std::strlen(id), 16));
  std::memcpy(e.ObjLabel, label, std::min<size_t>(std::strlen(label), 32));
  e.ObjType = type;
  e.ObjKeyAlgo = algo;
  e.u32DataLen = len;
  return e;
}

// Every file below `root` with its size and a hash of its bytes, lock files
// aside (the store lock's bytes are its change stamp, and lock companions
// come and go with readers).
inline std::map<std::string, std::string> snapshot(const std::string& root = "./Store") {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = e.path().string();
    if (!e.is_regular_file() || e.path().extension() == ".lock") continue;
    const std::string bytes = zt::read_file(path);
    out[path] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
  }
  return out;
}

// The store as a new process starts it: no cached list, every notice unsaid.
inline uint32_t restart() {
  swhsm::testing::clear_store_cache();
  oxlu_forget_notices();
  STO_TKN_OBJECT_CONFIG_PATH cfg{};
  return Sto_Initialize(&cfg);
}

// This thread's file error, as the tool and the module print it.
inline std::string file_error() {
  char text[512] = {};
  (void)oxlu_file_error(text, sizeof text);
  return text;
}

// Another process holding a token's store lock (`op`: LOCK_SH or LOCK_EX)
// until the holder goes. ok() tells whether it got it.
class StoreLockHolder {
 public:
  StoreLockHolder(const std::string& lock_path, int op) {
    if (pipe(up_) != 0 || pipe(down_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(lock_path.c_str(), O_RDWR);
      const char got = fd >= 0 && ::flock(fd, op) == 0 ? 'y' : 'n';
      (void)!write(up_[1], &got, 1);
      char c;
      (void)!read(down_[0], &c, 1);
      _exit(0);
    }
    char got = 'n';
    ok_ = pid_ > 0 && read(up_[0], &got, 1) == 1 && got == 'y';
  }
  ~StoreLockHolder() {
    (void)!write(down_[1], "x", 1);
    int st = 0;
    if (pid_ > 0) waitpid(pid_, &st, 0);
    for (int fd : {up_[0], up_[1], down_[0], down_[1]}) close(fd);
  }
  StoreLockHolder(const StoreLockHolder&) = delete;
  StoreLockHolder& operator=(const StoreLockHolder&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int up_[2] = {-1, -1}, down_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A token's store as the device's token creation makes it.
inline void make_store(PERSISTENCY_INPUT in) { ASSERT_EQ(Sto_CreateTokenStorage(&in), STO_OK); }

class Store : public zt::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    ASSERT_EQ(restart(), 0u);
    in_ = input();
    make_store(in_);
    oxlu_clear_file_error();
  }
  void TearDown() override {
    swhsm::testing::set_step_hook(nullptr);
    swhsm::testing::clear_store_cache();
    WorkDirTest::TearDown();
  }
  std::string dir() const { return "./Store/HSM0000000000042/Tkn01/"; }
  uint32_t create(const std::string& bytes, const char* id, uint32_t* index) {
    STO_SEOBJ e = entry(id, "lab", 1, 0, static_cast<uint32_t>(bytes.size()));
    return Sto_CreateObject(&in_, index, reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                            static_cast<uint32_t>(bytes.size()), &e);
  }
  STO_SEOBJ_LIST load() {
    STO_SEOBJ_LIST l{};
    EXPECT_EQ(Sto_LoadObjectList(&in_, &l), 0u);
    return l;
  }
  uint32_t update(uint32_t index, const std::string& bytes, const char* id) {
    STO_SEOBJ e = entry(id, "lab", 1, 0, static_cast<uint32_t>(bytes.size()));
    return Sto_UpdateObject(&in_, index, reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                            static_cast<uint32_t>(bytes.size()), &e);
  }
  // The bytes of object `index` as the store reads them ("" when it cannot).
  std::string object(uint32_t index) {
    std::vector<uint8_t> buf(STO_MAX_OBJECT_LEN);
    uint32_t len = static_cast<uint32_t>(buf.size());
    if (Sto_GetObject(&in_, index, buf.data(), &len) != 0) return "";
    return std::string(buf.begin(), buf.begin() + len);
  }
  PERSISTENCY_INPUT in_{};
};

// A store holding two objects: 1 "first" and 2 "second".
class StoreWithTwo : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    uint32_t i = 0;
    ASSERT_EQ(create("first", "a", &i), STO_OK);
    ASSERT_EQ(create("second", "b", &i), STO_OK);
  }
};

// Runs `fn` in a child process; returns its exit status (or -1).
template <class Fn>
int in_child(Fn&& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(fn());
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace stt
