// Which token a device session stands on: the one whose keys its token had
// at the open. SWD_CheckTokenSession tells a session whose token file is
// gone or holds another token's keys (made anew under the ID, by this
// process or another), with no read of the file while the change stamp
// stands; a PIN change or a relabelling keeps the token; SWD_InitToken
// makes it anew for every session but the one that initialises it.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <string_view>

#include "swhsm/device/keycache_fixture.h"
#include "swhsm/testing.h"
#include "zeb/swhsm_services.h"

namespace swt {
namespace {

std::atomic<unsigned> g_file_reads{0};

// Counts the checks that went to the token file while it lives.
class FileReads {
 public:
  FileReads() {
    g_file_reads = 0;
    swhsm::testing::set_step_hook([](const char* step) {
      if (std::string_view(step) == "token file checked") ++g_file_reads;
    });
  }
  ~FileReads() { swhsm::testing::set_step_hook(nullptr); }
  unsigned count() const { return g_file_reads.load(); }
};

// `s_` logged in, `idle_` opened on the same token with no login.
class Identity : public KeyCache {
 protected:
  void SetUp() override {
    KeyCache::SetUp();
    idle_ = open_token(id_);
  }
  ZEB_DEVICE_HANDLE idle_ = 0;
};

TEST_F(Identity, EachKindOfSessionIsChecked) {
  EXPECT_EQ(SWD_CheckTokenSession(s_), 0u);
  EXPECT_EQ(SWD_CheckTokenSession(idle_), 0u);
  EXPECT_EQ(SWD_CheckTokenSession(open_hsm_session()), 0u);  // stands on no token
  EXPECT_EQ(SWD_CheckTokenSession(0), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWD_CheckTokenSession(0x12345678), SWD_ERR_SESSION_HANDLE);
  ASSERT_EQ(SWD_CloseTokenSession(idle_), 0u);
  EXPECT_EQ(SWD_CheckTokenSession(idle_), SWD_ERR_SESSION_HANDLE);
}

// Another token's keys written by another process refuse both sessions,
// and a login on the idle one is neither tried nor counted; the token's own
// keys back, both stand again.
TEST_F(Identity, AnotherTokensKeysFromAnotherProcessRefuseTheSessionsUntilTheirOwnAreBack) {
  in_child(reverse_keys);
  EXPECT_EQ(SWD_CheckTokenSession(s_), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWD_CheckTokenSession(idle_), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWD_LoginTokenByPin(idle_, u8("wrong-pin"), 9), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWD_LoginTokenByPin(idle_, u8(sn_.c_str()), 16), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(token_cfg(id_).NormalUserLoginFailCount, 0);
  EXPECT_EQ(SWD_SetTokenLabel(s_, u8("relabelled"), 10), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWD_SetTokenPin(s_, u8("another-pin"), 11), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(token_cfg(id_).NormalUserPin), 16), sn_);
  in_child(reverse_keys);
  EXPECT_EQ(SWD_CheckTokenSession(s_), 0u);
  EXPECT_EQ(SWD_CheckTokenSession(idle_), 0u);
  EXPECT_EQ(SWD_LoginTokenByPin(idle_, u8(sn_.c_str()), 16), 0u);
}

// The digest a session keeps of its token's keys, as the device makes it
// (its label and the keys, hashed once), by an independent SHA-256.
std::array<uint8_t, 32> identity_digest(const uint8_t* mac, const uint8_t* mk) {
  static constexpr char kLabel[] = "zeb token identity";
  uint8_t in[sizeof kLabel + 64];
  std::memcpy(in, kLabel, sizeof kLabel);
  std::memcpy(in + sizeof kLabel, mac, 32);
  std::memcpy(in + sizeof kLabel + 32, mk, 32);
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(in, sizeof in, out.data(), &len, EVP_sha256(), nullptr), 1);
  return out;
}

// Another token's keys whose digest begins with the same two bytes as the
// session's token's: the whole digest tells them apart, and both sessions
// are refused.
TEST_F(Identity, AnotherTokensKeysWhoseDigestBeginsTheSameRefuseTheSessions) {
  const TKN_USER_CFG c = token_cfg(id_);
  const std::array<uint8_t, 32> own = identity_digest(c.MacK, c.MK);
  // Other MAC keys, the last three bytes counted through the values a key
  // may hold (never 0x00, 0x0A or 0x0D), until one's digest begins as the
  // token's does: about 65,536 tries.
  uint8_t other[32];
  std::memcpy(other, c.MacK, sizeof other);
  bool found = false;
  for (uint32_t n = 0; n < (1u << 24) && !found; ++n) {
    for (int i = 0; i < 3; ++i) {
      uint8_t b = static_cast<uint8_t>(n >> (8 * i));
      if (b == 0x00 || b == 0x0A || b == 0x0D) b = static_cast<uint8_t>(b + 0x30);
      other[29 + i] = b;
    }
    if (std::memcmp(other, c.MacK, sizeof other) == 0) continue;
    const std::array<uint8_t, 32> theirs = identity_digest(other, c.MK);
    found = theirs[0] == own[0] && theirs[1] == own[1] && theirs != own;
  }
  ASSERT_TRUE(found);
  in_child([&](TKN_USER_CFG& f) { std::memcpy(f.MacK, other, sizeof other); });
  EXPECT_EQ(SWD_CheckTokenSession(s_), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWD_CheckTokenSession(idle_), SWD_ERR_SESSION_HANDLE);
  expect_refused();
}

TEST_F(Identity, ATokenDeletedByAnotherProcessRefusesItsSessions) {
  ZEB_DEVICE_HANDLE su = open_token(id_);
  ASSERT_EQ(SWD_LoginTokenSuperUserByPin(su, u8(kHsmSn), 16), 0u);
  const pid_t pid = fork();
  if (pid == 0) {
    ZEB_DEVICE_HANDLE a = 0;
    if (SWD_OpenHsmSession(hsm_, &a) != 0 || SWD_LoginHsmByPin(a, u8(kAdminPin), std::strlen(kAdminPin)) != 0) _exit(1);
    uint8_t tid[16] = {};
    std::memcpy(tid, id_.data(), id_.size());
    _exit(SWD_DeleteToken(a, tid) == 0 ? 0 : 1);
  }
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (ZEB_DEVICE_HANDLE h : {s_, idle_, su}) EXPECT_EQ(SWD_CheckTokenSession(h), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWD_LoginTokenByPin(idle_, u8(sn_.c_str()), 16), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWD_SetTokenPin(su, u8("another-pin"), 11), SWD_ERR_SESSION_HANDLE);
  EXPECT_FALSE(std::filesystem::exists("./SwHsm/" + id_));
}

TEST_F(Identity, PinChangesAndRelabellingByAnotherProcessKeepTheToken) {
  in_child([](TKN_USER_CFG& c) {
    std::memset(c.NormalUserPin, 0, sizeof c.NormalUserPin);
    std::memcpy(c.NormalUserPin, "another-pin-0001", 16);
    std::memcpy(c.Label, "relabelled elsewhere", 20);
    c.u32LabelLen = 20;
    c.NormalUserLoginFailCount = 3;
  });
  EXPECT_EQ(SWD_CheckTokenSession(s_), 0u);
  EXPECT_EQ(SWD_CheckTokenSession(idle_), 0u);
  EXPECT_EQ(SWD_LoginTokenByPin(idle_, u8("another-pin-0001"), 16), 0u);
}

// While the stamp stands the check reads no file, for a session with a
// login as for one without (past a period, only a stat of the stamp and of
// the token file); a write of any token file sends the next check to the
// file once.
TEST_F(Identity, NoFileIsReadWhileTheStampStands) {
  ASSERT_EQ(SWD_CheckTokenSession(s_), 0u);
  ASSERT_EQ(SWD_CheckTokenSession(idle_), 0u);
  const FileReads reads;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SWD_CheckTokenSession(s_), 0u);
    EXPECT_EQ(SWD_CheckTokenSession(idle_), 0u);
    usleep(3000);  // past the period a look is trusted for
  }
  EXPECT_EQ(reads.count(), 0u);
  const std::string other = create_token();  // another token's file written
  EXPECT_EQ(SWD_CheckTokenSession(s_), 0u);
  EXPECT_EQ(SWD_CheckTokenSession(idle_), 0u);
  EXPECT_EQ(reads.count(), 2u);
  EXPECT_EQ(SWD_CheckTokenSession(s_), 0u);
  EXPECT_EQ(SWD_CheckTokenSession(idle_), 0u);
  EXPECT_EQ(reads.count(), 2u);
}

