// Token management through the core on the software HSM.
#include <openssl/sha.h>

#include "core/integration/hsm_fixture.h"
#include "quarzel/port.h"
#include "quarzel/testing.h"

using namespace zt;

namespace {
std::string id_str(const uint8_t* id) { return std::string(reinterpret_cast<const char*>(id), 16); }
}  // namespace

// Two tokens are created. They are expected to list in creation order, to report fresh info, and
// to leave only the survivor listed after one is deleted.
TEST_F(CoreHsm, CreateListInfoDeleteTokens) {
  auto a = create_token();
  auto b = create_token("second-pin-00");
  VRK_TKN_USER_LIST l = tokens();
  ASSERT_EQ(l.TknNum, 2);
  EXPECT_EQ(id_str(l.TknId[0]), id_str(a.data()));
  EXPECT_EQ(id_str(l.TknId[1]), id_str(b.data()));
  if (testbed == nullptr) {
    EXPECT_EQ(StoreLog::get().lists.count(id_str(a.data())), 1u);  // each got its store
  }

  VRK_TOKEN_INFO info{};
  ASSERT_EQ(VRK_GetTokenInfo(hsm, a.data(), &info), 0u);
  EXPECT_EQ(id_str(info.TknId), id_str(a.data()));
  // A freshly created token has no failed user logins recorded.
  EXPECT_EQ(info.NormalUserLoginFailCount, 0);

  // Deleting a token needs a logged-in administrator session; the next test shows the refusal
  // without one.
  VRK_HANDLE adm = admin_session();
  if (testbed != nullptr) {
    // A secure element keeps its first token: the second goes instead.
    EXPECT_EQ(VRK_DeleteToken(adm, a.data()), static_cast<uint32_t>(VRK_ERR_FIRST_TOKEN));
    // After the swap, a names the token that can be deleted and b the one that stays, so the
    // remaining checks serve both device kinds unchanged.
    std::swap(a, b);
  }
  ASSERT_EQ(VRK_DeleteToken(adm, a.data()), 0u);
  l = tokens();
  ASSERT_EQ(l.TknNum, 1);
  EXPECT_EQ(id_str(l.TknId[0]), id_str(b.data()));
  // Info for a deleted token is refused with VRK_ERR_FAILED, not with a lookup-specific code.
  EXPECT_EQ(VRK_GetTokenInfo(hsm, a.data(), &info), VRK_ERR_FAILED);
}

