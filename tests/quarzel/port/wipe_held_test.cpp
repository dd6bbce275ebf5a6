// The wipe of a large table where it holds something (a child's copy of its
// parent's sessions): every byte of the range is zero afterwards, wherever
// the range starts and ends against the pages and whichever pages held
// what, and nothing outside it changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quarzel/port.h"

namespace {

constexpr size_t kPage = 4096;

struct Case {
  const char* name;
  size_t start;                // offset of the range in the aligned buffer
  size_t len;                  // its length
  std::vector<size_t> filled;  // offsets (from the buffer) holding a byte
};

TEST(SecureWipeHeld, EveryByteOfTheRangeEndsZeroAndNothingBeyondIt) {
  const Case cases[] = {
      {"nothing held", 0, 3 * kPage, {}},
      {"one byte in the middle page", 0, 3 * kPage, {kPage + 17}},
      {"first and last bytes", 0, 3 * kPage, {0, 3 * kPage - 1}},
      {"a byte at each page's end", 0, 3 * kPage, {kPage - 1, 2 * kPage - 1, 3 * kPage - 1}},
      {"range off the page boundaries", 100, 2 * kPage + 50, {100, kPage + 99, kPage + 100, 2 * kPage + 149}},
      {"range within one page", 200, 300, {200, 499}},
  };
  for (const Case& c : cases) {
    alignas(kPage) static uint8_t buf[4 * kPage];
    std::fill(std::begin(buf), std::end(buf), 0);
    for (const size_t at : c.filled) buf[at] = 0xA7;
    // Bytes just outside the range are the caller's.
    if (c.start > 0) buf[c.start - 1] = 0x11;
    buf[c.start + c.len] = 0x22;
    quarzel::secure_wipe_held(buf + c.start, c.len);
    for (size_t i = c.start; i < c.start + c.len; ++i) {
      ASSERT_EQ(buf[i], 0) << c.name << ": byte " << i;
    }
    if (c.start > 0) {
      EXPECT_EQ(buf[c.start - 1], 0x11) << c.name;
    }
    EXPECT_EQ(buf[c.start + c.len], 0x22) << c.name;
  }
  quarzel::secure_wipe_held(nullptr, 10);  // nothing to do
}

}  // namespace
