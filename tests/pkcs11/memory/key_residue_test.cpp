// No key of a token and no PIN stays in the memory of a process that uses the
// module once the calls that needed them are over. For each kind of call, a
// child process made before anything secret was chosen (so it holds no copy
// of its own) logs in to a token whose keys, objects and PINs this process
// chose, makes those calls (residue_child.cpp), and stops while logged in,
// after C_Logout and C_CloseSession, and after C_Finalize; each time this
// process reads the child's whole memory through /proc and looks for the
// secrets and what is derived from them.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/ecdh.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "aes_schedule.h"
#include "memory_scan.h"
#include "pkcs11/crypto/keys.h"
#include "pkcs11/crypto/ossl_ec.h"
#include "residue_child.h"
#include "support/p11_module.h"

namespace zt {
namespace {

using residue::Case;
using residue::kPinLen;
using residue::Report;
using residue::Secrets;
using residue::Stop;
using residue::Value;

constexpr int kChildWaitMs = 600'000;  // a child that hangs fails the test

Bytes random_from(size_t n, const std::string& alphabet) {
  Bytes out;
  while (out.size() < n) {
    uint8_t c = 0;
    if (RAND_bytes(&c, 1) != 1) throw std::runtime_error("RAND_bytes");
    const bool ok = alphabet.empty() ? (c != 0 && c != '\n' && c != '\r')
                                     : alphabet.find(static_cast<char>(c)) != std::string::npos;
    if (ok) out.push_back(c);
  }
  return out;
}
// A key of the token's file: random bytes but the three that end a value
// there (zero, line feed, and a carriage return before one).
Bytes random_key() { return random_from(32, ""); }
std::string random_pin() {
  const Bytes b = random_from(kPinLen, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  return std::string(b.begin(), b.end());
}

Value value_of(const Bytes& b) {
  Value v;
  if (b.size() > sizeof v.b) throw std::runtime_error("value too long");
  v.len = static_cast<uint32_t>(b.size());
  std::memcpy(v.b, b.data(), b.size());
  return v;
}
Bytes bytes_of(const BIGNUM* n) {
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}
Bytes bytes_of(const Value& v) { return Bytes(v.b, v.b + v.len); }

// An AES-256 key and what an implementation derives from it: its round keys.
void add_aes_key(std::vector<Secret>& to, const std::string& name, const Bytes& key) {
  to.push_back({name, key});
  const Bytes rk = aes256_round_keys(key);
  to.push_back({name + " round keys 2..", Bytes(rk.begin() + 32, rk.end())});
}

// Puts keys of this process's choosing in place of the token's own: the token
// holds no object yet, so nothing was wrapped under them.
void set_token_keys(const std::string& id, const Bytes& mk, const Bytes& mac) {
  const std::string path = "SwHsm/" + id + "/TknUser.cfg";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::string line, text;
  while (std::getline(in, line)) {
    if (line.rfind("MK=", 0) == 0) line = "MK=" + std::string(mk.begin(), mk.end());
    if (line.rfind("MacK=", 0) == 0) line = "MacK=" + std::string(mac.begin(), mac.end());
    text += line + "\n";
  }
  in.close();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Kills and reaps the child when the test ends early.
struct ChildGuard {
  pid_t pid;
  bool reaped = false;
  ~ChildGuard() {
    if (reaped) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

class KeyResidue : public P11Test, public ::testing::WithParamInterface<Case> {
 protected:
  // Chooses the token's keys, PINs and objects (made through the module in
  // this process), all into `in`.
  void make_token(Secrets& in, Bytes* mk, Bytes* mac, Bytes* shared) {
    const std::string user_pin = random_pin(), so_pin = random_pin(), new_pin = random_pin(),
                      wrong_pin = random_pin();
    std::memcpy(in.user_pin, user_pin.data(), kPinLen);
    std::memcpy(in.so_pin, so_pin.data(), kPinLen);
    std::memcpy(in.new_pin, new_pin.data(), kPinLen);
    std::memcpy(in.wrong_pin, wrong_pin.data(), kPinLen);
    const std::string id = add_token(user_pin);
    ASSERT_FALSE(id.empty());
    *mk = random_key();
    *mac = random_key();
    set_token_keys(id, *mk, *mac);
    ASSERT_FALSE(HasFatalFailure());

    EcKeyPtr ec = ec_new_key(NID_X9_62_prime256v1);
    EcKeyPtr peer = ec_new_key(NID_X9_62_prime256v1);
    in.ec_d = value_of(bn_fixed(EC_KEY_get0_private_key(ec.get()), 32));
    in.ec_point = value_of(der_octets(ec_point(ec.get())));
    in.peer_point = value_of(der_octets(ec_point(peer.get())));
    shared->assign(32, 0);
    ASSERT_EQ(ECDH_compute_key(shared->data(), shared->size(), EC_KEY_get0_public_key(peer.get()), ec.get(), nullptr),
              32);
    in.aes = value_of(random_from(32, ""));
    std::unique_ptr<RSA, decltype(&RSA_free)> rsa(RSA_new(), RSA_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
    BN_set_word(e.get(), 65537);
    ASSERT_EQ(RSA_generate_key_ex(rsa.get(), 2048, e.get(), nullptr), 1);
    in.rsa_n = value_of(bytes_of(RSA_get0_n(rsa.get())));
    in.rsa_e = value_of(bytes_of(RSA_get0_e(rsa.get())));
    in.rsa_d = value_of(bytes_of(RSA_get0_d(rsa.get())));
    in.rsa_p = value_of(bytes_of(RSA_get0_p(rsa.get())));
    in.rsa_q = value_of(bytes_of(RSA_get0_q(rsa.get())));
    in.rsa_dp = value_of(bytes_of(RSA_get0_dmp1(rsa.get())));
    in.rsa_dq = value_of(bytes_of(RSA_get0_dmq1(rsa.get())));
    in.rsa_qi = value_of(bytes_of(RSA_get0_iqmp(rsa.get())));
    ASSERT_EQ(RAND_bytes(in.canary, sizeof in.canary), 1);

    // The SO PIN apart from the user PIN, and the token's objects, made
    // here: the child only uses them.
    initialize();
    const CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_SO, user_pin), CKR_OK);
    ASSERT_EQ(p11->C_SetPIN(s, p11_bytes(user_pin), kPinLen, p11_bytes(so_pin), kPinLen), CKR_OK);
    ASSERT_EQ(p11->C_Logout(s), CKR_OK);
    ASSERT_EQ(login(s, CKU_USER, user_pin), CKR_OK);
    Keys keys(p11, s);
    const auto token = attr_bool(CKA_TOKEN, true);
    const Bytes p256(std::begin(residue::kP256), std::end(residue::kP256));
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(keys.create({attr_ulong(CKA_CLASS, CKO_PRIVATE_KEY), attr_ulong(CKA_KEY_TYPE, CKK_EC),
                           {CKA_EC_PARAMS, p256}, {CKA_VALUE, bytes_of(in.ec_d)}, attr_bool(CKA_SIGN, true),
                           attr_bool(CKA_DERIVE, true), token},
                          &h),
              CKR_OK);
    ASSERT_EQ(keys.create({attr_ulong(CKA_CLASS, CKO_PUBLIC_KEY), attr_ulong(CKA_KEY_TYPE, CKK_EC),
                           {CKA_EC_PARAMS, p256}, {CKA_EC_POINT, bytes_of(in.ec_point)}, attr_bool(CKA_VERIFY, true),
                           token},
                          &h),
              CKR_OK);
    ASSERT_EQ(keys.create({attr_ulong(CKA_CLASS, CKO_PRIVATE_KEY), attr_ulong(CKA_KEY_TYPE, CKK_RSA),
                           {CKA_MODULUS, bytes_of(in.rsa_n)}, {CKA_PUBLIC_EXPONENT, bytes_of(in.rsa_e)},
                           {CKA_PRIVATE_EXPONENT, bytes_of(in.rsa_d)}, {CKA_PRIME_1, bytes_of(in.rsa_p)},
                           {CKA_PRIME_2, bytes_of(in.rsa_q)}, {CKA_EXPONENT_1, bytes_of(in.rsa_dp)},
                           {CKA_EXPONENT_2, bytes_of(in.rsa_dq)}, {CKA_COEFFICIENT, bytes_of(in.rsa_qi)},
                           attr_bool(CKA_DECRYPT, true), token},
                          &h),
              CKR_OK);
    ASSERT_EQ(keys.create({attr_ulong(CKA_CLASS, CKO_PUBLIC_KEY), attr_ulong(CKA_KEY_TYPE, CKK_RSA),
                           {CKA_MODULUS, bytes_of(in.rsa_n)}, {CKA_PUBLIC_EXPONENT, bytes_of(in.rsa_e)},
                           attr_bool(CKA_ENCRYPT, true), token},
                          &h),
              CKR_OK);
    ASSERT_EQ(keys.create({attr_ulong(CKA_CLASS, CKO_SECRET_KEY), attr_ulong(CKA_KEY_TYPE, CKK_AES),
                           {CKA_VALUE, bytes_of(in.aes)}, attr_bool(CKA_ENCRYPT, true), attr_bool(CKA_DECRYPT, true),
                           token},
                          &h),
              CKR_OK);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  }

  // The child's next report; false when it ended or hung.
  bool next_report(int fd, pid_t pid, Report* r) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kChildWaitMs) != 1) {
      ADD_FAILURE() << "the child said nothing for " << kChildWaitMs / 1000 << " s";
      kill(pid, SIGKILL);
      return false;
    }
    if (!residue::read_all(fd, r, sizeof *r)) {
      ADD_FAILURE() << "the child ended without a word";
      return false;
    }
    return true;
  }

  // Looks for `secrets` in the child, stopped at `where`: pieces of those
  // named in `cached` may lie in the module's own data, where the key cache
  // is, and none anywhere else. The canary must be found on the child's heap
  // and stack.
  void expect_none(pid_t pid, const std::string& where, const std::vector<Secret>& secrets, const Bytes& canary,
                   const std::vector<std::string>& cached = {}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the child did not stop " << where;
    std::vector<Secret> looked_for = secrets;
    looked_for.push_back({"canary", canary});
    const ScanResult r = scan_process_memory(pid, looked_for);
    if (!r.ok) GTEST_SKIP() << "the child's memory cannot be read here: " << r.error;
    std::vector<Finding> left;
    size_t canaries = 0;
    const std::string module = std::filesystem::path(P11Module::path()).filename().string();
    const auto in_cache = [&](const Finding& f) {
      for (const std::string& name : cached) {
        if (f.secret.rfind(name + "[", 0) == 0 && f.mapping.find(module) != std::string::npos) return true;
      }
      return false;
    };
    for (const Finding& f : r.findings) {
      if (f.secret.rfind("canary[", 0) == 0) {
        ++canaries;
      } else if (!in_cache(f)) {
        left.push_back(f);
      }
    }
    // Each copy is two pieces.
    EXPECT_GE(canaries, 4u) << "the scan " << where << " did not see the child's heap and stack ("
                            << r.bytes_read << " bytes read, " << r.bytes_unread << " of them unreadable)";
    EXPECT_TRUE(left.empty()) << left.size() << " piece(s) of secrets left " << where << " (of " << r.bytes_read
                              << " bytes read):\n"
                              << describe(left);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
  }
};

TEST_P(KeyResidue, NoKeyOrPinIsLeftOnceTheCallsAreOver) {
  // The child first, before anything secret exists.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child ends with this process, and a stopped child outlives no
    // hang-up of its process group.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(6);
    signal(SIGHUP, SIG_IGN);
    close(to_child[1]);
    close(from_child[0]);
    residue::run_child(p11, to_child[0], from_child[1], GetParam());
  }
  ChildGuard guard{pid};
  close(to_child[0]);
  close(from_child[1]);