// An HSM session without the administrator logged in is refused for create, delete and reset
// alike.
TEST_F(CoreHsm, TokenCreationNeedsTheAdministrator) {
  VRK_HANDLE h = hsm_session();
  uint8_t id[16];
  EXPECT_EQ(VRK_CreateTknByPin(h, u8(kUserPin), len(kUserPin), id), VRK_ERR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(VRK_DeleteToken(h, id), VRK_ERR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(VRK_ResetVrk(h), VRK_ERR_USER_NOT_LOGGED_IN);
  // An arbitrary handle value that names no session gives VRK_ERR_SESSION_HANDLE.
  EXPECT_EQ(VRK_CreateTknByPin(0x1234, u8(kUserPin), len(kUserPin), id), VRK_ERR_SESSION_HANDLE);
}

// PINs and labels are checked before a device sees them: the device keeps
// them in 32-byte fields of text files.
TEST_F(CoreHsm, PinsAndLabelsAreChecked) {
  VRK_HANDLE adm = admin_session();
  uint8_t id[16];
  const std::string long_pin(33, 'p');
  // Each case pairs a PIN with the code expected from both VRK_CreateTknByPin and VRK_SetHsmPin.
  // The 33-byte and empty PINs expect 0xA2, and the three 5-byte PINs holding a newline, carriage
  // return or NUL expect 0xA1.
  struct Case {
    std::string pin;
    uint32_t rv;
  } pins[] = {{long_pin, 0xA2}, {"", 0xA2}, {std::string("ab\ncd"), 0xA1}, {std::string("ab\rcd"), 0xA1},
              {std::string("ab\0cd", 5), 0xA1}};
  for (const auto& c : pins) {
    // The trace shows only the size, so the three 5-byte cases are told apart by their order
    // alone.
    SCOPED_TRACE(c.pin.size());
    EXPECT_EQ(VRK_CreateTknByPin(adm, u8(c.pin.data()), static_cast<uint32_t>(c.pin.size()), id), c.rv);
    EXPECT_EQ(VRK_SetHsmPin(adm, u8(c.pin.data()), static_cast<uint32_t>(c.pin.size())), c.rv);
  }
  // None of the refused creations left a token behind.
  EXPECT_EQ(tokens().TknNum, 0);
  const std::string pin32(32, 'q');
  // Exactly 32 bytes is accepted, so the length bound is inclusive.
  EXPECT_EQ(VRK_CreateTknByPin(adm, u8(pin32.data()), 32, id), 0u);

  const std::string long_label(33, 'l');
  // Labels report both the length fault and the character fault as VRK_ERR_ARGUMENTS, unlike the
  // two distinct PIN codes above.
  EXPECT_EQ(VRK_SetHsmLabel(adm, u8(long_label.data()), 33), VRK_ERR_ARGUMENTS);
  EXPECT_EQ(VRK_SetHsmLabel(adm, u8("a\nb"), 3), VRK_ERR_ARGUMENTS);
  // The length 3 counts the embedded NUL, so the check looks at every byte given, not just up to
  // the first terminator.
  EXPECT_EQ(VRK_SetHsmLabel(adm, u8("a\0b"), 3), VRK_ERR_ARGUMENTS);
  EXPECT_EQ(VRK_SetHsmLabel(adm, u8("new label"), 9), 0u);
  VRK_HSM_INFO info{};
  ASSERT_EQ(VRK_GetHsmInfo(hsm, &info), 0u);
  // The label is read back as a NUL-terminated string, so this also checks that nothing trails the
  // 9 stored characters.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.HsmLabel)), "new label");

  std::vector<uint8_t> tid(id, id + 16);
  // Logs the normal user in with the 32-byte PIN the token was created with.
  VRK_HANDLE u = user_session(tid, pin32.c_str());
  EXPECT_EQ(VRK_SetTokenLabel(u, u8(long_label.data()), 33), VRK_ERR_ARGUMENTS);
  EXPECT_EQ(VRK_SetTokenLabel(u, u8("x\ry"), 3), VRK_ERR_ARGUMENTS);
  EXPECT_EQ(VRK_SetTokenLabel(u, u8("token label"), 11), 0u);
  // The token user PIN setter reports the named codes VRK_ERR_PIN_LEN_RANGE and
  // VRK_ERR_PIN_INVALID for the same faults.
  EXPECT_EQ(VRK_SetTokenNormalUserPin(u, u8(long_pin.data()), 33), VRK_ERR_PIN_LEN_RANGE);
  EXPECT_EQ(VRK_SetTokenNormalUserPin(u, u8("a\nb"), 3), VRK_ERR_PIN_INVALID);
  VRK_TOKEN_INFO ti{};
  ASSERT_EQ(VRK_GetTokenInfo(hsm, id, &ti), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.TknLabel)), "token label");
}

// The failure limit is lowered to 3 through the token policy. The user is logged out so that the
// following attempts count as logins.
TEST_F(CoreHsm, UserLoginFailuresLockAndTheSuperUserUnlocks) {
  auto id = create_token();
  VRK_HANDLE u = user_session(id);
  VRK_TOKEN_POLICY pol{};
  ASSERT_EQ(VRK_GetTokenPolicy(u, &pol), 0u);
  pol.MaxNormalUserLoginFailCount = 3;
  ASSERT_EQ(VRK_SetTokenPolicy(u, &pol), 0u);
  ASSERT_EQ(VRK_LogoutTokenNormalUser(u), 0u);

  // Each bad attempt raises the count by one (1, 2, 3) and leaves the session idle, not logged in.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(VRK_LoginTokenNormalUserByPin(u, u8("bad-pin"), 7), 0u);
    VRK_TOKEN_INFO info{};
    ASSERT_EQ(VRK_GetTokenInfo(hsm, id.data(), &info), 0u);
    EXPECT_EQ(info.NormalUserLoginFailCount, i);
    EXPECT_EQ(SwSess_GetStatus(u), VRK_SESS_IDLE);
  }
  // Once the limit is reached, even the correct PIN gets VRK_ERR_PIN_LOCKED.
  EXPECT_EQ(VRK_LoginTokenNormalUserByPin(u, u8(kUserPin), len(kUserPin)), VRK_ERR_PIN_LOCKED);  // locked
  VRK_TOKEN_INFO info{};
  ASSERT_EQ(VRK_GetTokenInfo(hsm, id.data(), &info), 0u);
  EXPECT_EQ(info.TknStatus, ZEB_DEVICE_TKN_NORMALUSER_LOCKED);

  // A session without a login cannot unlock. The super user's PIN here is kUserPin, as the login
  // that follows shows.
  VRK_HANDLE su = token_session(id);
  EXPECT_EQ(VRK_UnlockTokenNormalUser(su, id.data()), VRK_ERR_USER_NOT_LOGGED_IN);  // needs the super user
  ASSERT_EQ(VRK_LoginTokenSuperUserByPin(su, u8(kUserPin), len(kUserPin)), 0u);
  ASSERT_EQ(VRK_UnlockTokenNormalUser(su, id.data()), 0u);
  // After the unlock, the normal user's original session logs in with the right PIN.
  EXPECT_EQ(VRK_LoginTokenNormalUserByPin(u, u8(kUserPin), len(kUserPin)), 0u);
}