// A token initialised again by a super user's session gets new keys: that
// session goes on (and sets the user PIN), every other session of the token
// is refused, and a session opened after stands on the token as it now is.
TEST_F(Identity, ATokenInitialisedAgainIsAnewForEveryOtherSession) {
  const TKN_USER_CFG before = token_cfg(id_);
  PERSISTENCY_INPUT store{};
  std::memcpy(store.HsmSn, kHsmSn, 16);
  std::memcpy(store.TknId, id_.data(), id_.size());
  EXPECT_EQ(SWD_InitToken(s_, nullptr, 0, u8("anew"), 4, &store), SWD_ERR_NOT_LOGGED_IN);
  ZEB_DEVICE_HANDLE su = open_token(id_);
  ASSERT_EQ(SWD_LoginTokenSuperUserByPin(su, u8(kHsmSn), 16), 0u);
  ASSERT_EQ(SWD_InitToken(su, nullptr, 0, u8("anew"), 4, &store), 0u);
  const TKN_USER_CFG after = token_cfg(id_);
  EXPECT_NE(Bytes(after.MK, after.MK + 32), Bytes(before.MK, before.MK + 32));
  EXPECT_NE(Bytes(after.MacK, after.MacK + 32), Bytes(before.MacK, before.MacK + 32));
  EXPECT_EQ(std::memcmp(after.Sn, before.Sn, 16), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.Label), after.u32LabelLen), "anew");
  EXPECT_EQ(Bytes(after.NormalUserPin, after.NormalUserPin + after.u32NormalUserPinLen),
            Bytes(after.Sn, after.Sn + 16));  // the user PIN is the serial number
  EXPECT_EQ(SWD_CheckTokenSession(su), 0u);
  EXPECT_EQ(SWD_CheckTokenSession(s_), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWD_CheckTokenSession(idle_), SWD_ERR_SESSION_HANDLE);
  expect_refused();
  EXPECT_EQ(SWD_SetTokenPin(su, u8("after-renewal"), 13), 0u);
  const ZEB_DEVICE_HANDLE fresh = open_token(id_);
  ASSERT_EQ(SWD_LoginTokenByPin(fresh, u8("after-renewal"), 13), 0u);
  uint8_t k[32] = {};
  ASSERT_EQ(GetTknMacKey(fresh, k), 0u);
  EXPECT_EQ(Bytes(k, k + 32), Bytes(after.MacK, after.MacK + 32));
}