  Secrets in{};
  Bytes mk, mac, shared;
  make_token(in, &mk, &mac, &shared);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(residue::write_all(to_child[1], &in, sizeof in));
  close(to_child[1]);

  const auto text = [](const char* p) { return Bytes(p, p + kPinLen); };
  // The keys and PINs of the token, and what is made from them (MK's round
  // keys, MacK's HMAC pads): the key cache holds the two keys (`cached`)
  // while its user is logged in, and no PIN; nothing once no session is.
  std::vector<Secret> secrets = {{"EC private value", bytes_of(in.ec_d), true},
                                 {"RSA d", bytes_of(in.rsa_d), true},
                                 {"RSA p", bytes_of(in.rsa_p), true},
                                 {"RSA q", bytes_of(in.rsa_q), true},
                                 {"RSA dp", bytes_of(in.rsa_dp), true},
                                 {"RSA dq", bytes_of(in.rsa_dq), true},
                                 {"RSA qi", bytes_of(in.rsa_qi), true},
                                 {"wrong PIN", text(in.wrong_pin)},
                                 {"MK", mk},
                                 {"MacK", mac},
                                 {"user PIN", text(in.user_pin)},
                                 {"SO PIN", text(in.so_pin)},
                                 {"new PIN", text(in.new_pin)}};
  const std::vector<std::string> cached = {"MK", "MacK"};
  add_aes_key(secrets, "AES key", bytes_of(in.aes));
  add_aes_key(secrets, "ECDH secret", shared);
  const Bytes mk_rounds = aes256_round_keys(mk);
  secrets.push_back({"MK round keys 2..", Bytes(mk_rounds.begin() + 32, mk_rounds.end())});
  Bytes ipad = mac, opad = mac;
  for (uint8_t& b : ipad) b ^= 0x36;
  for (uint8_t& b : opad) b ^= 0x5C;
  secrets.insert(secrets.end(), {{"MacK ^ ipad", ipad}, {"MacK ^ opad", opad}});
  const Bytes canary(std::begin(in.canary), std::end(in.canary));

  Report r;
  for (;;) {
    ASSERT_TRUE(next_report(from_child[0], pid, &r));
    ASSERT_NE(r.stop, Stop::failed) << "the child failed at " << r.step << " with 0x" << std::hex << r.rv;
    if (r.stop == Stop::done) break;
    if (r.stop == Stop::logged_in) {
      const Bytes generated(std::begin(r.generated_aes), std::end(r.generated_aes));
      if (generated != Bytes(generated.size(), 0)) add_aes_key(secrets, "generated AES key", generated);
      expect_none(pid, "while logged in", secrets, canary, cached);
    } else {
      expect_none(pid, r.stop == Stop::closed ? "after C_Logout and C_CloseSession" : "after C_Finalize", secrets,
                  canary);
    }
    if (HasFatalFailure() || IsSkipped()) return;
  }
  close(from_child[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  guard.reaped = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

INSTANTIATE_TEST_SUITE_P(Calls, KeyResidue, ::testing::ValuesIn(residue::cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt
