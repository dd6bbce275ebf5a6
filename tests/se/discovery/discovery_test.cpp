// HSM discovery over stand-in HID devices and a stand-in test bed: devices
// that do not open or do not answer are skipped (the others stay listed),
// a close that keeps failing does not hold the walk, the list is freed, and
// the test bed comes last with type 8; a test bed that is not listed
// (silent, another user's) is named.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "se/channel.h"
#include "se/commands.h"
#include "se/discovery.h"
#include "oxlu/notice.h"
#include "se/middleware.h"
#include "trix/transport.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FakeDevice {
  bool opens = true;
  bool answers = true;
  bool close_fails = false;
  uint8_t type = ZEB_DEVICE_HSM_TYPE_QUILLSTAR;
  uint8_t tag = 0;  // serial and label bytes
};

struct World {
  std::vector<FakeDevice> hid;
  bool testbed = false;
  bool testbed_answers = true;
  bool testbed_quiet = false;  // its probe meets no reply at all
  trix::ConsoleRefusal testbed_refusal = trix::ConsoleRefusal::none;
  uint32_t testbed_owner = 0;
  int lists_made = 0;
  int lists_freed = 0;
  int closes = 0;
  int console_opens = 0;
  int console_closes = 0;
  std::vector<se_device_t> left_open;  // records a failing close kept
  trix::ConsoleLimits probe_limits{0, 0};
};
World* g_world = nullptr;

Bytes info_reply(uint8_t type, uint8_t tag) {
  ZEB_DEVICE_HSM_INFO info{};
  info.HsmType = type;
  std::memset(info.HsmSn, tag, sizeof info.HsmSn);
  std::memset(info.HsmLabel, tag + 1, sizeof info.HsmLabel);
  Bytes data(sizeof info);
  std::memcpy(data.data(), &info, sizeof info);
  return trix::make_reply(data, 0x9000);
}

Bytes info_request() {
  return trix::make_command(0x86, se::cmd::dev::GetHsmInfo.ins, 0, 0, 0, 0, {0, 0, 0, 0});
}

trix::ScriptedTransport* script_device(se_device_t* dev, bool answers, uint8_t type, uint8_t tag) {
  trix::ScriptedTransport* s = trix::attach_scripted(dev);
  if (answers) {
    s->expect(info_request(), info_reply(type, tag));
  } else {
    s->expect(info_request(), trix::make_reply({0x30, 0, 0, 0}, 0x66DD));
  }
  return s;
}

