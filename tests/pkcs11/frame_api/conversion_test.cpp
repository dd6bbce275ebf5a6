// The boundary's one conversion, for every entry point and every failure a
// back end can give: the software HSM's own codes (0x500 to 0x602), the
// secure element's (status words, the middleware's and the secure
// channel's codes, the access library's -190 to -1, as 32 bits and as a
// sign-extended int), the core's codes that share a standard value (0x50,
// 0x160, 0x200), and a sweep of every other value. A failure is never
// answered CKR_OK, and always with a code its function may return
// (standard_returns.h, written from the standard, not from the module).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/function_codes.h"
#include "frame/result_codes.h"
#include "pkcs11/frame/standard_returns.h"
#include "zeb/vrk_types.h"

namespace zt {
namespace {

// The back ends' tables, by name.
std::vector<CK_RV> named_codes() {
  std::vector<CK_RV> out = {
      // Software HSM (swhsm/swd.h, sto.h, swc.h): its device's codes, those
      // of its object store, its crypto provider's and the object MAC's.
      0x002, 0x005, 0x006, 0x007, 0x050, 0x0A1, 0x0A2, 0x0A4, 0x0B3, 0x0E0, 0x100, 0x101, 0x110, 0x150, 0x500,
      0x501, 0x520, 0x521, 0x530, 0x531, 0x580, 0x031, 0x082, 0x160, 0x600, 0x601, 0x602, 0x0B1,
      0x560,
      // Secure element: the secure channel's (0x2030 to 0x2034, 0x2200), a
      // reply too long (0x2040), the middleware's device codes (0x3001 to
      // 0x300A, below), the replies' status words.
      0x2030, 0x2031, 0x2032, 0x2033, 0x2034, 0x2200, 0x2040, 0x6700, 0x6982, 0x6985, 0x6A80, 0x6A82, 0x6D00, 0x6E00, 0x6F00, 0x66DD,
      0x6600, 0x66FF,
      // The core's own codes, some sharing a standard value.
      VRK_ERR_NO_MECHANISM_INFO, VRK_ERR_CONFIG_OPEN, VRK_ERR_NO_MATCH, VRK_ERR_OPERATION_ACTIVE, VRK_ERR_KEY_ALGO,
      VRK_ERR_OBJECT_ABSENT, VRK_ERR_SESS_OBJECTS_FULL, VRK_ERR_MUTEX_BAD, VRK_ERR_FIRST_TOKEN,
      VRK_ERR_CHANGE_UNFINISHED, VRK_ERR_FILES_LEFT, 80, 352, 512,
  };
  for (uint32_t c = 0x3001; c <= 0x300A; ++c) out.push_back(c);
  // The access library's, as the middleware hands them on (32 bits) and as
  // an int the module widens.
  for (int c = -190; c <= -1; ++c) {
    out.push_back(static_cast<uint32_t>(c));
    out.push_back(static_cast<CK_RV>(static_cast<long>(c)));
  }
  return out;
}

// Every value up to 0x3FFF (all the standard's, the software HSM's, the
// middleware's and the secure channel's), every status word 0x6000 to
// 0x6FFF and 0x9000 to 0x90FF, the top of the 32-bit range, and a stride
// through the rest of it and of 64 bits.
std::vector<CK_RV> swept_codes() {
  std::vector<CK_RV> out;
  for (CK_RV c = 1; c < 0x4000; ++c) out.push_back(c);
  for (CK_RV c = 0x6000; c < 0x7000; ++c) out.push_back(c);
  for (CK_RV c = 0x9000; c < 0x9100; ++c) out.push_back(c);
  for (CK_RV c = 0xFFFFFE00; c <= 0xFFFFFFFF; ++c) out.push_back(c);
  for (uint64_t c = 0x4000; c < 0x100000000; c += 0x100003) out.push_back(c);
  for (uint64_t i = 1; i < 16; ++i) out.push_back(i * 0x0FFFF0000FFFF0001);
  out.push_back(CKR_VENDOR_DEFINED);
  out.push_back(CKR_VENDOR_DEFINED | 0x580);
  out.push_back(~CK_RV{0});
  return out;
}

TEST(Conversion, NoFailureOfABackEndIsAnsweredCkrOkOrWithACodeItsFunctionLacks) {
  std::vector<CK_RV> codes = named_codes();
  const std::vector<CK_RV> swept = swept_codes();
  codes.insert(codes.end(), swept.begin(), swept.end());
  const StandardReturns& standard = StandardReturns::get();
  const std::vector<std::string> functions = StandardReturns::functions();
  ASSERT_FALSE(functions.empty());
  size_t wrong = 0;
  for (const std::string& f : functions) {
    ASSERT_NE(zebp11::codes_of(f), nullptr) << f << " has no row in the module's table";
    for (const CK_RV code : codes) {
      if (code == CKR_OK) continue;
      const CK_RV converted = zebp11::ck_rv(code);
      const CK_RV answered = zebp11::answer(f.c_str(), code);
      const bool ok = converted != CKR_OK && answered != CKR_OK && standard.allows(f, answered);
      if (!ok && ++wrong <= 20) {
        ADD_FAILURE() << f << ": 0x" << std::hex << code << " is converted to 0x" << converted << " and answered 0x"
                      << answered;
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  // A name that is no entry point (a worker's) takes the conversion alone.
  for (const CK_RV code : codes) {
    if (code != CKR_OK && zebp11::answer("P11_Worker", code) == CKR_OK) {
      ADD_FAILURE() << "a worker's 0x" << std::hex << code << " is answered CKR_OK";
    }
  }
}

}  // namespace
}  // namespace zt
