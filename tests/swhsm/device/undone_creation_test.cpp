// A creation that fails before its list is saved is taken back at once, and
// takes back only what it wrote: its token file goes while its name still
// names the very file that was read and found to be the creation's. An
// operator's file renamed into its place after that look (while the change
// is announced on the stamp) stays, named, and so does its folder. Removal
// by name alone used to take the operator's file with it.
#include <time.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_faults.h"
#include "swhsm/device/kill_fixture.h"

namespace swt {
namespace {

namespace fs = std::filesystem;

constexpr char kOperators[] = "the operator's";
constexpr char kPlace[] = "./SwHsm/Tkn02/TknUser.cfg";

std::atomic<bool> g_armed{false};
std::atomic<bool> g_put{false};

int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The system's clock, but the first writer's wait after the creation's
// list was prepared first puts the operator's file in the token file's place.
const swhsm::testing::StampClock kClock{now_ns, [](int64_t until) {
                                          if (g_armed.exchange(false)) {
                                            zt::write_file("./operators", kOperators);
                                            fs::rename("./operators", kPlace);
                                            g_put = true;
                                          }
                                          for (int64_t t = now_ns(); t < until; t = now_ns()) {
                                            const timespec ts{0, static_cast<long>(until - t)};
                                            ::nanosleep(&ts, nullptr);
                                          }
                                        }};

void arm_at_the_prepared_list(const char* step) {
  if (std::strcmp(step, "token list prepared") == 0) g_armed = true;
}

using UndoneCreation = KillDevice;

TEST_F(UndoneCreation, LeavesAFilePutInPlaceOfItsTokenFile) {
  const std::string kept = create();
  testing::internal::CaptureStderr();
  uint32_t rc = 0;
  {
    const zt::FileFault fault(zt::Fault::rename_fails, "TknUser.list");
    swhsm::testing::set_stamp_clock(&kClock);
    swhsm::testing::set_step_hook(arm_at_the_prepared_list);
    uint8_t id[16] = {};
    rc = SWD_CreateTokenByPin(admin_session(), u8(kPin), std::strlen(kPin), id);
    swhsm::testing::set_step_hook(nullptr);
    swhsm::testing::set_stamp_clock(nullptr);
    EXPECT_TRUE(zt::FileFault::met());
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(rc, 0u);
  ASSERT_TRUE(g_put) << "the file was not put in place";
  EXPECT_EQ(zt::read_file(kPlace), kOperators);
  EXPECT_NE(said.find(std::string(kPlace) + " is left as it is: it was put in place of the file that was to go"),
            std::string::npos)
      << said;
  // The creation is taken back all the same: its record settled, the list
  // as it found it.
  EXPECT_FALSE(fs::exists("./SwHsm/TknUser.pending"));
  EXPECT_EQ(listed(), std::vector<std::string>{kept});
  restart();
  EXPECT_EQ(zt::read_file(kPlace), kOperators);
  EXPECT_EQ(listed(), std::vector<std::string>{kept});
}

}  // namespace
}  // namespace swt