io_info_list* list_new() {
  ++g_world->lists_made;
  return new io_info_list{};
}
int list_init(io_info_list* l) {
  io_info_node** tail = &l->root;
  for (size_t i = 0; i < g_world->hid.size(); ++i) {
    auto* n = new io_info_node{};
    std::snprintf(n->name, sizeof n->name, "%zu", i);
    *tail = n;
    tail = &n->next;
  }
  l->curr = l->root;
  return 0;
}
int list_is_end(io_info_list* l) { return l->curr == nullptr ? 1 : 0; }
void list_next(io_info_list* l) { l->curr = l->curr->next; }
void list_free(io_info_list* l) {
  ++g_world->lists_freed;
  tem44hid_list_free(l);
}
int hid_open(se_device_t* dev, const char* name) {
  const FakeDevice& d = g_world->hid.at(std::stoul(name));
  if (!d.opens) return SE_ERROR_HID_OPEN;
  script_device(dev, d.answers, d.type, d.tag);
  dev->fs = const_cast<FakeDevice*>(&d);
  return 0;
}
int hid_close(se_device_t* dev) {
  ++g_world->closes;
  const auto* d = static_cast<const FakeDevice*>(dev->fs);
  if (d != nullptr && d->close_fails) {
    // The record stays open; the test releases it.
    bool known = false;
    for (const se_device_t& r : g_world->left_open) known |= r.handle == dev->handle;
    if (!known) g_world->left_open.push_back(*dev);
    return SE_ERROR_HID_CLOSE;
  }
  return trix::detach(dev) == 0 ? 0 : SE_ERROR_HID_CLOSE;
}
int console_open(se_device_t* dev, const char* addr, int port, const trix::ConsoleLimits& limits,
                 trix::ConsoleOutcome* out) {
  EXPECT_STREQ(addr, "127.0.0.1");
  EXPECT_EQ(port, 5566);
  g_world->probe_limits = limits;
  *out = trix::ConsoleOutcome{};
  if (!g_world->testbed) {
    out->refusal = trix::ConsoleRefusal::absent;
    return SE_CONSOLE_ERROR_CONNECT_SERVER;
  }
  if (g_world->testbed_refusal != trix::ConsoleRefusal::none) {
    *out = trix::ConsoleOutcome{g_world->testbed_refusal, g_world->testbed_owner};
    return SE_CONSOLE_ERROR_CONNECT_SERVER;
  }
  ++g_world->console_opens;
  trix::ScriptedTransport* s = script_device(dev, g_world->testbed_answers, ZEB_DEVICE_HSM_TYPE_QUILLSTAR, 0x70);
  // What the console client gives when no reply comes within its limit.
  if (g_world->testbed_quiet) s->fail_next_receive(SE_CONSOLE_ERROR_READ_FAILED);
  return 0;
}
int console_close(se_device_t* dev) {
  ++g_world->console_closes;
  return trix::detach(dev);
}

constexpr SeDiscoveryOps kFake = {list_new, list_init, list_is_end, list_next, list_free,
                                  hid_open, hid_close, console_open, console_close};

class Discovery : public testing::Test {
 protected:
  void SetUp() override {
    g_world = &world;
    se_discovery_set_ops(&kFake);
    oxlu_forget_notices();  // each test hears its own
  }
  void TearDown() override {
    se_discovery_set_ops(nullptr);
    g_world = nullptr;
    for (se_device_t& d : world.left_open) (void)trix::detach(&d);
  }
  uint32_t list(uint32_t room) {
    testing::internal::CaptureStderr();
    const uint32_t rv = FWD_ListHSMs(types, &sns[0][0], &labels[0][0], room, &count);
    said = testing::internal::GetCapturedStderr();
    return rv;
  }
  std::string said;  // on standard error by the last listing
  World world;
  uint8_t types[10] = {};
  uint8_t sns[10][16] = {};
  uint8_t labels[10][32] = {};
  uint32_t count = 99;
};