// A restore of the token's own backup keeps the token; one of another
// token's makes it that token: the restoring session goes on with it, the
// others are refused.
TEST_F(Identity, ARestoreKeepsTheTokenUnlessTheBackupIsAnotherTokens) {
  uint8_t own[4 + SWD_BACKUP_CFG_LEN];
  uint32_t n = sizeof own;
  ASSERT_EQ(SWD_BackupToken(s_, u8("vpin"), 4, own, &n), 0u);
  ASSERT_EQ(SWD_RestoreToken(s_, u8("vpin"), 4, own, n), 0u);
  EXPECT_EQ(SWD_CheckTokenSession(s_), 0u);
  EXPECT_EQ(SWD_CheckTokenSession(idle_), 0u);

  std::string other_sn;
  const std::string other = create_token(&other_sn);
  const ZEB_DEVICE_HANDLE o = open_token(other);
  ASSERT_EQ(SWD_LoginTokenByPin(o, u8(other_sn.c_str()), 16), 0u);
  uint8_t theirs[4 + SWD_BACKUP_CFG_LEN];
  n = sizeof theirs;
  ASSERT_EQ(SWD_BackupToken(o, u8("vpin"), 4, theirs, &n), 0u);
  ASSERT_EQ(SWD_RestoreToken(s_, u8("vpin"), 4, theirs, n), 0u);
  EXPECT_EQ(SWD_CheckTokenSession(s_), 0u);
  EXPECT_EQ(SWD_CheckTokenSession(idle_), SWD_ERR_SESSION_HANDLE);
  EXPECT_EQ(mac_key(), file_mac_key());
  const TKN_USER_CFG restored = token_cfg(id_);
  const TKN_USER_CFG source = token_cfg(other);
  EXPECT_EQ(Bytes(restored.MacK, restored.MacK + 32), Bytes(source.MacK, source.MacK + 32));
}

}  // namespace
}  // namespace swt
