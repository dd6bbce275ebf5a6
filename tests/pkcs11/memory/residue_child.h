// The child process of the key-residue test (key_residue_test.cpp): it uses
// the module for one kind of call and stops where its parent reads its
// memory. What the parent sends it, what it tells back, and the kinds of call.
#pragma once

#include <pkcs11/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace zt::residue {

inline constexpr size_t kPinLen = 20;
// CKA_EC_PARAMS of P-256.
inline constexpr uint8_t kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// A value sent to the child.
struct Value {
  uint32_t len = 0;
  uint8_t b[512] = {};
};

// What the parent chose and the child needs, sent through a pipe.
struct Secrets {
  char user_pin[kPinLen];
  char so_pin[kPinLen];
  char new_pin[kPinLen];  // the PIN a C_SetPIN or C_InitPIN sets
  char wrong_pin[kPinLen];
  Value ec_d, ec_point;  // P-256; the point as a DER OCTET STRING
  Value peer_point;      // of the parent's own EC key, for an ECDH
  Value aes;
  Value rsa_n, rsa_e, rsa_d, rsa_p, rsa_q, rsa_dp, rsa_dq, rsa_qi;
  uint8_t canary[32];  // kept by the child on its heap and stack: the scan must find it
};

// Where the child stops to be looked at.
enum class Stop : int32_t { failed = -1, logged_in = 1, closed = 2, finalized = 3, done = 4 };

// What the child tells at each stop.
struct Report {
  Stop stop = Stop::failed;
  uint64_t rv = 0;
  char step[80] = {};              // the step that failed
  uint8_t generated_aes[32] = {};  // the value of an AES key it generated
};

[[nodiscard]] bool read_all(int fd, void* p, size_t n);
[[nodiscard]] bool write_all(int fd, const void* p, size_t n);

class Child;

// One kind of call, made in the child's open session.
struct Case {
  const char* name;
  void (*calls)(Child& child, CK_SESSION_HANDLE s);
  bool finalize_logged_in = false;  // C_Finalize with no C_Logout or C_CloseSession
};
const std::vector<Case>& cases();
void PrintTo(const Case& c, std::ostream* os);

// The child: reads the Secrets from `in`, initialises the module, opens a
// session, makes the case's calls, and reports on `out` at each stop, where
// it stops itself (SIGSTOP) until its parent lets it go on. Never returns.
[[noreturn]] void run_child(CK_FUNCTION_LIST_3_0* p11, int in, int out, const Case& c);

}  // namespace zt::residue
