// Sessions through the loaded module: open, close, information, handles,
// exhaustion, and calls from several threads.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "support/p11_module.h"

namespace zt {
namespace {

// Fixture for every test here: before each one it adds a token and starts the module, so slot 0
// exists and no session is open.
class Sessions : public P11Test {
 protected:
  // The token is added before initialize because start-up numbers the slots from the token list it
  // finds, which gives this token slot 0.
  void SetUp() override {
    P11Test::SetUp();
    add_token();
    initialize();
  }
};

TEST_F(Sessions, StateAndFlagsAtOpen) {
  const CK_SESSION_HANDLE rw = open(0, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  CK_SESSION_INFO info = session_info(rw);
  EXPECT_EQ(info.slotID, 0u);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  EXPECT_EQ(info.ulDeviceError, 0u);
  const CK_SESSION_HANDLE ro = open(0, CKF_SERIAL_SESSION);
  info = session_info(ro);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
  // Neither session is closed, so the token counts both the read-write and the read-only one.
  EXPECT_EQ(token_info().ulSessionCount, 2u);
}

TEST_F(Sessions, RefusedOpensOpenNothing) {
  // Preset to a non-zero value so the test can show a refused open leaves the output handle
  // untouched.
  CK_SESSION_HANDLE h = 12345;
  // Without CKF_SERIAL_SESSION the open is refused; PKCS#11 requires that flag on every
  // C_OpenSession.
  EXPECT_EQ(p11->C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(h, 12345u);
  EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  // None of the three refused opens is counted as a session.
  EXPECT_EQ(token_info().ulSessionCount, 0u);
}

TEST_F(Sessions, ReadOnlyOpenRefusedWhileSoIsLoggedIn) {
  const CK_SESSION_HANDLE so = open();
  ASSERT_EQ(login(so, CKU_SO), CKR_OK);
  CK_SESSION_HANDLE h = 0;
  // While the SO is logged in, only read-write sessions may open; after C_Logout a read-only open
  // succeeds again.
  EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  ASSERT_EQ(p11->C_Logout(so), CKR_OK);
  EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
}

TEST_F(Sessions, HandlesAreDistinctAndNeverZero) {
  std::set<CK_SESSION_HANDLE> seen;
  // Twenty opens stay within the limit that ExhaustedAndRecovered reaches, so every one should
  // succeed.
  for (int i = 0; i < 20; ++i) {
    const CK_SESSION_HANDLE h = open();
    EXPECT_NE(h, CK_INVALID_HANDLE);
    // insert().second is false when the handle was already in the set, which would mean a reused
    // handle.
    EXPECT_TRUE(seen.insert(h).second);
  }
}

TEST_F(Sessions, UnknownHandles) {
  const CK_SESSION_HANDLE h = open();
  ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
  CK_SESSION_INFO info{};
  // Checks the just-closed handle, 0 (CK_INVALID_HANDLE) and the all-ones maximum value.
  for (CK_SESSION_HANDLE bad : {h, CK_SESSION_HANDLE{0}, ~CK_SESSION_HANDLE{0}}) {
    EXPECT_EQ(p11->C_CloseSession(bad), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_GetSessionInfo(bad, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_Logout(bad), CKR_SESSION_HANDLE_INVALID);
  }
  const CK_SESSION_HANDLE live = open();
  // A live handle with a null info pointer gives CKR_ARGUMENTS_BAD, not
  // CKR_SESSION_HANDLE_INVALID.
  EXPECT_EQ(p11->C_GetSessionInfo(live, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Sessions, CloseAllSessionsOfOneSlot) {
  // Starts the module again after adding a second token, so slots 0 and 1 both exist.
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  add_token();
  initialize();
  const CK_SESSION_HANDLE a = open(0), b = open(0), c = open(1);
  ASSERT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
  CK_SESSION_INFO info{};
  EXPECT_EQ(p11->C_GetSessionInfo(a, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(p11->C_GetSessionInfo(b, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(p11->C_GetSessionInfo(c, &info), CKR_OK);
  // With two tokens the only slot IDs are 0 and 1, so slot 2 names no slot.
  EXPECT_EQ(p11->C_CloseAllSessions(2), CKR_SLOT_ID_INVALID);
  // The device counts the sessions of all its tokens.
  EXPECT_EQ(token_info(0).ulSessionCount, 1u);
}

TEST_F(Sessions, HandlesDoNotOutliveFinalize) {
  const CK_SESSION_HANDLE h = open();
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  // Even after a new start-up, the handle from before C_Finalize stays invalid.
  initialize();
  CK_SESSION_INFO info{};
  EXPECT_EQ(p11->C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Sessions, ExhaustedAndRecovered) {
  std::vector<CK_SESSION_HANDLE> open_sessions;
  // Twenty open sessions reach the limit, so the next open gets CKR_SESSION_COUNT.
  for (int i = 0; i < 20; ++i) open_sessions.push_back(open());
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_COUNT);
  EXPECT_EQ(token_info().ulSessionCount, 20u);
  // Closing any one session, here the eighth, frees a place for one new open.
  ASSERT_EQ(p11->C_CloseSession(open_sessions[7]), CKR_OK);
  EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  ASSERT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
  EXPECT_EQ(token_info().ulSessionCount, 0u);
  // After C_CloseAllSessions, all twenty places are free again.
  for (int i = 0; i < 20; ++i) open();
}

// Threads of one application open, use and close sessions at once: every
// call succeeds and no entry is lost or shared.
TEST_F(Sessions, ManyThreads) {
  // 8 threads times 25 rounds gives 200 open, use and close cycles in parallel.
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        CK_SESSION_HANDLE h = 0;
        // Odd-numbered threads open read-write sessions and even-numbered ones read-only, so
        // GetSessionInfo can check that each session keeps its own flags.
        const CK_FLAGS flags = CKF_SERIAL_SESSION | ((t % 2) ? CKF_RW_SESSION : 0);
        if (p11->C_OpenSession(0, flags, nullptr, nullptr, &h) != CKR_OK) {
          ++failures;
          // A failed open gives no handle, so the rest of the round is skipped.
          continue;
        }
        CK_SESSION_INFO info{};
        if (p11->C_GetSessionInfo(h, &info) != CKR_OK || info.flags != flags) ++failures;
        CK_BYTE random[16];
        if (p11->C_GenerateRandom(h, random, sizeof random) != CKR_OK) ++failures;
        if (p11->C_CloseSession(h) != CKR_OK) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every thread closed each session it opened, so none should remain.
  EXPECT_EQ(token_info().ulSessionCount, 0u);
}

}  // namespace
}  // namespace zt