TEST_F(Discovery, NothingThere) {
  EXPECT_EQ(list(10), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(world.lists_freed, world.lists_made);
}

TEST_F(Discovery, DevicesThenTheTestBed) {
  world.hid = {FakeDevice{.type = 5, .tag = 0x11}, FakeDevice{.type = 7, .tag = 0x22}};
  world.testbed = true;
  EXPECT_EQ(list(10), 0u);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(types[0], 5);
  EXPECT_EQ(types[1], 7);
  EXPECT_EQ(types[2], ZEB_DEVICE_HSM_TYPE_TESTBED);  // whatever the test bed reports
  EXPECT_EQ(sns[1][0], 0x22);
  EXPECT_EQ(labels[1][31], 0x23);
  EXPECT_EQ(sns[2][15], 0x70);
  EXPECT_EQ(world.console_closes, world.console_opens);
  EXPECT_EQ(world.lists_freed, 1);
  EXPECT_EQ(trix::transport_of(&gl_device), nullptr) << "discovery left a device in the current record";
}

// One device that does not answer is skipped; the walk goes on and counts.
TEST_F(Discovery, ASilentDeviceDoesNotDropTheOthers) {
  world.hid = {FakeDevice{.tag = 1}, FakeDevice{.answers = false}, FakeDevice{.opens = false},
               FakeDevice{.tag = 4}};
  EXPECT_EQ(list(10), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(sns[0][0], 1);
  EXPECT_EQ(sns[1][0], 4);
  EXPECT_EQ(world.lists_freed, 1);
}

// A device whose close keeps failing is tried a bounded number of times.
TEST_F(Discovery, AFailingCloseDoesNotHoldTheWalk) {
  world.hid = {FakeDevice{.close_fails = true, .tag = 1}, FakeDevice{.tag = 2}};
  EXPECT_EQ(list(10), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(world.closes, SE_DISCOVERY_CLOSE_TRIES + 1);
}

TEST_F(Discovery, RoomLimits) {
  world.testbed = true;
  world.hid.assign(9, FakeDevice{.tag = 9});
  EXPECT_EQ(list(10), 0u);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(types[9], ZEB_DEVICE_HSM_TYPE_TESTBED);
  // Full before the probe: the probe reports the full list.
  world.hid.assign(10, FakeDevice{.tag = 9});
  count = 10;
  uint32_t n = 10;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Testbed_Hsm_ListHSMs(types, &sns[0][0], &labels[0][0], 10, &n), SE_ERR_HSM_LIST_FULL);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(list(10), 0u);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(types[9], 5);
}

TEST_F(Discovery, ASilentTestBedAddsNothing) {
  world.hid = {FakeDevice{.tag = 1}};
  world.testbed = true;
  world.testbed_answers = false;
  EXPECT_EQ(list(10), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(world.console_closes, 1);
}

// The record this process has open is put back after the walk.
TEST_F(Discovery, TheCurrentDeviceSurvives) {
  se_device_t mine{};
  ASSERT_NE(trix::attach_scripted(&mine), nullptr);
  gl_device = mine;
  world.hid = {FakeDevice{.tag = 1}};
  EXPECT_EQ(list(10), 0u);
  EXPECT_EQ(gl_device.handle, mine.handle);
  gl_device = se_device_t{};
  (void)trix::detach(&mine);
}

// A test bed that is there but not listed is named, once per start-up:
// silent (the connection not taken, or the probe not answered), another
// user's, or of a user that cannot be read. One that answers, or a port
// where nothing listens, is no news.
TEST_F(Discovery, ATestBedNotListedIsNamed) {
  using R = trix::ConsoleRefusal;
  struct Case {
    const char* name;
    bool there;
    R refusal;
    bool quiet;
    const char* said;  // the line, or "" for none
  } cases[] = {
      {"nothing listens", false, R::none, false, ""},
      {"answers", true, R::none, false, ""},
      {"connection not taken", true, R::silent, false, "the test bed on 127.0.0.1:5566 does not answer\n"},
      {"probe not answered", true, R::none, true, "the test bed on 127.0.0.1:5566 does not answer\n"},
      {"another user's", true, R::foreign, false,
       "the test bed on 127.0.0.1:5566 is not used: it belongs to another user (uid 65534)\n"},
      {"user unknown", true, R::unknown_owner, false,
       "the test bed on 127.0.0.1:5566 is not used: its user cannot be read from /proc/net/tcp\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxlu_forget_notices();
    world.testbed = c.there;
    world.testbed_refusal = c.refusal;
    world.testbed_owner = 65534;
    world.testbed_quiet = c.quiet;
    world.hid = {FakeDevice{.tag = 1}};
    EXPECT_EQ(list(10), 0u);
    const bool listed = c.there && c.refusal == R::none && !c.quiet;
    EXPECT_EQ(count, listed ? 2u : 1u);
    const std::string line = c.said;
    if (line.empty()) {
      EXPECT_EQ(said.find("test bed"), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find(line), std::string::npos) << said;
      // Once until the next start-up.
      EXPECT_EQ(list(10), 0u);
      EXPECT_EQ(said.find(line), std::string::npos) << said;
    }
    EXPECT_EQ(world.console_closes, world.console_opens);
  }
}

}  // namespace