// Each role can change only the PINs it is allowed to, and every change takes effect at the next
// login.
TEST_F(CoreHsm, PinChanges) {
  auto id = create_token();
  VRK_HANDLE u = user_session(id);
  ASSERT_EQ(VRK_SetTokenNormalUserPin(u, u8("fresh-user-pin"), 14), 0u);
  EXPECT_EQ(VRK_SetTokenSuperUserPin(u, u8("fresh-su-pin"), 12),
            VRK_ERR_USER_NOT_LOGGED_IN);  // the user is not the super user
  ASSERT_EQ(VRK_LogoutTokenNormalUser(u), 0u);
  // The old user PIN is refused once it has been changed.
  EXPECT_NE(VRK_LoginTokenNormalUserByPin(u, u8(kUserPin), len(kUserPin)), 0u);
  ASSERT_EQ(VRK_LoginTokenNormalUserByPin(u, u8("fresh-user-pin"), 14), 0u);

  VRK_HANDLE su = token_session(id);
  ASSERT_EQ(VRK_LoginTokenSuperUserByPin(su, u8(kUserPin), len(kUserPin)), 0u);
  ASSERT_EQ(VRK_SetTokenSuperUserPin(su, u8("fresh-su-pin"), 12), 0u);
  // A logged-in super user can also set the normal user's PIN.
  ASSERT_EQ(VRK_SetTokenNormalUserPin(su, u8("by-the-su"), 9), 0u);  // super user may set it too
  ASSERT_EQ(VRK_LogoutTokenSuperUser(su), 0u);
  EXPECT_NE(VRK_LoginTokenSuperUserByPin(su, u8(kUserPin), len(kUserPin)), 0u);
  ASSERT_EQ(VRK_LoginTokenSuperUserByPin(su, u8("fresh-su-pin"), 12), 0u);

  // A token session with no one logged in cannot change any PIN.
  VRK_HANDLE idle = token_session(id);
  EXPECT_EQ(VRK_SetTokenNormalUserPin(idle, u8("nobody"), 6), VRK_ERR_USER_NOT_LOGGED_IN);

  VRK_HANDLE adm = admin_session();
  // The administrator changes the HSM PIN. After logout the old PIN fails and the new one works.
  ASSERT_EQ(VRK_SetHsmPin(adm, u8("new-admin-pin"), 13), 0u);
  ASSERT_EQ(VRK_LogoutHsm(adm), 0u);
  EXPECT_NE(VRK_LoginHsmByPin(adm, u8(kAdminPin), len(kAdminPin)), 0u);
  EXPECT_EQ(VRK_LoginHsmByPin(adm, u8("new-admin-pin"), 13), 0u);
}

