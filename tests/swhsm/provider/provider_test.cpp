// Software crypto provider: sessions, master key, random generation, digests,
// PBKDF2, padding and the key-blob transform.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "oxlu/process.h"
#include "oxlu/testing.h"
#include "quarzel/port.h"
#include "quarzel/testing.h"
#include "swhsm/swc.h"

namespace {

class Provider : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)SWC_CloseAllSessions();  // not what this test checks
    quarzel::testing::set_random_source(nullptr);
  }
  uint32_t open() {
    uint32_t h = 0;
    EXPECT_EQ(SWC_OpenSession(&h), 0u);
    return h;
  }
};

TEST_F(Provider, TwentySessions) {
  std::set<uint32_t> handles;
  for (int i = 0; i < 20; ++i) handles.insert(open());
  EXPECT_EQ(handles.size(), 20u);
  EXPECT_EQ(handles.count(0), 0u);
  uint32_t h = 0;
  EXPECT_EQ(SWC_OpenSession(&h), SWC_ERR_SESSION_COUNT);
  EXPECT_EQ(SWC_CloseSession(*handles.begin()), 0u);
  EXPECT_EQ(SWC_CloseSession(*handles.begin()), SWC_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWC_CloseSession(0), SWC_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWC_OpenSession(&h), 0u);
  EXPECT_EQ(SWC_OpenSession(nullptr), SWC_ERR_ARGUMENTS);
}

TEST_F(Provider, MasterKeyMustBe32Bytes) {
  const uint32_t h = open();
  uint8_t def[32], mk[32], got[33] = {};
  uint32_t len = 0;
  ASSERT_EQ(SWC_GetMK(h, def, &len), 0u);
  EXPECT_EQ(len, 32u);
  for (int i = 0; i < 32; ++i) mk[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(SWC_SetMK(h, mk, 32), 0u);
  ASSERT_EQ(SWC_GetMK(h, got, &len), 0u);
  EXPECT_EQ(std::memcmp(got, mk, 32), 0);
  // Shorter keys used to leave the old key's tail in force, longer ones were
  // silently ignored: both are refused and the key stays.
  uint8_t other[33];
  std::memset(other, 0x11, sizeof other);
  EXPECT_EQ(SWC_SetMK(h, other, 31), SWC_ERR_ARGUMENTS);
  EXPECT_EQ(SWC_SetMK(h, other, 33), SWC_ERR_ARGUMENTS);
  EXPECT_EQ(SWC_SetMK(h, other, 0), SWC_ERR_ARGUMENTS);
  EXPECT_EQ(SWC_SetMK(h, nullptr, 32), SWC_ERR_ARGUMENTS);
  ASSERT_EQ(SWC_GetMK(h, got, &len), 0u);
  EXPECT_EQ(std::memcmp(got, mk, 32), 0);
  ASSERT_EQ(SWC_ClearMK(h), 0u);
  ASSERT_EQ(SWC_GetMK(h, got, &len), 0u);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 32), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(SWC_SetMK(h + 1, mk, 32), SWC_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWC_GetMK(h + 1, got, &len), SWC_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWC_ClearMK(h + 1), SWC_ERR_SESSION_HANDLE);
  // Every new session starts from the same default key.
  uint8_t def2[32];
  ASSERT_EQ(SWC_GetMK(open(), def2, &len), 0u);
  EXPECT_EQ(std::memcmp(def, def2, 32), 0);
}

TEST_F(Provider, KeyBlobsUnderTheDefaultKeyMoveBetweenSessions) {
  const uint32_t a = open(), b = open();
  std::vector<uint8_t> plain(1500), blob(1500), back(1500);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  uint32_t n = 0;
  ASSERT_EQ(SWC_KeyBlobFunc.C_KeyEncrypt(a, plain.data(), 1500, blob.data(), &n), 0u);
  EXPECT_EQ(n, 1500u);
  EXPECT_NE(blob, plain);
  ASSERT_EQ(SWC_KeyBlobFunc.C_KeyDecrypt(b, blob.data(), 1500, back.data(), &n), 0u);
  EXPECT_EQ(back, plain);
  uint8_t mk[32] = {1};
  ASSERT_EQ(SWC_SetMK(b, mk, 32), 0u);
  ASSERT_EQ(SWC_Key_Decrypt(b, blob.data(), 1500, back.data(), &n), 0u);
  EXPECT_NE(back, plain);
  EXPECT_EQ(SWC_Key_Encrypt(0, plain.data(), 1500, blob.data(), &n), SWC_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWC_KeyBlobFunc.func_type, 1u);

  // The plain transform with a given key, as the backup uses it.
  uint8_t key[32] = {9}, iv[16] = {};
  ASSERT_EQ(_AES_Encrypt(key, 32, plain.data(), 1500, iv, blob.data(), &n), 0u);
  EXPECT_EQ(n, 1500u);
  ASSERT_EQ(_AES_Decrypt(key, 32, blob.data(), 1500, iv, back.data(), &n), 0u);
  EXPECT_EQ(back, plain);
  ASSERT_EQ(_Key_Encrypt(key, 32, plain.data(), 1500, back.data(), &n), 0u);
  EXPECT_EQ(back, blob);
}

std::vector<uint8_t> oracle_digest(const EVP_MD* md, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out(EVP_MD_size(md));
  unsigned n = 0;
  EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr);
  return out;
}

TEST_F(Provider, DigestsMatchOpenSsl) {
  const uint32_t h = open();
  std::vector<uint8_t> msg(1000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 31);
  struct Case {
    uint8_t type;
    const EVP_MD* md;
  } cases[] = {{4, EVP_sha1()},     {9, EVP_sha256()},   {10, EVP_sha384()},
               {11, EVP_sha512()},  {17, EVP_sha3_256()}, {19, EVP_sha3_512()}};
  for (const auto& c : cases) {
    ASSERT_EQ(SWC_DigestInit(h, c.type), 0u);
    ASSERT_EQ(SWC_DigestUpdate(h, msg.data(), 300), 0u);
    ASSERT_EQ(SWC_DigestUpdate(h, msg.data() + 300, 700), 0u);
    std::vector<uint8_t> out(64);
    uint32_t n = 64;
    ASSERT_EQ(SWC_DigestFinal(h, out.data(), &n), 0u);
    out.resize(n);
    EXPECT_EQ(out, oracle_digest(c.md, msg)) << int(c.type);
  }
  EXPECT_EQ(SWC_DigestInit(h + 1, 9), SWC_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWC_DigestUpdate(h + 1, msg.data(), 1), SWC_ERR_SESSION_HANDLE);
  ASSERT_EQ(SWC_DigestInit(h, 9), 0u);
  uint8_t small[16];
  uint32_t n = sizeof small;
  EXPECT_NE(SWC_DigestFinal(h, small, &n), 0u);
  EXPECT_EQ(n, 32u);  // the needed length
  EXPECT_NE(SWC_DigestInit(h, 64), 0u);  // RIPEMD is refused
}

uint32_t fixed_source(uint8_t* d, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(0x40 + i);
  return 0;
}

TEST_F(Provider, RandomBytesDrawSeedsFromTheOsSource) {
  const uint32_t h = open();
  std::vector<uint8_t> a(3000), b(3000);  // more than one DRBG request
  ASSERT_EQ(SWC_Drbg_SEED(h, a.data(), 3000), 0u);
  ASSERT_EQ(SWC_Drbg_SEED(h, b.data(), 3000), 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 1024, a.begin() + 2048), std::vector<uint8_t>(a.begin(), a.begin() + 1024));
  EXPECT_EQ(SWC_Drbg_SEED(h + 1, a.data(), 16), SWC_ERR_SESSION_HANDLE);
  EXPECT_EQ(SWC_Drbg_SEED(h, nullptr, 16), SWC_ERR_ARGUMENTS);
  EXPECT_EQ(SWC_Drbg_SEED(h, nullptr, 0), 0u);

  // The seed is exactly what the OS source gives: under a fixed source two
  // new sessions draw the same bytes (the C library's rand() plays no part),
  // and a session that can't seed draws none, then recovers with the source.
  const uint32_t h1 = open(), h2 = open(), h3 = open();  // handles come from the source too
  quarzel::testing::set_random_source(fixed_source);
  ASSERT_EQ(SWC_Drbg_SEED(h1, a.data(), 100), 0u);
  ASSERT_EQ(SWC_Drbg_SEED(h2, b.data(), 100), 0u);
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 100), std::vector<uint8_t>(b.begin(), b.begin() + 100));
  quarzel::testing::set_random_source([](uint8_t*, uint32_t) -> uint32_t { return 1; });
  EXPECT_NE(SWC_Drbg_SEED(h3, a.data(), 100), 0u);
  quarzel::testing::set_random_source(nullptr);
  EXPECT_EQ(SWC_Drbg_SEED(h3, a.data(), 100), 0u);
}

// A session keeps its generator from draw to draw; a child must not repeat
// its parent's bytes, though it inherits the generator's state, however it
// was made: fork(), _Fork() (which runs no pthread_atfork handlers) or the
// raw system call (which bypasses the C library). On both ways the generator
// tells a child from its parent: the page the kernel wipes in every child,
// and the region no child gets (kernels that refuse the page).
struct ChildMaker {
  const char* name;
  pid_t (*make)();
};
void PrintTo(const ChildMaker& m, std::ostream* os) { *os << m.name; }
pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }

enum class ProcessPath { wiped_page, process_id };
const char* path_name(ProcessPath p) { return p == ProcessPath::wiped_page ? "wiped_page" : "process_id"; }

// A random source that fails: a generator that needs seeding cannot draw.
uint32_t failing_source(uint8_t*, uint32_t) { return 1; }

class ProviderChild : public Provider, public ::testing::WithParamInterface<std::tuple<ChildMaker, ProcessPath>> {
 protected:
  void SetUp() override {
    by_pid_ = std::get<1>(GetParam()) == ProcessPath::process_id;
    oxlu::testing::refuse_process_page(by_pid_);
    if (!by_pid_ && !oxlu::process_page_in_use()) GTEST_SKIP() << "the kernel refuses MADV_WIPEONFORK";
    Provider::SetUp();
  }
  void TearDown() override {
    Provider::TearDown();
    oxlu::testing::refuse_process_page(false);
  }
  bool by_pid_ = false;
};

