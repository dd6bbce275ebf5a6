// The object store: indexes, list file, object files, limits, the cache and
// the root configuration.
#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "oxlu/file.h"
#include "oxlu/testing.h"
#include "store_fixture.h"
#include "support/hex.h"
#include "support/workdir.h"
#include "swhsm/testing.h"

namespace {

using namespace stt;

// Traces the sequence: the first create takes index 1 and moves ObjSeq from 0 to 1, the delete
// removes 1.obj and frees its slot, and the second create reuses slot 0 but takes index 2 from
// ObjSeq. That leaves ObjNum 1 and ObjSeq 2.
TEST_F(Store, FirstObjectGetsIndexOneAndIndexesAreNeverReused) {
  uint32_t idx = 0;
  ASSERT_EQ(create("object one", "id1", &idx), 0u);
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(zt::read_file(dir() + "1.obj"), "object one");
  ASSERT_EQ(Sto_DeleteObject(&in_, 1), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir() + "1.obj"));
  ASSERT_EQ(create("object two", "id2", &idx), 0u);
  EXPECT_EQ(idx, 2u);
  const STO_SEOBJ_LIST l = load();
  EXPECT_EQ(l.ObjNum, 1u);
  EXPECT_EQ(l.ObjSeq, 2u);
  EXPECT_EQ(l.seobj_array[0].ObjIndex, 2u);  // the freed entry is used again, the index is not
}

TEST_F(Store, NewTokenStorageHoldsAnEmptyList) {
  const STO_SEOBJ_LIST l = load();
  EXPECT_EQ(l.ObjNum, 0u);
  // A fresh list file is 40968 zero bytes. As the golden test below reads it, that is 512 entries
  // of 80 bytes (40960) followed by an 8-byte tail.
  EXPECT_EQ(zt::read_file(dir() + "objlist.cfg"), std::string(40968, '\0'));
}

// Pins the on-disk layout byte for byte. Each entry is 4+4+16+16+32+1+1+2+4 = 80 bytes, its
// integers little-endian and its strings zero-padded to their field width.
TEST_F(Store, GoldenListFileAndEntry) {
  uint32_t idx = 0;
  STO_SEOBJ e = entry("key-id", "key-label", 2, 18, 32);
  uint8_t obj[3] = {1, 2, 3};
  ASSERT_EQ(Sto_CreateObject(&in_, &idx, obj, 3, &e), 0u);
  e = entry("cert", "a certificate", 5, 0, 700);
  ASSERT_EQ(Sto_CreateObject(&in_, &idx, obj, 3, &e), 0u);
  const std::string file = zt::read_file(dir() + "objlist.cfg");
  ASSERT_EQ(file.size(), 40968u);
  // Res, ObjIndex, TknId, ObjId, ObjLabel, ObjType, ObjKeyAlgo, Res2, u32DataLen.
  EXPECT_EQ(zt::hex(reinterpret_cast<const uint8_t*>(file.data()), 80),
            "00000000"                                                          // Res
            "01000000"                                                          // ObjIndex 1
            "546b6e30310000000000000000000000"                                  // "Tkn01"
            "6b65792d696400000000000000000000"                                  // "key-id"
            "6b65792d6c6162656c0000000000000000000000000000000000000000000000"  // "key-label"
            "02"                                                                // ObjType
            "12"                                                                // ObjKeyAlgo 18
            "0000"                                                              // Res2
            "20000000");                                                        // u32DataLen 32
  // Offset 80 starts the second entry: Res is zero, then ObjIndex 2 in little-endian.
  EXPECT_EQ(zt::hex(reinterpret_cast<const uint8_t*>(file.data()) + 80, 8), "0000000002000000");
  // The tail after all 512 entries holds two 32-bit values, each 2 here after two creates, when
  // both the object count and the sequence stand at 2.
  EXPECT_EQ(zt::hex(reinterpret_cast<const uint8_t*>(file.data()) + 40960, 8), "0200000002000000");
  // Everything from the third entry up to the tail stays zero, so unused slots carry no leftover
  // bytes.
  EXPECT_EQ(file.substr(160, 40960 - 160), std::string(40960 - 160, '\0'));
}