// The backup is written with the user PIN. Restoring it with the wrong PIN fails and leaves the
// input alone; restoring with the right PIN brings back the state captured at backup time.
TEST_F(CoreHsm, BackupAndRestoreRoundTrip) {
  auto id = create_token();
  VRK_HANDLE u = user_session(id);
  // n goes in as the buffer's capacity and comes back as the number of bytes written.
  std::vector<uint8_t> backup(1024);
  uint32_t n = static_cast<uint32_t>(backup.size());
  ASSERT_EQ(VRK_BackupToken(u, u8(kUserPin), len(kUserPin), backup.data(), &n), 0u);
  // The output must exceed the 24-byte header (16-byte counter block plus 8-byte salt), so it
  // carries an image.
  ASSERT_GT(n, 24u);
  backup.resize(n);
  // Header: the fixed counter block (one repeated byte) and an 8-byte salt.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(backup[i], backup[0]);
  // The image is not in the clear: the PIN prefix does not show.
  EXPECT_EQ(std::search(backup.begin(), backup.end(), kUserPin, kUserPin + len(kUserPin)), backup.end());

  // Change the label, then restore: the label comes back.
  VRK_TOKEN_INFO before{};
  ASSERT_EQ(VRK_GetTokenInfo(hsm, id.data(), &before), 0u);
  ASSERT_EQ(VRK_SetTokenLabel(u, u8("changed"), 7), 0u);
  // The copy lets the test check that a failed restore does not modify the caller's buffer.
  const auto copy = backup;
  EXPECT_NE(VRK_RestoreToken(u, u8("wrong-pin"), 9, backup.data(), n), 0u);
  EXPECT_EQ(backup, copy);  // the caller's backup survives a failed attempt
  ASSERT_EQ(VRK_RestoreToken(u, u8(kUserPin), len(kUserPin), backup.data(), n), 0u);
  VRK_TOKEN_INFO after{};
  ASSERT_EQ(VRK_GetTokenInfo(hsm, id.data(), &after), 0u);
  // The label set after the backup is gone: all 32 label bytes match those read before the change.
  EXPECT_EQ(std::memcmp(before.TknLabel, after.TknLabel, 32), 0);
  // Still usable after the restore.
  ASSERT_EQ(VRK_LogoutTokenNormalUser(u), 0u);
  EXPECT_EQ(VRK_LoginTokenNormalUserByPin(u, u8(kUserPin), len(kUserPin)), 0u);
}

