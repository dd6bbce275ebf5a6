// The simulator, in process, after a change that ends tokens (a reset, the
// deletion of a token): the sessions of a token gone keep nothing on the
// device (no key, no operation, no object write, no session of the software
// device), every command that names one is refused as an unknown session's,
// and its close is answered as done; the other tokens' sessions go on as
// they were.
#include <string>
#include <vector>

#include "fixture.h"
#include "swhsm/swd.h"
#include "zeb/swhsm_services.h"

namespace sst {
namespace {

namespace d = cmd::dev;
namespace k = cmd::cry;
namespace s = cmd::sto;

constexpr uint32_t kSessionHandle = 0xB3;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i);
  return b;
}

// The store's request header of a session on a token.
Bytes sto_input(uint32_t session, const Bytes& token) {
  Bytes b(4 + 16 + token.size());
  const Bytes h = u32(session);
  std::copy(h.begin(), h.end(), b.begin());
  std::copy(kSn, kSn + 16, b.begin() + 4);
  std::copy(token.begin(), token.end(), b.begin() + 20);
  return b;
}

Bytes entry(uint32_t data_len) {
  Bytes e(80, 0x11);
  const Bytes n = u32(data_len);
  std::copy(n.begin(), n.end(), e.begin() + 76);
  return e;
}

uint32_t device_sessions() {
  uint8_t n = 0;
  EXPECT_EQ(_swdev_getSessionCount(&n), 0u);
  return n;
}

// A logged-in session of a token in the middle of everything a session can
// have running on the device: an HMAC under the token's object-MAC key, a
// GCM encryption, and an object write whose closing part has not come.
struct Busy {
  Bytes token;
  uint32_t h = 0;
  Bytes mk;

  void start(Link& l) {
    Host host{l};
    h = host.user(token, kSoPin, kUserPin);
    mk = l.ok(k::GetMK, {u32(h)})[0];
    ASSERT_EQ(l.code(k::HmacInit, {u32(h), u8(cmd::SE_HASH_SHA2_256), {}}), 0u);
    ASSERT_EQ(l.code(k::HmacUpdate, {u32(h), pattern(40, 1)}), 0u);
    const Bytes key = l.ok(k::KeyEncrypt, {u32(h), pattern(32, 2)})[0];
    ASSERT_EQ(l.code(k::AesGcmInit, {u32(h), pattern(8, 3), pattern(12, 4), key}), 0u);
    ASSERT_EQ(l.ok(k::AesGcmEncryptUpdate, {u32(h), pattern(32, 5)})[0].size(), 32u);
    ASSERT_EQ(l.code(s::CreateTokenStorage, {sto_input(h, token)}), 0u);
    ASSERT_EQ(l.code(s::CreateObjectPart, {sto_input(h, token), pattern(200, 6), entry(72), u8(0)}), 0u);
  }
};