TEST_F(Store, ObjectFilesAreTheBytesAsGivenWithOwnerOnlyAccess) {
  std::string bytes(3000, '\0');
  // Byte i is i*7 truncated to char, so the 3000 bytes cycle through many values, zeros included.
  // The file must match them exactly.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  uint32_t idx = 0;
  ASSERT_EQ(create(bytes, "big", &idx), 0u);
  EXPECT_EQ(zt::read_file(dir() + "1.obj"), bytes);
  EXPECT_EQ(zt::file_mode(dir() + "1.obj"), 0600u);
  uint32_t size = 0;
  // The size query reports the stored length without reading the bytes into a buffer.
  ASSERT_EQ(Sto_GetObjectSize(&in_, 1, &size), 0u);
  EXPECT_EQ(size, 3000u);
  std::vector<uint8_t> out(3000);
  uint32_t len = 3000;
  ASSERT_EQ(Sto_GetObject(&in_, 1, out.data(), &len), 0u);
  EXPECT_EQ(std::string(out.begin(), out.end()), bytes);
}

TEST_F(Store, ReadsRespectTheCallersCapacity) {
  uint32_t idx = 0;
  // 9000 bytes against a buffer of 8999: one byte short.
  ASSERT_EQ(create(std::string(9000, 'x'), "big", &idx), 0u);  // larger than any fixed staging buffer
  std::vector<uint8_t> out(8999, 0xEE);
  uint32_t len = 8999;
  // On STO_ERR_TOO_SMALL the needed length is written back through len, and the caller's buffer is
  // left untouched (still all 0xEE).
  EXPECT_EQ(Sto_GetObject(&in_, idx, out.data(), &len), STO_ERR_TOO_SMALL);
  EXPECT_EQ(len, 9000u);
  EXPECT_EQ(out, std::vector<uint8_t>(8999, 0xEE));
  out.resize(9000);
  // len already holds 9000 from the refused call, so the retry passes exactly the needed capacity.
  ASSERT_EQ(Sto_GetObject(&in_, idx, out.data(), &len), 0u);
  EXPECT_EQ(len, 9000u);
}

TEST_F(Store, MissingObjects) {
  uint8_t buf[16];
  uint32_t len = sizeof buf;
  // Index 7 was never allocated, so each operation on it must report STO_ERR_NOT_FOUND.
  EXPECT_EQ(Sto_GetObject(&in_, 7, buf, &len), STO_ERR_NOT_FOUND);
  EXPECT_EQ(Sto_GetObjectSize(&in_, 7, &len), STO_ERR_NOT_FOUND);
  // Loads the list between the reads and the writes; load() also expects that load to return 0.
  load();
  EXPECT_EQ(Sto_DeleteObject(&in_, 7), STO_ERR_NOT_FOUND);
  STO_SEOBJ e = entry("x");
  EXPECT_EQ(Sto_UpdateObject(&in_, 7, buf, 1, &e), STO_ERR_NOT_FOUND);
  // The refused update must not leave a file behind for index 7.
  EXPECT_FALSE(std::filesystem::exists(dir() + "7.obj"));
}

TEST_F(Store, UpdateRewritesEntryAndFile) {
  uint32_t idx = 0;
  ASSERT_EQ(create("old", "id", &idx), 0u);
  // Every entry field changes (id, label, type, algo) while the index stays the same.
  STO_SEOBJ e = entry("new-id", "new label", 4, 64, 3);
  uint8_t bytes[] = {'n', 'e', 'w'};
  ASSERT_EQ(Sto_UpdateObject(&in_, idx, bytes, 3, &e), 0u);
  EXPECT_EQ(zt::read_file(dir() + "1.obj"), "new");
  const STO_SEOBJ_LIST l = load();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(l.seobj_array[0].ObjLabel)), "new label");
  EXPECT_EQ(l.seobj_array[0].ObjType, 4);
  // The update keeps the object's index rather than allocating a new one.
  EXPECT_EQ(l.seobj_array[0].ObjIndex, idx);
}