TEST_P(ProviderChild, RandomBytesDifferFromItsParents) {
  const uint32_t h = open();
  std::array<uint8_t, 32> first{}, parent{}, child{};
  ASSERT_EQ(SWC_Drbg_SEED(h, first.data(), 32), 0u);
  // From here no seed can be had: the parent keeps drawing from the
  // generator it has, and a child that did not seed its own again could not
  // be told from it.
  quarzel::testing::set_random_source(failing_source);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = std::get<0>(GetParam()).make();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<uint8_t, 32> mine{};
    // It must seed a generator of its own: refused without a source.
    if (SWC_Drbg_SEED(h, mine.data(), 32) == 0) _exit(2);
    quarzel::testing::set_random_source(nullptr);
    const bool ok = SWC_Drbg_SEED(h, mine.data(), 32) == 0 && write(fds[1], mine.data(), 32) == 32;
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  ASSERT_EQ(SWC_Drbg_SEED(h, parent.data(), 32), 0u) << "the parent's generator was seeded again";
  ASSERT_EQ(read(fds[0], child.data(), 32), 32);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_NE(parent, child);
  EXPECT_NE(first, parent);
}

INSTANTIATE_TEST_SUITE_P(Makers, ProviderChild,
                         ::testing::Combine(::testing::Values(ChildMaker{"fork", fork},
                                                              ChildMaker{"glibc_Fork", _Fork},
                                                              ChildMaker{"raw_fork_syscall", raw_fork}),
                                            ::testing::Values(ProcessPath::wiped_page, ProcessPath::process_id)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  path_name(std::get<1>(info.param));
                         });

TEST_F(Provider, RandomBytesDoNotDisturbADigest) {
  const uint32_t h = open();
  std::vector<uint8_t> msg(64, 0x61), rnd(32), out(32);
  ASSERT_EQ(SWC_DigestInit(h, 9), 0u);
  ASSERT_EQ(SWC_DigestUpdate(h, msg.data(), 32), 0u);
  ASSERT_EQ(SWC_Drbg_SEED(h, rnd.data(), 32), 0u);
  ASSERT_EQ(SWC_DigestUpdate(h, msg.data() + 32, 32), 0u);
  uint32_t n = 32;
  ASSERT_EQ(SWC_DigestFinal(h, out.data(), &n), 0u);
  EXPECT_EQ(out, oracle_digest(EVP_sha256(), msg));
}

TEST_F(Provider, PbkdfMatchesOpenSsl) {
  const uint32_t h = open();
  uint8_t pw[] = "token backup pin";
  uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t dk[32], ref[32];
  uint32_t n = 32;
  ASSERT_EQ(SWC_KdfFunc.C_Pbkdf(h, pw, 16, salt, 8, dk, &n), 0u);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw), 16, salt, 8, 4096, EVP_sha256(), 32, ref);
  EXPECT_EQ(std::memcmp(dk, ref, 32), 0);
  EXPECT_EQ(SWC_Pbkdf(h, pw, 0, salt, 8, dk, &n), SWC_ERR_ARGUMENTS);
  EXPECT_EQ(SWC_Pbkdf(h, pw, 16, salt, 0, dk, &n), SWC_ERR_ARGUMENTS);
  n = 0;
  EXPECT_EQ(SWC_Pbkdf(h, pw, 16, salt, 8, dk, &n), SWC_ERR_ARGUMENTS);
}

TEST_F(Provider, PaddingPassesThrough) {
  uint8_t in[5] = {1, 2, 3, 4, 5}, out[16], back[16];
  uint32_t n = sizeof out;
  constexpr uint8_t kPkcs7 = 3;  // CIPHER_PADDING_PKCS_7
  ASSERT_EQ(SWC_Padding(kPkcs7, 16, in, 5, out, &n), 0u);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(out[15], 11);
  uint32_t m = sizeof back;
  ASSERT_EQ(SWC_Unpadding(kPkcs7, 16, out, 16, back, &m), 0u);
  EXPECT_EQ(m, 5u);
  EXPECT_EQ(std::memcmp(back, in, 5), 0);
}

TEST_F(Provider, TablesCarryTheProviderType) {
  EXPECT_EQ(SWC_AESFunc.func_type, 1u);
  EXPECT_EQ(SWC_AESFunc.C_AesCrypt, nullptr);
  EXPECT_EQ(SWC_RSAFunc.func_type, 1u);
  EXPECT_EQ(SWC_ECCFunc.func_type, 1u);
  EXPECT_EQ(SWC_KdfFunc.func_type, 1u);
  uint8_t buf[32];
  uint32_t n = 32;
  EXPECT_EQ(SWC_AESFunc.C_AESGenerateKey(open(), 3, buf, &n), 0u);
  EXPECT_EQ(n, 32u);
}

}  // namespace