struct Change {
  const char* name;
  bool second_token_only;  // the deletion of the second token; else a reset
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class EndedSessions : public Sim, public ::testing::WithParamInterface<Change> {
 protected:
  void SetUp() override {
    Sim::SetUp();
    first_.token = host().token(kAdminPin, kSoPin);
    second_.token = host().token(kAdminPin, kSoPin);
    ASSERT_NE(first_.token, second_.token);
    first_.start(l());
    second_.start(l());
    ASSERT_FALSE(HasFailure());
  }

  void change() {
    const uint32_t a = host().admin(kAdminPin);
    if (GetParam().second_token_only) {
      ASSERT_EQ(l().code(d::DeleteToken, {u32(a), second_.token}), 0u);
    } else {
      ASSERT_EQ(l().code(d::ResetVrk, {u32(a)}), 0u);
    }
    EXPECT_EQ(l().code(d::CloseHsmSession, {u32(a)}), 0u);
  }

  Busy first_, second_;
};

TEST_P(EndedSessions, NothingOfAGoneTokensSessionIsKeptAndEveryCommandOnItIsRefused) {
  const uint32_t before = device_sessions();
  change();
  std::vector<Busy*> gone = {&second_};
  if (!GetParam().second_token_only) gone.push_back(&first_);
  // The software device under the simulator no longer has them.
  EXPECT_EQ(device_sessions(), before - gone.size());
  for (Busy* b : gone) {
    ZEB_DEVICE_TOKEN_SESSION_INFO info{};
    EXPECT_NE(SWD_GetTokenSessionInfo(b->h, &info), 0u);
  }
  // A token made after the change, perhaps under the same ID: the ended
  // sessions reach none of it. (A reset gives the administrator the serial
  // number as PIN.)
  const Bytes fresh = host().token(GetParam().second_token_only ? kAdminPin : kSn, kSoPin);

  for (Busy* b : gone) {
    const Bytes h = u32(b->h);
    // Its keys, its operations and its write: none is there to go on with.
    EXPECT_EQ(l().code(k::GetMK, {h}), kSessionHandle);
    EXPECT_EQ(l().code(k::HmacUpdate, {h, pattern(8, 7)}), kSessionHandle);
    EXPECT_EQ(l().code(k::HmacFinal, {h}), kSessionHandle);
    EXPECT_EQ(l().code(k::AesGcmEncryptUpdate, {h, pattern(32, 8)}), kSessionHandle);
    EXPECT_EQ(l().code(k::AesGcmEncryptFinal, {h, u8(16), {}}), kSessionHandle);
    EXPECT_EQ(l().code(k::KeyDecrypt, {h, pattern(32, 9)}), kSessionHandle);
    EXPECT_EQ(l().code(s::CreateObjectPart, {sto_input(b->h, b->token), {}, entry(72), u8(0xFF)}), kSessionHandle);
    EXPECT_EQ(l().code(s::GetOccupancyPage, {sto_input(b->h, fresh)}), kSessionHandle);
    // Nor does it come back with a login, on any token.
    EXPECT_EQ(l().code(d::LoginTokenByPin, {h, sha256(kUserPin)}), kSessionHandle);
    EXPECT_EQ(l().code(d::GetTokenSessionInfo, {h}), kSessionHandle);
    // Closing it is done, once.
    EXPECT_EQ(l().code(k::CloseSession, {h}), 0u);
    EXPECT_EQ(l().code(d::CloseTokenSession, {h}), 0u);
    EXPECT_NE(l().code(d::CloseTokenSession, {h}), 0u);
  }

  if (!GetParam().second_token_only) return;
  // The first token's session goes on where it was, with its own key.
  const Bytes h = u32(first_.h);
  EXPECT_EQ(l().ok(k::GetMK, {h})[0], first_.mk);
  ASSERT_EQ(l().code(k::HmacUpdate, {h, pattern(8, 7)}), 0u);
  const Bytes mac = l().ok(k::HmacFinal, {h})[0];
  // The same MAC as one over the same bytes at once, under the same token key.
  const uint32_t other = Host{l()}.open(first_.token);
  ASSERT_EQ(l().code(d::LoginTokenByPin, {u32(other), sha256(kUserPin)}), 0u);
  ASSERT_EQ(l().code(k::HmacInit, {u32(other), u8(cmd::SE_HASH_SHA2_256), {}}), 0u);
  Bytes all = pattern(40, 1);
  const Bytes tail = pattern(8, 7);
  all.insert(all.end(), tail.begin(), tail.end());
  ASSERT_EQ(l().code(k::HmacUpdate, {u32(other), all}), 0u);
  EXPECT_EQ(l().ok(k::HmacFinal, {u32(other)})[0], mac);
  EXPECT_EQ(l().ok(k::AesGcmEncryptFinal, {h, u8(16), pattern(16, 10)})[0].size(), 32u);
  EXPECT_EQ(l().code(s::CreateObjectPart, {sto_input(first_.h, first_.token), {}, entry(72), u8(0xFF)}), 0u);
}

// The ended sessions of a client that goes are forgotten with it; another
// client's stay refused.
TEST_P(EndedSessions, AClientsEndedSessionsGoWithItsConnection) {
  sim_->set_client(7);
  Busy mine;
  mine.token = second_.token;
  mine.start(l());
  sim_->set_client(0);
  change();
  sim_->end_connection(7);
  EXPECT_EQ(l().code(k::GetMK, {u32(second_.h)}), kSessionHandle);
  // Once forgotten, the handle names no session at all (no longer one ended).
  EXPECT_NE(l().code(d::CloseTokenSession, {u32(mine.h)}), 0u);
  EXPECT_EQ(l().code(d::CloseTokenSession, {u32(second_.h)}), 0u);
}

const Change kChanges[] = {
    {"Reset", false},
    {"SecondTokenDeleted", true},
};

INSTANTIATE_TEST_SUITE_P(Changes, EndedSessions, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sst
