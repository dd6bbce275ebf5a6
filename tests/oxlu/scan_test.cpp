/*
 * Tests the key=value line scanners, numeric parsers, line splitter, bounded copy and a few
 * helpers, each by what lands in a caller's fixed-size buffer. A key matches only at the start of
 * a line. A value fills the field, zero-padded when shorter or cut without a terminator when
 * longer. A missing key or a null argument returns 1 and leaves the destination as it was. Numbers
 * are expected to follow atoi and then be cut to the target's width.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "oxlu/copy.h"
#include "oxlu/scan.h"
#include "oxlu/utils.h"

namespace {

// Keeps all n bytes, zeros included, so a comparison sees the padding instead of stopping at the
// first zero.
std::string field(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(ScanChar, ValueIsCutAtLineFeedAndZeroPadded) {
  uint8_t sn[16];
  // A filler of 0xEE shows that all 13 bytes after "ABC" are written as zeros, not just one
  // terminator.
  std::memset(sn, 0xEE, sizeof sn);
  ASSERT_EQ(scan_char("HSMSn=ABC\n", "HSMSn=", sn, sizeof sn), 0);
  EXPECT_EQ(field(sn, 16), std::string("ABC") + std::string(13, '\0'));
}

TEST(ScanChar, LongValueFillsFieldWithoutTerminator) {
  uint8_t sn[16];
  // A 26-character value into 16 bytes: the first 16 are kept, with no room for a terminator, and
  // the call still returns 0.
  ASSERT_EQ(scan_char("HSMSn=0123456789abcdefGHIJ", "HSMSn=", sn, sizeof sn), 0);
  EXPECT_EQ(field(sn, 16), "0123456789abcdef");
}

TEST(ScanChar, CarriageReturnAndBlanksStay) {
  uint8_t v[8];
  ASSERT_EQ(scan_char("L= a b\r\n", "L=", v, sizeof v), 0);
  // Only the line feed ends the value; the leading blank and the CR stay, so " a b\r" is 5 bytes
  // followed by 3 zeros.
  EXPECT_EQ(field(v, 8), std::string(" a b\r") + std::string(3, '\0'));
}

// Names, serial numbers and paths: an editor's blanks after them are not
// part of them; blanks inside are.
TEST(ScanWord, TrailingBlanksAreNotPartOfTheValue) {
  const struct {
    const char* line;
    std::string want;
  } cases[] = {
      {"ID=Tkn03 \t ", std::string("Tkn03\0\0\0", 8)},
      {"ID= a b ", std::string(" a b\0\0\0\0", 8)},
      {"ID=", std::string(8, '\0')},
      {"ID=0123456789", "01234567"},
  };
  for (const auto& c : cases) {
    uint8_t v[8];
    ASSERT_EQ(oxlu::scan_word(c.line, "ID=", v, sizeof v), 0) << c.line;
    EXPECT_EQ(field(v, 8), c.want) << c.line;
  }
  // With the key absent, the call returns 1 and v[0] keeps its 1.
  uint8_t v[8] = {1};
  EXPECT_EQ(oxlu::scan_word("XD=1", "ID=", v, sizeof v), 1);
  EXPECT_EQ(v[0], 1);
}

TEST(ScanChar, KeyMatchesOnlyAtLineStart) {
  // A label that carries another key must not set that key.
  uint8_t mk[32];
  // The 0x5A filler shows that none of the three refusals writes a byte.
  std::memset(mk, 0x5A, sizeof mk);
  EXPECT_EQ(sw_scan_char("Label=MK=evil", "MK=", mk, sizeof mk), 1);
  EXPECT_EQ(scan_char("Label=MK=evil", "MK=", mk, sizeof mk), 1);
  EXPECT_EQ(scan_char(" MK=evil", "MK=", mk, sizeof mk), 1);
  for (uint8_t b : mk) EXPECT_EQ(b, 0x5A);
  // And a key never matches inside a longer key that ends with it.
  uint32_t n = 7;
  // "LabelLen=" sits at offset 3 here, not at the line's start, so there is no match and n stays
  // 7.
  EXPECT_EQ(scan_uint32("u32LabelLen=9", "LabelLen=", &n), 1);
  EXPECT_EQ(n, 7u);
}

TEST(ScanChar, NullArgumentsReturnOne) {
  uint8_t v[4] = {1, 2, 3, 4};
  EXPECT_EQ(scan_char(nullptr, "A=", v, 4), 1);
  EXPECT_EQ(scan_char("A=1", nullptr, v, 4), 1);
  EXPECT_EQ(scan_char("A=1", "A=", nullptr, 4), 1);
  // An empty key is refused like a null one.
  EXPECT_EQ(sw_scan_char("A=1", "", v, 4), 1);
  EXPECT_EQ(v[0], 1);
}

struct NumCase {
  const char* line;
  uint8_t u8;
  uint32_t u32;
  int i;
};

TEST(ScanNumbers, AtoiSemanticsTruncatedToWidth) {
  // Traced values: 300 is 44 in a byte (300 - 256), -1 becomes 255 and 0xFFFFFFFF, and 4294967297
  // (2^32 + 1) becomes 1 in every width.
  const NumCase cases[] = {
      {"N=300", 44, 300, 300},
      {"N=abc", 0, 0, 0},
      {"N=", 0, 0, 0},
      {"N=  42xyz", 42, 42, 42},
      {"N=+7", 7, 7, 7},
      {"N=-1", 255, 0xFFFFFFFFu, -1},
      {"N=4294967297", 1, 1, 1},
      {"N=99999999999999999999999", 0xFF, 0xFFFFFFFFu, -1},
  };
  for (const auto& c : cases) {
    uint8_t a = 9;
    uint32_t b = 9;
    int d = 9;
    ASSERT_EQ(scan_uint8(c.line, "N=", &a), 0) << c.line;
    ASSERT_EQ(sw_scan_uint8(c.line, "N=", &a), 0);
    ASSERT_EQ(scan_uint32(c.line, "N=", &b), 0);
    ASSERT_EQ(sw_scan_int(c.line, "N=", &d), 0);
    EXPECT_EQ(a, c.u8) << c.line;
    EXPECT_EQ(b, c.u32) << c.line;
    EXPECT_EQ(d, c.i) << c.line;
  }
  uint8_t a = 9;
  EXPECT_EQ(scan_uint8("M=5", "N=", &a), 1);
  EXPECT_EQ(a, 9);
  EXPECT_EQ(sw_scan_uint32("N=5", "N=", nullptr), 1);
}

TEST(ForEachLine, SplitsAndSkipsRemainderOfLongLines) {
  std::string text = "A=1\n\nB=" + std::string(30, 'x') + "MK=bad\nC=3";
  std::vector<std::string> seen;
  // A 16-byte buffer holds 15 characters: "B=" and 13 x's. The rest of that line, "MK=bad"
  // included, is dropped rather than handed on as a line of its own.
  char line[16];
  oxlu::for_each_line(text.data(), text.size(), line, sizeof line,
                      [&](const char* l) { seen.emplace_back(l); });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "A=1");
  EXPECT_EQ(seen[1], "");
  EXPECT_EQ(seen[2], "B=" + std::string(13, 'x'));
  EXPECT_EQ(seen[3], "C=3");
}

// Lines saved by an editor of another system end in CR LF: the CR ends no
// value. One inside a line stays.
TEST(ForEachLine, DropsTheCarriageReturnBeforeEachLineFeed) {
  // "B=2\r\r\n" loses only the CR next to its LF, and the unterminated "D=4\r" still loses its
  // trailing CR.
  const std::string text = "A=1\r\nB=2\r\r\nC=\r3\r\n\r\nD=4\r";
  std::vector<std::string> seen;
  char line[16];
  oxlu::for_each_line(text.data(), text.size(), line, sizeof line, [&](const char* l) { seen.emplace_back(l); });
  EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "B=2\r", "C=\r3", "", "D=4"}));
}

TEST(BoundedCopy, RefusesOverflowAndKeepsDestination) {
  uint8_t dst[4] = {9, 9, 9, 9};
  const uint8_t src[5] = {1, 2, 3, 4, 5};
  testing::internal::CaptureStderr();
  // Five bytes into four: -1, a red message on stderr, and dst left at 9s.
  EXPECT_EQ(OXLU_BOUNDED_COPY(dst, sizeof dst, src, 5), -1);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("\033[1;31m[scan_test, "), std::string::npos) << out;
  EXPECT_NE(out.find("tarvin: abort memcpy due to buffer overflow!\033[m\n"), std::string::npos);
  EXPECT_EQ(field(dst, 4), std::string(4, '\x09'));
  EXPECT_EQ(OXLU_BOUNDED_COPY(dst, sizeof dst, src, 4), 0);
  EXPECT_EQ(field(dst, 4), field(src, 4));
  // A null source of length zero is accepted.
  EXPECT_EQ(OXLU_BOUNDED_COPY(dst, sizeof dst, nullptr, 0), 0);
}

TEST(Utils, IdLabelChecker) {
  const uint8_t id[16] = {0, 'a', 'b'};
  const uint8_t ok[16] = {'T', 'k', 'n'};
  // 0x20 for an ID that starts with a zero byte, a null pointer or a zero length.
  EXPECT_EQ(id_label_checker(id, 16), 0x20);
  EXPECT_EQ(id_label_checker(nullptr, 16), 0x20);
  EXPECT_EQ(id_label_checker(ok, 0), 0x20);
  EXPECT_EQ(id_label_checker(ok, 16), 0);
}

TEST(Utils, Dumps) {
  const uint8_t d[5] = {0x00, 0xAB, 0x10, 0xFF, 0x01};
  testing::internal::CaptureStderr();
  dumpdata_withmsg("m", d, 5, 2);
  // Two bytes per row, each as two uppercase hex digits and a blank; a partial last row still ends
  // with a newline.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[m], length = 5\n00 AB \n10 FF \n01 \n");
  testing::internal::CaptureStderr();
  dumpdata(d, 4, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "00 AB \n10 FF \n");
}

TEST(Utils, StopwatchMeasuresConsecutiveIntervals) {
  // The index ties a start to its end; index 10 is expected to read 0.0.
  EXPECT_EQ(vrk_measureTimeStart(3), 0.0);
  const double a = vrk_measureTimeEnd(nullptr, 3);
  const double b = vrk_measureTime(nullptr, 3, 0);
  EXPECT_GE(a, 0.0);
  EXPECT_GE(b, 0.0);
  EXPECT_LT(a, 60.0);
  EXPECT_EQ(vrk_measureTimeEnd(nullptr, 10), 0.0);
  const int us = vrk_getMiliSecond();
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 1000000);
}

}  // namespace
