// A token object made with the keys a session was handed, while another
// process makes the token anew under its ID (initialises it anew, resets
// the HSM) or only rewrites its file (a PIN changed), the change falling
// between the keys' hand-out and the store's lock, as it falls when a host
// creates objects in a loop while another process runs C_InitToken. The
// store takes the write only while the keys are its token's: the write
// lands before the change (which takes it with the rest) or is refused
// after it, the session's token gone (0xB3) or, while a killed
// initialisation may still be settled back, the session kept (6, named).
// Judged as a fresh start-up finds the token: every object its list names
// carries the MAC of the token's keys as they stand (OpenSSL's HMAC the
// oracle), and no object file lies beside the list. A write used to land
// MACed with the old keys in the token made anew: an object nobody could
// read or destroy.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "swhsm/device/kill_fixture.h"
#include "swhsm/swd_blob.h"
#include "zeb/swhsm_services.h"

namespace swt {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kNoStep = "no such step";

class WriteGuard : public StoredKillDevice {
 public:
  void SetUp() override {
    StoredKillDevice::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    id_ = create();
    std::memcpy(in_.HsmSn, kHsmSn, 16);
    std::memcpy(in_.TknId, id_.data(), id_.size());
    user_ = open_token(id_);
    ASSERT_EQ(SWD_LoginTokenByPin(user_, u8(kPin), static_cast<uint32_t>(std::strlen(kPin))), 0u);
    for (const char* value : {"first", "second"}) {
      SWD_BeginCall();
      const uint32_t rv = store(made(value));
      SWD_EndCall();
      ASSERT_EQ(rv, 0u) << value;
    }
    STO_SEOBJ_LIST list{};
    ASSERT_EQ(Sto_LoadObjectList(&in_, &list), 0u);
    ASSERT_EQ(list.ObjNum, 2u);
  }

  // An object made as the core makes one, its MAC under the keys handed to
  // the user's session.
  Bytes made(const char* value) {
    ZEB_DEVICE_OBJECT_META m{};
    m.Version[0] = 1;
    m.ObjMac = 1;
    std::memcpy(m.TknId, id_.data(), id_.size());
    std::memcpy(m.ObjId, value, std::strlen(value));
    m.ObjType = 1;
    m.u32ObjExtIndex = 0xFFFFFFFF;
    m.u32DataLen = static_cast<uint32_t>(std::strlen(value));
    Bytes out(m.u32DataLen + 128);
    uint32_t len = 0;
    EXPECT_EQ(SWD_SetObject(user_, &m, u8(value), m.u32DataLen, out.data(), &len), 0u);
    out.resize(len);
    return out;
  }
  // The store's creation of `obj` for the user's session.
  uint32_t store(const Bytes& obj) {
    PERSISTENCY_INPUT in = in_;
    in.hSession = user_;
    STO_SEOBJ e{};
    std::memcpy(e.TknId, id_.data(), id_.size());
    std::memcpy(e.ObjId, obj.data() + 20, 16);
    e.ObjType = 1;
    e.u32DataLen = static_cast<uint32_t>(obj.size());
    uint32_t index = 0;
    return Sto_CreateObject(&in, &index, const_cast<uint8_t*>(obj.data()), static_cast<uint32_t>(obj.size()), &e);
  }
  // One core call of the user's session: the object made, `between` run by
  // another process (ended at step `at` as a kill would, where there is
  // one), then the store's creation. The store's answer; *said, what it
  // named.
  uint32_t create_across(const char* at, const std::function<int()>& between, std::string* said = nullptr) {
    SWD_BeginCall();
    const Bytes obj = made("third");
    const int status = killed_at(at, [&] {
      SWD_EndCall();  // another process, in no call of this one's
      return between();
    });
    EXPECT_EQ(status, at == kNoStep ? 0 : 42);
    oxlu_clear_file_error();
    const uint32_t rv = store(obj);
    if (said != nullptr) *said = file_error();
    SWD_EndCall();
    return rv;
  }
  // For the other process's changes.
  TKN_USER_CFG cfg_now() { return token_cfg(id_); }
  ZEB_DEVICE_HANDLE admin() { return admin_session(); }
  // The token initialised anew by its super user: 0, or the device's code.
  int init_anew() {
    const ZEB_DEVICE_HANDLE su = open_token(id_);
    if (SWD_LoginTokenSuperUserByPin(su, u8(kPin), static_cast<uint32_t>(std::strlen(kPin))) != 0) return 99;
    return static_cast<int>(SWD_InitToken(su, nullptr, 0, u8("anew"), 4, &in_));
  }