TEST_F(Store, NullArguments) {
  uint32_t idx;
  uint8_t b[1] = {};
  STO_SEOBJ e{};
  // Each missing required pointer gives STO_ERR_NULL before any file is touched.
  EXPECT_EQ(Sto_CreateObject(nullptr, &idx, b, 1, &e), STO_ERR_NULL);
  EXPECT_EQ(Sto_CreateObject(&in_, nullptr, b, 1, &e), STO_ERR_NULL);
  EXPECT_EQ(Sto_GetObject(&in_, 1, nullptr, &idx), STO_ERR_NULL);
  EXPECT_EQ(Sto_GetObjectSize(&in_, 1, nullptr), STO_ERR_NULL);
  EXPECT_EQ(Sto_LoadObjectList(&in_, nullptr), STO_ERR_NULL);
  EXPECT_EQ(Sto_DeleteObject(nullptr, 1), STO_ERR_NULL);
  EXPECT_EQ(Sto_Initialize(nullptr), STO_ERR_NULL);
  // Storage info and layout accept null out-arguments and still return 0, so their outputs are
  // optional.
  EXPECT_EQ(Sto_GetStorageInfo(&in_, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(Sto_SetLayout(&in_, nullptr, nullptr), 0u);
}

TEST_F(Store, UnusableNamesAreRefused) {
  // An empty ID, ".", ".." and one holding a slash could not name a single token directory.
  for (const char* id : {"", ".", "..", "a/b"}) {
    PERSISTENCY_INPUT in = input("HSM0000000000042", id);
    STO_SEOBJ_LIST l;
    EXPECT_EQ(Sto_LoadObjectList(&in, &l), STO_ERR_FAILED) << id;
  }
  // The "a" of "a/b" must not be created as a side effect.
  EXPECT_FALSE(std::filesystem::exists("./Store/HSM0000000000042/a"));
}

// ---- Limits ------------------------------------------------------------------

TEST(StoreIndexes, AllocationLimits) {
  // allocate_index is called directly. The list is put on the heap because it holds 512 entries of
  // 80 bytes.
  auto list = std::make_unique<STO_SEOBJ_LIST>();
  const STO_SEOBJ e = entry("id");
  uint32_t idx = 0;
  list->ObjNum = 511;
  for (size_t i = 0; i < 511; ++i) list->seobj_array[i].ObjIndex = static_cast<uint32_t>(i + 1);
  list->ObjSeq = 511;
  // With 511 slots in use and ObjSeq 511, the next call fills slot 511 with index 512.
  ASSERT_EQ(sto::allocate_index(list.get(), e, &idx), 0u);
  EXPECT_EQ(idx, 512u);
  EXPECT_EQ(list->seobj_array[511].ObjIndex, 512u);
  // The list now holds 512 entries. A further call returns 0x31 and leaves ObjNum at 512.
  EXPECT_EQ(sto::allocate_index(list.get(), e, &idx), 0x31u);  // the 513th
  EXPECT_EQ(list->ObjNum, 512u);

  auto seq = std::make_unique<STO_SEOBJ_LIST>();
  seq->ObjSeq = 0xFFFFFFFD;
  ASSERT_EQ(sto::allocate_index(seq.get(), e, &idx), 0u);
  EXPECT_EQ(idx, 0xFFFFFFFEu);  // the last index ever given
  // From 0xFFFFFFFE the next allocation is refused with 0x160, and ObjNum stays 1, so the sequence
  // does not wrap.
  EXPECT_EQ(sto::allocate_index(seq.get(), e, &idx), 0x160u);
  EXPECT_EQ(seq->ObjNum, 1u);

  // A count that claims room where no entry is free: refused, not lost.
  auto damaged = std::make_unique<STO_SEOBJ_LIST>();
  // All 512 slots carry nonzero indexes while ObjNum claims 3. allocate_index must look for a slot
  // with ObjIndex 0 instead of trusting the count; finding none, it refuses and leaves ObjNum
  // unchanged.
  for (size_t i = 0; i < 512; ++i) damaged->seobj_array[i].ObjIndex = static_cast<uint32_t>(i + 1);
  damaged->ObjNum = 3;
  EXPECT_EQ(sto::allocate_index(damaged.get(), e, &idx), 0x31u);
  EXPECT_EQ(damaged->ObjNum, 3u);
}

TEST_F(Store, FullListAndExhaustedSequenceWriteNoFile) {
  // Loads first so the cache holds the list before Sto_SaveObjectList replaces it on disk.
  load();
  auto list = std::make_unique<STO_SEOBJ_LIST>();
  for (size_t i = 0; i < 512; ++i) {
    list->seobj_array[i].ObjIndex = static_cast<uint32_t>(i + 1);
    list->seobj_array[i].ObjId[0] = 'x';
  }
  list->ObjNum = 512;
  list->ObjSeq = 512;
  ASSERT_EQ(Sto_SaveObjectList(&in_, list.get()), 0u);
  uint32_t idx = 0;
  // The full-list refusal comes before any object file is written, so 513.obj never appears.
  EXPECT_EQ(create("o", "513th", &idx), 0x31u);
  EXPECT_FALSE(std::filesystem::exists(dir() + "513.obj"));

  *list = STO_SEOBJ_LIST{};
  // An empty list whose sequence stands at its last index; the create must be refused and nothing
  // added.
  list->ObjSeq = 0xFFFFFFFE;
  ASSERT_EQ(Sto_SaveObjectList(&in_, list.get()), 0u);
  EXPECT_EQ(create("o", "late", &idx), 0x160u);
  EXPECT_EQ(load().ObjNum, 0u);
}

// ---- The list file is whole or refused -----------------------------------------

TEST_F(Store, ListOfAnyOtherSizeIsRefusedNotZeroFilled) {
  uint32_t idx = 0;
  ASSERT_EQ(create("first", "a", &idx), 0u);
  // Sizes are empty, arbitrary, one byte short and one byte long, none of them 40968.
  for (size_t size : {size_t{0}, size_t{100}, size_t{40967}, size_t{40969}}) {
    // Clears the cache so each load reads the damaged file, not a cached copy.
    swhsm::testing::clear_store_cache();
    std::string file(size, '\0');
    zt::write_file(dir() + "objlist.cfg", file);
    STO_SEOBJ_LIST l;
    EXPECT_EQ(Sto_LoadObjectList(&in_, &l), STO_ERR_FAILED) << size;
    EXPECT_EQ(create("second", "b", &idx), 6u) << size;
    // A zero-filled list would restart ObjSeq at 0 and hand out index 1 again, writing over 1.obj.
    EXPECT_EQ(zt::read_file(dir() + "1.obj"), "first") << size;  // never overwritten by a restarted sequence
  }
}

// Switches half_then_fail between a plain write and a failing one.
bool g_fail_writes = false;
ssize_t half_then_fail(int fd, const void* buf, size_t n) {
  if (!g_fail_writes) return ::write(fd, buf, n);
  ::write(fd, buf, n / 2);
  errno = ENOSPC;
  return -1;
}

TEST_F(Store, FailedWritesLeaveFilesWhole) {
  uint32_t idx = 0;
  ASSERT_EQ(create("first", "a", &idx), 0u);
  const std::string before = zt::read_file(dir() + "objlist.cfg");
  // The store's file layer writes through this function while it is installed. It is removed again
  // before the checks, which read files directly.
  oxlu::testing::set_write_function(half_then_fail);
  g_fail_writes = true;
  EXPECT_EQ(create(std::string(5000, 'z'), "b", &idx), 6u);
  uint8_t upd[] = {'u'};
  STO_SEOBJ e = entry("a");
  EXPECT_EQ(Sto_UpdateObject(&in_, 1, upd, 1, &e), STO_ERR_FAILED);
  g_fail_writes = false;
  oxlu::testing::set_write_function(nullptr);
  // After the failures the list file is byte-identical, 1.obj is unchanged and no 2.obj exists.
  EXPECT_EQ(zt::read_file(dir() + "objlist.cfg"), before);
  EXPECT_EQ(zt::read_file(dir() + "1.obj"), "first");
  EXPECT_FALSE(std::filesystem::exists(dir() + "2.obj"));
  ASSERT_EQ(create("second", "b", &idx), 0u);
  // Index 2 is still free, so the failed create did not advance the sequence on disk.
  EXPECT_EQ(idx, 2u);
}

// ---- Crashes between writes ------------------------------------------------------

const char* g_crash_at = nullptr;
void crash_hook(const char* step) {
  // _exit ends the child at the named step with status 42, without running destructors or flushing
  // buffers, as a kill would. g_crash_at must be set before the hook is installed.
  if (std::strcmp(step, g_crash_at) == 0) _exit(42);
}

TEST_F(Store, CrashBetweenObjectAndListLeavesAReadableStore) {
  uint32_t idx = 0;
  // The child inherits the parent's state after this create, then dies after writing 2.obj but
  // before saving the list.
  ASSERT_EQ(create("kept", "a", &idx), 0u);
  g_crash_at = "object written";
  EXPECT_EQ(in_child([&] {
              swhsm::testing::set_step_hook(crash_hook);
              uint32_t i = 0;
              create("lost", "b", &i);
              return 0;
            }),
            42);
  STO_SEOBJ_LIST l = load();
  EXPECT_EQ(l.ObjNum, 1u);
  // ObjSeq is back at 1, so loading settled the interrupted create rather than keeping its index.
  EXPECT_EQ(l.ObjSeq, 1u);
  // The create was undone as its record says: its file is gone, its index free.
  EXPECT_FALSE(std::filesystem::exists(dir() + "2.obj"));
  EXPECT_FALSE(std::filesystem::exists(dir() + "update.pending"));
  ASSERT_EQ(create("next", "c", &idx), 0u);
  // The index the crashed create had taken is handed out again, because it never reached the list.
  EXPECT_EQ(idx, 2u);
  EXPECT_EQ(zt::read_file(dir() + "2.obj"), "next");
  EXPECT_EQ(zt::read_file(dir() + "1.obj"), "kept");
}

TEST_F(Store, CrashDuringDeleteLeavesNoDanglingEntry) {
  uint32_t idx = 0;
  ASSERT_EQ(create("doomed", "a", &idx), 0u);
  // The child dies right after the list without the entry is saved, before the object file is
  // handled.
  g_crash_at = "object list saved";
  EXPECT_EQ(in_child([&] {
              swhsm::testing::set_step_hook(crash_hook);
              (void)Sto_DeleteObject(&in_, 1);  // not what this test checks
              return 0;
            }),
            42);
  EXPECT_EQ(load().ObjNum, 0u);
  ASSERT_EQ(create("next", "b", &idx), 0u);
  // ObjSeq had reached 1, so the next create gets 2 even though the delete was cut short.
  EXPECT_EQ(idx, 2u);
}

// ---- Several processes ------------------------------------------------------------

TEST_F(Store, TwoProcessesCreatingAtOnceLoseNothing) {
  // 150 creates per process, 300 in all.
  constexpr int kEach = 150;
  // Every parent create must notice the child's changes instead of writing over them from this
  // stale copy.
  load();  // this process's cache now holds the empty list
  int go[2];
  // The pipe is a start signal, so both loops run at once.
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    char c;
    (void)!read(go[0], &c, 1);
    uint32_t i = 0;
    for (int k = 0; k < kEach; ++k) {
      const std::string id = "child-" + std::to_string(k);
      // The child exits 1 on its first failure, which the parent's exit-status check below
      // catches.
      if (create(id, id.c_str(), &i) != 0) _exit(1);
    }
    _exit(0);
  }
  (void)!write(go[1], "x", 1);
  uint32_t i = 0;
  for (int k = 0; k < kEach; ++k) {
    const std::string id = "parent-" + std::to_string(k);
    ASSERT_EQ(create(id, id.c_str(), &i), 0u);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  const STO_SEOBJ_LIST l = load();
  EXPECT_EQ(l.ObjNum, 2u * kEach);
  // 300 entries and ObjSeq 300 mean no create was lost and no index skipped.
  EXPECT_EQ(l.ObjSeq, 2u * kEach);
  // Indexes run from 1 to 300, hence the vector holds 301 flags.
  std::vector<bool> seen(2 * kEach + 1);
  for (const STO_SEOBJ& e : l.seobj_array) {
    if (e.ObjIndex == 0) continue;
    ASSERT_LE(e.ObjIndex, 2u * kEach);
    EXPECT_FALSE(seen[e.ObjIndex]) << e.ObjIndex;
    seen[e.ObjIndex] = true;
    // Each listed object's file holds that object's own bytes.
    EXPECT_EQ(zt::read_file(dir() + std::to_string(e.ObjIndex) + ".obj"), reinterpret_cast<const char*>(e.ObjId));
  }
}

// A read shares the token's store lock with other readers: another process
// reading (holding the lock shared) does not hold it up.
TEST_F(Store, ReadersShareTheStoreLock) {
  uint32_t idx = 0;
  ASSERT_EQ(create("shared", "a", &idx), 0u);
  // The holder keeps the lock from another process until it is destroyed at the end of the test.
  const StoreLockHolder reader(dir() + "objlist.lock", LOCK_SH);
  ASSERT_TRUE(reader.ok());
  uint8_t buf[16];
  uint32_t len = sizeof buf;
  EXPECT_EQ(Sto_GetObject(&in_, idx, buf, &len), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "shared");
}

// Threads reading one object while another rewrites it: each read is one
// whole version, never a mix or a size of one with the bytes of the other.
TEST_F(Store, ConcurrentReadersOfAnUpdatedObjectSeeWholeVersions) {
  // The lengths differ, so a read with one version's length and the other's bytes is caught; the
  // 400-byte buffer fits either.
  const std::string a(100, 'a'), b(300, 'b');
  uint32_t idx = 0;
  ASSERT_EQ(create(a, "obj", &idx), 0u);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      std::vector<uint8_t> buf(400);
      while (!done.load()) {
        uint32_t len = static_cast<uint32_t>(buf.size());
        // A failed read counts as bad too, since every read should find one whole version.
        if (Sto_GetObject(&in_, idx, buf.data(), &len) != 0) {
          ++bad;
          continue;
        }
        const std::string got(buf.begin(), buf.begin() + len);
        if (got != a && got != b) ++bad;
      }
    });
  }
  for (int k = 0; k < 40; ++k) {
    // Forty updates alternate b and a, ending on a.
    const std::string& next = k % 2 == 0 ? b : a;
    STO_SEOBJ e = entry("obj", "lab", 1, 0, static_cast<uint32_t>(next.size()));
    ASSERT_EQ(Sto_UpdateObject(&in_, idx, reinterpret_cast<uint8_t*>(const_cast<char*>(next.data())),
                               static_cast<uint32_t>(next.size()), &e),
              0u);
  }
  // The readers stop only after the last update; joining them makes bad final before it is
  // checked.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Store, CachedListIsReloadedAfterAnotherProcessChangedIt) {
  uint32_t idx = 0;
  ASSERT_EQ(create("mine", "a", &idx), 0u);
  // This process now has the one-entry list cached.
  EXPECT_EQ(load().ObjNum, 1u);  // cached
  EXPECT_EQ(in_child([&] {
              uint32_t i = 0;
              // The child works on a copy of the parent's cache, takes index 2 and exits 0 only if
              // it got it.
              return static_cast<int>(create("theirs", "b", &i) == 0 && i == 2 ? 0 : 1);
            }),
            0);
  // The parent's cached copy is stale, yet the load sees the child's entry.
  EXPECT_EQ(load().ObjNum, 2u);
  ASSERT_EQ(create("mine again", "c", &idx), 0u);
  // Index 3 shows the parent's sequence also came from the file, not the cache.
  EXPECT_EQ(idx, 3u);
  EXPECT_EQ(zt::read_file(dir() + "2.obj"), "theirs");
}

