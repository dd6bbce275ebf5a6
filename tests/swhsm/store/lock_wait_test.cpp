// The token's store lock under load: a change waits its turn behind readers
// that never stop coming, a child forked while a read held the lock does not
// keep it once the read is over, and a read does not wait for another
// process's change.
#include <atomic>
#include <thread>
#include <vector>

#include "store/sto_internal.h"
#include "store_fixture.h"

namespace stt {
namespace {

using StoreLockWaits = Store;

// Readers of one object in a loop, each taking and leaving the lock shared:
// at almost any moment one of them holds it.
class Readers {
 public:
  Readers(uint32_t index, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, index] {
        std::vector<uint8_t> buf(64);
        while (!stop_.load(std::memory_order_relaxed)) {
          uint32_t len = static_cast<uint32_t>(buf.size());
          PERSISTENCY_INPUT in = input();
          if (Sto_GetObject(&in, index, buf.data(), &len) != STO_OK) failed_.store(true);
          reads_.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    while (reads_.load() < 100) std::this_thread::yield();
  }
  ~Readers() { stop(); }
  void stop() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  [[nodiscard]] bool failed() const { return failed_.load(); }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<long> reads_{0};
};

// flock lets each new reader in past a waiting writer; without a turn of its
// own the writer could wait out its whole bound and fail.
TEST_F(StoreLockWaits, ChangesGetTheirTurnAmongReadersThatNeverStop) {
  uint32_t first = 0;
  ASSERT_EQ(create("first", "a", &first), STO_OK);
  Readers readers(first, 16);
  for (int i = 0; i < 10; ++i) {
    uint32_t index = 0;
    ASSERT_EQ(create("more", "b", &index), STO_OK) << "change " << i << ": " << file_error();
    ASSERT_EQ(Sto_DeleteObject(&in_, index), STO_OK) << "change " << i << ": " << file_error();
  }
  readers.stop();
  EXPECT_FALSE(readers.failed());
}

// A child shares its parent's open files. A read that ends by closing its
// descriptor alone would leave its lock to the child's copy, held for as
// long as the child lives: every change of the token would wait for it.
TEST_F(StoreLockWaits, AChildForkedDuringAReadDoesNotKeepItsLock) {
  uint32_t first = 0;
  ASSERT_EQ(create("first", "a", &first), STO_OK);
  sto::TokenPaths p{};
  std::shared_ptr<const sto::HeldFolder> folder;
  int err = 0;
  ASSERT_EQ(sto::token_paths(in_, &p), STO_OK);
  ASSERT_EQ(sto::hold_folder(&p, &folder, &err), STO_OK);
  sto::StoreLock held;
  ASSERT_EQ(held.acquire(p, sto::LockMode::Shared), STO_OK);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {  // keeps every descriptor it inherited until told
    char c;
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  held.release();  // the read is over
  uint32_t index = 0;
  EXPECT_EQ(create("second", "b", &index), STO_OK) << file_error();
  (void)!write(go[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  close(go[0]);
  close(go[1]);
}

// While another process holds the lock alone (its change under way), a read
// answers from the disk as it stands: a listed object from its file, one
// whose deletion has removed its file as gone, one whose deletion has saved
// the list but not yet removed the file from that file. None waits for the
// lock (a wait would end, the lock still held, in "locked by another
// process").
TEST_F(StoreLockWaits, AReadWhileAnotherProcessChangesTheTokenAnswersAtOnce) {
  uint32_t kept = 0, gone = 0, going = 0;
  ASSERT_EQ(create("kept", "a", &kept), STO_OK);
  ASSERT_EQ(create("gone", "b", &gone), STO_OK);
  ASSERT_EQ(create("going", "c", &going), STO_OK);
  const std::string going_file = dir() + std::to_string(going) + ".obj";
  const std::string going_bytes = zt::read_file(going_file);
  ASSERT_EQ(Sto_DeleteObject(&in_, gone), STO_OK);
  ASSERT_EQ(Sto_DeleteObject(&in_, going), STO_OK);
  zt::write_file(going_file, going_bytes);  // as a deletion leaves it before it removes the file
  // A fresh process: no file kept from earlier reads.
  sto::forget_held_folders();
  ASSERT_EQ(restart(), 0u);
  const StoreLockHolder writer(dir() + "objlist.lock", LOCK_EX);
  ASSERT_TRUE(writer.ok());
  oxlu_clear_file_error();
  EXPECT_EQ(object(kept), "kept");
  EXPECT_EQ(file_error(), "");
  std::vector<uint8_t> buf(64);
  uint32_t len = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(Sto_GetObject(&in_, gone, buf.data(), &len), STO_ERR_NOT_FOUND);
  EXPECT_EQ(file_error(), "");
  EXPECT_EQ(object(going), going_bytes);
  EXPECT_EQ(file_error(), "");
}

}  // namespace
}  // namespace stt