  // What a fresh start-up finds in the token's store: how many objects its
  // list names, and whether each one's MAC is that of the token's MAC key
  // as its file now holds it (an object file beside the list counts too).
  std::string judged() {
    restart();
    const TKN_USER_CFG cfg = token_cfg(id_);
    STO_SEOBJ_LIST list{};
    if (Sto_LoadObjectList(&in_, &list) != 0) return "no list: " + file_error();
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(store_dir() + "/" + id_)) {
      files += e.path().extension() == ".obj";
    }
    std::string bad;
    for (const STO_SEOBJ& e : list.seobj_array) {
      if (e.ObjIndex == 0 && e.ObjId[0] == 0) continue;
      Bytes obj(4096);
      uint32_t len = static_cast<uint32_t>(obj.size());
      if (Sto_GetObject(&in_, e.ObjIndex, obj.data(), &len) != 0 || len < 32) {
        bad.append(" ").append(std::to_string(e.ObjIndex)).append(" unread");
        continue;
      }
      unsigned char mac[32];
      unsigned int n = 32;
      HMAC(EVP_sha256(), cfg.MacK, 32, obj.data(), len - 32, mac, &n);
      if (std::memcmp(mac, obj.data() + len - 32, 32) != 0) {
        bad.append(" ").append(std::to_string(e.ObjIndex)).append(".obj");
      }
    }
    std::string out = std::to_string(list.ObjNum) + " objects, ";
    out += bad.empty() ? "every MAC the token's" : "MACed with other keys:" + bad;
    if (files != list.ObjNum) out += ", " + std::to_string(files) + " object files";
    return out;
  }

  std::string id_;
  PERSISTENCY_INPUT in_{};
  ZEB_DEVICE_HANDLE user_ = 0;
};

// What happens between the hand-out and the store's lock, what the store
// answers, and what a fresh start-up then finds.
struct Case {
  const char* name;
  const char* at;  // the step the other process is killed at
  int (*between)(WriteGuard& t);
  uint32_t answer;
  const char* found;
};

const Case kCases[] = {
    {"Nothing", kNoStep, [](WriteGuard&) { return 0; }, 0, "3 objects, every MAC the token's"},
    // The token file rewritten with the same keys (as a PIN change rewrites
    // it): the write lands, with no failure of the session's.
    {"TheTokenFileRewrittenWithItsOwnKeys", kNoStep,
     [](WriteGuard& t) {
       const TKN_USER_CFG cfg = t.cfg_now();
       return static_cast<int>(_swdev_SetTokenUserCFG(t.id_.c_str(), &cfg));
     },
     0, "3 objects, every MAC the token's"},
    // Initialised anew: the session's token is gone, and nothing of it is
    // left.
    {"TheTokenInitialisedAnew", kNoStep, [](WriteGuard& t) { return t.init_anew(); }, SWD_ERR_SESSION_HANDLE,
     "0 objects, every MAC the token's"},
    // The HSM reset: its default token takes the same ID (Tkn01) with keys of
    // its own.
    {"TheHsmResetItsDefaultTokenUnderTheSameId", kNoStep,
     [](WriteGuard& t) {
       const ZEB_DEVICE_HANDLE a = t.admin();
       uint8_t id[16] = {};
       if (SWD_ResetVrk(a) != 0 || SWD_CreateDefaultToken(a, id, nullptr) != 0) return 1;
       return std::memcmp(id, "Tkn01", 6) == 0 ? 0 : 2;
     },
     SWD_ERR_SESSION_HANDLE,
     "0 objects, every MAC the token's"},
    // An initialisation killed once it committed (its list saved), before
    // its wipe: refused while its record waits; settled forward, the
    // objects go.
    {"AnInitialisationKilledAfterItsCommit", "init list saved", [](WriteGuard& t) { return t.init_anew(); },
     SWD_ERR_FAILED, "0 objects, every MAC the token's"},
};

class WriteGuardCases : public WriteGuard, public ::testing::WithParamInterface<Case> {};

TEST_P(WriteGuardCases, TheStoreTakesOnlyWhatTheTokensKeysMade) {
  const Case& c = GetParam();
  ASSERT_EQ(id_, "Tkn01");
  std::string said;
  EXPECT_EQ(create_across(c.at, [&] { return c.between(*this); }, &said), c.answer) << said;
  if (c.answer == SWD_ERR_FAILED) {
    EXPECT_NE(said.find("the initialisation of token Tkn01 waits to be settled"), std::string::npos) << said;
  }
  EXPECT_EQ(judged(), c.found);
}

INSTANTIATE_TEST_SUITE_P(Between, WriteGuardCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// An initialisation killed before its commit, its token file renamed: the
// write is refused while its record waits, the session kept; settled back
// (the session's next look), the token is as it was and the session's
// write lands.
TEST_F(WriteGuard, AnInitialisationKilledBeforeItsCommitKeepsTheSession) {
  std::string said;
  ASSERT_EQ(create_across("token file written", [&] { return init_anew(); }, &said), SWD_ERR_FAILED);
  EXPECT_NE(said.find("the initialisation of token " + id_ + " waits to be settled"), std::string::npos) << said;
  EXPECT_EQ(SWD_CheckTokenSession(user_), 0u);  // settled back: the session goes on
  SWD_BeginCall();
  EXPECT_EQ(store(made("third")), 0u);
  SWD_EndCall();
  EXPECT_EQ(judged(), "3 objects, every MAC the token's");
}

}  // namespace
}  // namespace swt
