// The list cache takes a token's object list from memory only on a look that
// proves the file unchanged since it was read, and a change time proves
// that only once it has settled: the system stamps changes by a clock that
// moves in ticks, so a change made in the tick of the last one keeps its
// change time. A list read and cached in that tick, then written over in
// place by an operator (same inode, same size) in that tick too, looks as it
// did; so a list read within 0.1 s of the change time it showed proves
// nothing, and the next read reads the file again. Read later than that, the
// next read is served from memory.
//
// The file system and its clock are the test's (the store's seam for its
// looks at the list): every look shows one change time, the tick, and the
// store's clock reads the tick plus each case's delay. A kernel that gives a
// change made after a look a finer time of its own (Linux 6.13 and later, on
// most file systems) never shows this; one that does not, or a file system
// that does not, does.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace stt {
namespace {

// The tick every look at the list shows as its change time.
constexpr timespec kTick{1'700'000'000, 123'456'789};
timespec g_now = kTick;
int g_list_opens = 0;

void saw_the_tick(struct stat* st) { st->st_ctim = kTick; }
void clock_now(timespec* t) { *t = g_now; }
int counting_open(int dir, const char* name, int flags, unsigned mode) {
  if (std::strcmp(name, "objlist.cfg") == 0) ++g_list_opens;
  return ::openat(dir, name, flags, static_cast<mode_t>(mode));
}

timespec after_tick(long ms) {
  const long ns = kTick.tv_nsec + ms * 1'000'000L;
  return {kTick.tv_sec + ns / 1'000'000'000L, ns % 1'000'000'000L};
}

class ListSettling : public StoreWithTwo {
 protected:
  void SetUp() override {
    StoreWithTwo::SetUp();
    const swhsm::testing::ListLooks looks{saw_the_tick, clock_now};
    swhsm::testing::set_list_looks(&looks);
    swhsm::testing::StoreCalls calls{};
    calls.open_at = counting_open;
    swhsm::testing::set_store_calls(&calls);
  }
  void TearDown() override {
    swhsm::testing::set_list_looks(nullptr);
    swhsm::testing::set_store_calls(nullptr);
    StoreWithTwo::TearDown();
  }

  // The indices the list names as the store loads it ("1 2").
  std::string listed() {
    const STO_SEOBJ_LIST l = load();
    std::vector<uint32_t> indices;
    for (const STO_SEOBJ& e : l.seobj_array) {
      if (e.ObjIndex != 0) indices.push_back(e.ObjIndex);
    }
    std::sort(indices.begin(), indices.end());
    std::string out;
    for (const uint32_t i : indices) {
      if (!out.empty()) out += ' ';
      out += std::to_string(i);
    }
    return out;
  }

  // The list file written over in place with `bytes`, as `dd conv=notrunc`
  // does: the same inode and, a list being of one size, the same size.
  void write_over_list(const std::string& bytes) {
    const int fd = ::open((dir() + "objlist.cfg").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
};

// A list read in the tick of its last change, then written over in place in
// that tick: the next read reads the file, and answers the list written.
TEST_F(ListSettling, AListChangedInTheTickItWasReadInIsReadAgain) {
  const std::string earlier = zt::read_file(dir() + "objlist.cfg");  // objects 1 and 2
  uint32_t index = 0;
  ASSERT_EQ(create("third", "c", &index), STO_OK);
  g_now = after_tick(1);
  ASSERT_EQ(listed(), "1 2 3");
  write_over_list(earlier);
  g_list_opens = 0;
  EXPECT_EQ(listed(), "1 2") << "the list written over in the tick it was read in was taken from memory";
  EXPECT_EQ(g_list_opens, 1);
}

// Whether the read after a first one opens the file, by how long after the
// change time the first was made.
struct Case {
  long ms;
  bool read_again;
};

TEST_F(ListSettling, ALaterReadIsServedFromMemoryOnlyOnceTheChangeHasSettled) {
  const Case cases[] = {
      {1, true}, {50, true}, {100, true},  // within 0.1 s: the change may still fall in the tick
      {101, false}, {200, false}, {5000, false},
  };
  for (const Case& c : cases) {
    // A change of the list, so that what the cache holds of the one before
    // is no longer proof of anything.
    uint32_t index = 0;
    ASSERT_EQ(create("more", "m", &index), STO_OK);
    g_now = after_tick(c.ms);
    const std::string first = listed();
    g_list_opens = 0;
    EXPECT_EQ(listed(), first) << c.ms << " ms";
    EXPECT_EQ(g_list_opens, c.read_again ? 1 : 0) << "read " << c.ms << " ms after the change time";
  }
}

}  // namespace
}  // namespace stt