// The device gets the room behind the 24-byte header, not the whole buffer;
// short input is refused instead of underflowing.
TEST_F(CoreHsm, BackupBufferBoundsAndShortRestore) {
  // The first call learns the exact backup size, full. Later calls probe capacities of full, full
  // - 1 and 10, then restore inputs shorter than the header, then sessions without a login.
  auto id = create_token();
  VRK_HANDLE u = user_session(id);
  std::vector<uint8_t> big(1024);
  uint32_t full = 1024;
  ASSERT_EQ(VRK_BackupToken(u, u8(kUserPin), len(kUserPin), big.data(), &full), 0u);

  // Eight 0xEE guard bytes past the first full bytes show whether the backup writes beyond the
  // capacity it was given.
  std::vector<uint8_t> exact(full + 8, 0xEE);  // guard bytes behind the buffer
  uint32_t n = full;
  ASSERT_EQ(VRK_BackupToken(u, u8(kUserPin), len(kUserPin), exact.data(), &n), 0u);
  EXPECT_EQ(n, full);
  for (uint32_t i = full; i < full + 8; ++i) EXPECT_EQ(exact[i], 0xEE);
  // full - 1 is larger than the header, so the shortfall reaches the device and comes back as
  // VRK_ERR_FAILED. A capacity of 10 cannot hold the 24-byte header and gives
  // VRK_ERR_BUFFER_TOO_SMALL.
  n = full - 1;
  EXPECT_EQ(VRK_BackupToken(u, u8(kUserPin), len(kUserPin), exact.data(), &n), VRK_ERR_FAILED);
  n = 10;
  EXPECT_EQ(VRK_BackupToken(u, u8(kUserPin), len(kUserPin), exact.data(), &n), VRK_ERR_BUFFER_TOO_SMALL);

  uint8_t small[24] = {};
  // Inputs of 23 and 0 bytes are shorter than the 24-byte header and are refused as arguments.
  // Exactly 24 bytes is a header with an empty image, and it still fails.
  EXPECT_EQ(VRK_RestoreToken(u, u8(kUserPin), len(kUserPin), small, 23), VRK_ERR_ARGUMENTS);
  EXPECT_EQ(VRK_RestoreToken(u, u8(kUserPin), len(kUserPin), small, 0), VRK_ERR_ARGUMENTS);
  EXPECT_NE(VRK_RestoreToken(u, u8(kUserPin), len(kUserPin), small, 24), 0u);  // empty image

  // Both backup and restore need a logged-in user, whatever the buffers hold.
  VRK_HANDLE idle = token_session(id);
  n = 1024;
  EXPECT_EQ(VRK_BackupToken(idle, u8(kUserPin), len(kUserPin), big.data(), &n), VRK_ERR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(VRK_RestoreToken(idle, u8(kUserPin), len(kUserPin), big.data(), full), VRK_ERR_USER_NOT_LOGGED_IN);
}

// After a reset, the administrator's session is gone and exactly one token remains.
TEST_F(CoreHsm, HsmResetEndsTheSessionAndLeavesOneToken) {
  create_token();
  create_token("second-pin-00");
  VRK_HANDLE adm = admin_session();
  ASSERT_EQ(VRK_ResetVrk(adm), 0u);
  // The reset closes the administrator's own session: its context is gone and a logout on the
  // handle is refused.
  EXPECT_EQ(SwSess_GetCtx(adm), nullptr);
  EXPECT_EQ(VRK_LogoutHsm(adm), VRK_ERR_SESSION_HANDLE);
  VRK_TKN_USER_LIST l = tokens();
  ASSERT_EQ(l.TknNum, 1);
  if (testbed == nullptr) {
    EXPECT_EQ(StoreLog::get().lists.count(id_str(l.TknId[0])), 1u);
  }
}

// Initialised again, a token takes its label and its serial number as its
// user PIN, its SO PIN kept; the super user alone may.
TEST_F(CoreHsm, TokenInitialisedAgainSetsThePinToTheSerialAndTheLabel) {
  // Only the super user may re-initialise a token. The new user PIN becomes the token's 16-byte
  // serial number, while the super user's PIN stays as it was.
  auto id = create_token();
  VRK_HANDLE su = token_session(id);
  EXPECT_EQ(VRK_InitToken(su, nullptr, 0, u8("anew"), 4), VRK_ERR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(VRK_LoginTokenSuperUserByPin(su, u8(kUserPin), len(kUserPin)), 0u);
  EXPECT_EQ(VRK_InitToken(su, nullptr, 0, u8("a\nlabel"), 7), VRK_ERR_ARGUMENTS);  // nothing changed
  ASSERT_EQ(VRK_InitToken(su, nullptr, 0, u8("anew"), 4), 0u);
  VRK_TOKEN_INFO info{};
  ASSERT_EQ(VRK_GetTokenInfo(hsm, id.data(), &info), 0u);
  // Only the first 4 bytes are compared, since TknLabel is a wider field and whatever follows
  // "anew" is not checked.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.TknLabel), 4), "anew");
  VRK_HANDLE u = token_session(id);
  // The new user PIN is the full 16-byte TknSn taken from the token info.
  EXPECT_EQ(VRK_LoginTokenNormalUserByPin(u, info.TknSn, 16), 0u);
  VRK_HANDLE so = token_session(id);
  EXPECT_EQ(VRK_LoginTokenSuperUserByPin(so, u8(kUserPin), len(kUserPin)), 0u);
}

// Digests and random numbers work in a token session without any login.
TEST_F(CoreHsm, DigestAndRandomNeedNoLogin) {
  auto id = create_token();
  VRK_HANDLE s = token_session(id);
  // Hash type 9 is fed "ab" through Update and "c" through VRK_Digest, which takes the last part
  // and finishes. The result matches SHA-256 of "abc", 32 bytes long.
  ASSERT_EQ(VRK_DigestInit(s, 9), 0);
  EXPECT_EQ(VRK_DigestInit(s, 9), VRK_ERR_OPERATION_ACTIVE);  // one at a time; the first goes on
  ASSERT_EQ(VRK_DigestUpdate(s, u8("ab"), 2), 0);
  uint8_t d[64];
  uint32_t n = sizeof d;
  ASSERT_EQ(VRK_Digest(s, u8("c"), 1, d, &n), 0);
  uint8_t ref[32];
  SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, ref);
  ASSERT_EQ(n, 32u);
  EXPECT_EQ(std::memcmp(d, ref, 32), 0);
  // VRK_Digest ended the operation, so a final call finds nothing initialised.
  EXPECT_EQ(VRK_DigestFinal(s, d, &n), VRK_ERR_NOT_INITIALIZED);  // nothing running any more

  // Hash type 11 finished with no data gives the 64-byte SHA-512 of the empty message.
  ASSERT_EQ(VRK_DigestInit(s, 11), 0);
  n = sizeof d;
  ASSERT_EQ(VRK_DigestFinal(s, d, &n), 0);
  uint8_t ref512[64];
  SHA512(reinterpret_cast<const unsigned char*>(""), 0, ref512);
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(std::memcmp(d, ref512, 64), 0);

  // An unknown type fails to start, and the following init of type 9 succeeding shows no operation
  // was left active.
  EXPECT_NE(VRK_DigestInit(s, 200), 0);   // unknown hash type
  EXPECT_EQ(VRK_DigestInit(s, 9), 0);     // a failed start leaves nothing running

  uint8_t r1[48] = {}, r2[48] = {};
  // Two 48-byte draws in a row must differ.
  ASSERT_EQ(VRK_GenerateRandom(s, sizeof r1, r1), 0);
  ASSERT_EQ(VRK_GenerateRandom(s, sizeof r2, r2), 0);
  EXPECT_NE(std::memcmp(r1, r2, sizeof r1), 0);
  // A handle value that names no session is refused before any bytes are drawn.
  EXPECT_EQ(VRK_GenerateRandom(0x77, sizeof r1, r1), VRK_ERR_SESSION_HANDLE);
}

// A key is moved from plain to session-wrapped form and back, then from session-wrapped to
// token-wrapped form and back, each round trip giving the starting bytes.
TEST_F(CoreHsm, KeyRewrapping) {
  auto id = create_token();
  VRK_HANDLE u = user_session(id);
  uint8_t plain[32], wrapped[32], back[32];
  for (int i = 0; i < 32; ++i) plain[i] = static_cast<uint8_t>(i * 3);
  uint32_t wn = 32, bn = 32;
  // The session-wrapped form has the same 32-byte length as the plain key but different bytes.
  ASSERT_EQ(VRK_SetPlainKey2Sw(u, plain, 32, wrapped, &wn), 0u);
  EXPECT_NE(std::memcmp(plain, wrapped, 32), 0);
  ASSERT_EQ(VRK_SetSwKey2Plain(u, wrapped, wn, back, &bn), 0u);
  EXPECT_EQ(std::memcmp(plain, back, 32), 0);
  // Session key to token key and back.
  uint8_t tkn[32], sw[32];
  uint32_t tn = 32, sn = 32;
  ASSERT_EQ(VRK_SetSwKey2Tkn(u, wrapped, 32, tkn, &tn), 0u);
  ASSERT_EQ(VRK_SetTknKey2Sw(u, tkn, tn, sw, &sn), 0u);
  // Session form to token form and back returns the identical session-wrapped bytes, so the
  // wrapping is repeatable within one session.
  EXPECT_EQ(std::memcmp(sw, wrapped, 32), 0);
  VRK_HANDLE idle = token_session(id);
  // Every rewrap direction needs a logged-in user.
  EXPECT_EQ(VRK_SetTknKey2Sw(idle, tkn, tn, sw, &sn), VRK_ERR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(VRK_SetPlainKey2Sw(idle, plain, 32, wrapped, &wn), VRK_ERR_USER_NOT_LOGGED_IN);
}

TEST_F(CoreHsm, MechanismCallsAnswer8) {
  uint32_t list[4], n = 4;
  // Both mechanism queries answer VRK_ERR_NO_MECHANISM_INFO, even with a null info pointer.
  EXPECT_EQ(VRK_GetMechanismList(list, &n), VRK_ERR_NO_MECHANISM_INFO);
  EXPECT_EQ(VRK_GetMechanismInfo(0x1087, nullptr), VRK_ERR_NO_MECHANISM_INFO);
}

namespace {
// Reports failure without writing anything, standing in for an OS source that cannot deliver.
uint32_t dead_source(uint8_t*, uint32_t) { return 1; }
// Succeeds with all-zero output, so every seed it gives is the same.
uint32_t zero_source(uint8_t* p, uint32_t n) {
  std::memset(p, 0, n);
  return 0;
}
}  // namespace

// Random numbers come from a DRBG seeded by the OS source: without it they
// fail, and a fixed source gives a fixed stream (no time-seeded C generator):
// two sessions seeded from it draw the same bytes.
TEST_F(CoreHsm, RandomNumbersAreSeededFromTheOsSource) {
  // Two separate sessions on one token, to show that the stream depends only on what the source
  // returns.
  auto id = create_token();
  VRK_HANDLE s = token_session(id);
  VRK_HANDLE t = token_session(id);
  uint8_t a[32], b[32];
  // The source is replaced process-wide through the testing hook, so it affects every session's
  // generator.
  quarzel::testing::set_random_source(dead_source);
  const int dead = VRK_GenerateRandom(s, sizeof a, a);
  quarzel::testing::set_random_source(zero_source);
  const int r1 = VRK_GenerateRandom(s, sizeof a, a);
  const int r2 = VRK_GenerateRandom(t, sizeof b, b);
  // The OS source is restored before any ASSERT can leave the test early, so later tests never run
  // with a fixed source.
  quarzel::testing::set_random_source(nullptr);
  EXPECT_NE(dead, 0);
  ASSERT_EQ(r1, 0);
  ASSERT_EQ(r2, 0);
  // With the same zero source, sessions s and t drew identical 32 bytes.
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}
