// A host that ends while its threads are inside the module: it loads the
// module (argv[1]) with dlopen in the working directory, initialises it,
// makes a key pair of session objects (none with --no-key, where a key
// generation is slow: a secure element's), starts threads that call without
// pause (each its own logged-in session: signing, object searches, digests,
// random bytes, slot, token and session information), waits until each has
// begun and a little longer, and returns from main without C_Finalize. What the C library runs
// at the exit (static destructors, exit handlers) runs while the threads are
// still calling. With --at-word it writes one byte on its standard output
// once every thread is calling, and returns only once it has read a byte
// (or the end) on its standard input: the test holds the device meanwhile.
//
// Exit status: 0 when main returned (the test looks at how the process
// ended: a signal, or a sanitizer's report, tells of a crash at the exit);
// 2 and up when the host could not be set up (the step that failed).
#include <dlfcn.h>
#include <pkcs11/pkcs11.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr char kUserPin[] = "user-pin-1234";

CK_FUNCTION_LIST* g_p11 = nullptr;
std::atomic<int> g_ready{0};

CK_BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
CK_BBOOL kFalse = CK_FALSE;

// One round of a thread's calls; the codes do not matter here, only that
// the calls run.
void round_of_calls(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE priv) {
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  CK_BYTE digest[32] = {1, 2, 3};
  CK_BYTE sig[64];
  CK_ULONG sig_len = sizeof sig;
  if (g_p11->C_SignInit(s, &ecdsa, priv) == CKR_OK) (void)g_p11->C_Sign(s, digest, sizeof digest, sig, &sig_len);
  CK_OBJECT_HANDLE found[8];
  CK_ULONG n = 0;
  if (g_p11->C_FindObjectsInit(s, nullptr, 0) == CKR_OK) {
    (void)g_p11->C_FindObjects(s, found, 8, &n);
    (void)g_p11->C_FindObjectsFinal(s);
  }
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  CK_BYTE out[32];
  CK_ULONG out_len = sizeof out;
  if (g_p11->C_DigestInit(s, &sha) == CKR_OK) (void)g_p11->C_Digest(s, digest, sizeof digest, out, &out_len);
  CK_BYTE random[32];
  (void)g_p11->C_GenerateRandom(s, random, sizeof random);
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  (void)g_p11->C_GetSlotList(CK_TRUE, slots, &count);
  CK_TOKEN_INFO info;
  (void)g_p11->C_GetTokenInfo(0, &info);
  CK_SESSION_INFO session;
  (void)g_p11->C_GetSessionInfo(s, &session);
}

void caller(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE priv) {
  g_ready.fetch_add(1);
  for (;;) round_of_calls(s, priv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool with_key = true, at_word = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-key") == 0) {
      with_key = false;
    } else if (std::strcmp(argv[i], "--at-word") == 0) {
      at_word = true;
    } else {
      return 2;
    }
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 3;
  const auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  if (get_list == nullptr || get_list(&g_p11) != CKR_OK) return 4;
  if (g_p11->C_Initialize(nullptr) != CKR_OK) return 5;
  std::vector<CK_SESSION_HANDLE> sessions(kThreads);
  for (CK_SESSION_HANDLE& s : sessions) {
    if (g_p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 6;
  }
  for (const CK_SESSION_HANDLE s : sessions) {
    const CK_RV rv = g_p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                                    sizeof kUserPin - 1);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return 7;
  }
  // A key pair of session objects, which every session of the host may
  // use, made before any thread calls.
  CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, kP256, sizeof kP256}, {CKA_TOKEN, &kFalse, sizeof kFalse}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &kFalse, sizeof kFalse}};
  CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub_key = 0, key = CK_INVALID_HANDLE;
  if (with_key && g_p11->C_GenerateKeyPair(sessions[0], &gen, pub, 2, priv, 1, &pub_key, &key) != CKR_OK) return 8;
  for (int i = 0; i < kThreads; ++i) std::thread(caller, sessions[i], key).detach();
  while (g_ready.load() < kThreads) std::this_thread::yield();
  // Long enough for every thread to be deep in its calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (at_word) {
    char byte = 'r';
    if (write(1, &byte, 1) != 1) return 9;
    (void)!read(0, &byte, 1);
  }
  return 0;
}