TEST_F(Store, ThreadsOnTwoTokensLoseNothing) {
  constexpr int kEach = 20;
  // Two extra tokens are made so two threads contend on each one.
  make_store(input("HSM0000000000042", "TknA"));
  make_store(input("HSM0000000000042", "TknB"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use TknA and odd threads use TknB, 20 creates each, giving 40 per token.
      PERSISTENCY_INPUT in = input("HSM0000000000042", t % 2 == 0 ? "TknA" : "TknB");
      for (int k = 0; k < kEach; ++k) {
        char id[16];
        std::snprintf(id, sizeof id, "t%d-%d", t, k);
        STO_SEOBJ e = entry(id);
        uint32_t idx = 0;
        if (Sto_CreateObject(&in, &idx, reinterpret_cast<uint8_t*>(id), static_cast<uint32_t>(std::strlen(id)),
                             &e) != 0) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const char* tkn : {"TknA", "TknB"}) {
    PERSISTENCY_INPUT in = input("HSM0000000000042", tkn);
    STO_SEOBJ_LIST l{};
    ASSERT_EQ(Sto_LoadObjectList(&in, &l), 0u);
    EXPECT_EQ(l.ObjNum, 2u * kEach) << tkn;
    std::set<uint32_t> seen;
    for (const STO_SEOBJ& e : l.seobj_array) {
      if (e.ObjIndex != 0) {
        // Within each token no index may appear twice.
        EXPECT_TRUE(seen.insert(e.ObjIndex).second);
      }
    }
  }
}

// ---- Cache, token storage, list and directory removal ------------------------------

TEST_F(Store, ElevenTokensShareTenCacheSlots) {
  // Each of eleven new tokens is made and its list loaded in turn.
  for (int t = 0; t < 11; ++t) {
    char id[16];
    std::snprintf(id, sizeof id, "T%d", t);
    PERSISTENCY_INPUT in = input("HSM0000000000042", id);
    make_store(in);
    STO_SEOBJ_LIST l;
    ASSERT_EQ(Sto_LoadObjectList(&in, &l), 0u);
  }
  // Every list is still correct (the cache is checked against the files).
  for (int t = 0; t < 11; ++t) {
    char id[16];
    std::snprintf(id, sizeof id, "T%d", t);
    PERSISTENCY_INPUT in = input("HSM0000000000042", id);
    STO_SEOBJ_LIST l;
    // Each one is reloaded after all the others and must still read as empty.
    ASSERT_EQ(Sto_LoadObjectList(&in, &l), 0u);
    EXPECT_EQ(l.ObjNum, 0u);
  }
}

TEST_F(Store, RootFromConfiguration) {
  std::filesystem::create_directory("objects");
  // The configuration names two roots; the store must end up on the second.
  zt::write_file("sto_filepath.cfg", "tknobj_config_path=./nowhere/\ntknobj_config_path=./objects/\n");
  STO_TKN_OBJECT_CONFIG_PATH cfg{};
  ASSERT_EQ(Sto_Initialize(&cfg), 0u);
  // root() reports the configured directory, and token storage is then made beneath it.
  EXPECT_STREQ(sto::root(), "./objects/");
  make_store(in_);
  load();
  EXPECT_TRUE(std::filesystem::exists("./objects/Store/HSM0000000000042/Tkn01/objlist.cfg"));
  // A 128-character path is refused with STO_ERR_TOO_SMALL.
  zt::write_file("sto_filepath.cfg", "tknobj_config_path=" + std::string(128, 'p') + "\n");
  EXPECT_EQ(Sto_Initialize(&cfg), STO_ERR_TOO_SMALL);
  std::remove("sto_filepath.cfg");
  ASSERT_EQ(Sto_Initialize(&cfg), 0u);
  // With no configuration file the root falls back to "./".
  EXPECT_STREQ(sto::root(), "./");
}

}  // namespace
