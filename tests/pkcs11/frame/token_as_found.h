// What a process finds of slot 0's token, for the tests of C_InitToken's
// faults: its label, which PINs open it, and its objects' values. The token
// the tests set up has the label "before", the SO PIN kSoPin, the user PIN
// kUserPin and two data objects ("first", "second"); initialised again it
// has the label "after", the same SO PIN, its serial number as its user PIN
// and no object.
#pragma once

#include <cstring>
#include <string>

#include "support/p11_module.h"

namespace zt {

inline constexpr char kSoPin[] = "so-pin-12345";
inline constexpr char kUserPin[] = "user-pin-1234";

// A PKCS#11 label field: `text`, blank padded.
struct Label {
  explicit Label(const std::string& text) {
    std::memset(bytes, ' ', sizeof bytes);
    std::memcpy(bytes, text.data(), text.size());
  }
  CK_UTF8CHAR bytes[32];
};

// Sets up slot 0's token as the tests start from it (label "before", the SO
// PIN, the user PIN, two data objects), through the module started for it:
// 0, or the number of the step that failed.
inline int fill_token(CK_FUNCTION_LIST_3_0* p11) {
  CK_SESSION_HANDLE s = 0;
  const Label before("before");
  if (p11->C_Initialize(nullptr) != CKR_OK) return 1;
  if (p11->C_InitToken(0, p11_bytes(kSoPin), std::strlen(kSoPin), const_cast<CK_UTF8CHAR*>(before.bytes)) != CKR_OK) {
    return 2;
  }
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 3;
  if (p11->C_Login(s, CKU_SO, p11_bytes(kSoPin), std::strlen(kSoPin)) != CKR_OK) return 4;
  if (p11->C_InitPIN(s, p11_bytes(kUserPin), std::strlen(kUserPin)) != CKR_OK) return 5;
  (void)p11->C_Logout(s);
  if (p11->C_Login(s, CKU_USER, p11_bytes(kUserPin), std::strlen(kUserPin)) != CKR_OK) return 6;
  for (const char* value : {"first", "second"}) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_VALUE, const_cast<char*>(value), std::strlen(value)}};
    CK_OBJECT_HANDLE h = 0;
    if (p11->C_CreateObject(s, t, 3, &h) != CKR_OK) return 7;
  }
  return p11->C_Finalize(nullptr) == CKR_OK ? 0 : 8;
}

// The values of the objects a session with a login finds.
inline std::string objects_seen(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s) {
  std::string out;
  if (p11->C_FindObjectsInit(s, nullptr, 0) != CKR_OK) return " (no search)";
  CK_OBJECT_HANDLE h[16];
  CK_ULONG n = 0;
  (void)p11->C_FindObjects(s, h, 16, &n);
  (void)p11->C_FindObjectsFinal(s);
  for (CK_ULONG i = 0; i < n; ++i) {
    char value[64] = {};
    CK_ATTRIBUTE a{CKA_VALUE, value, sizeof value};
    const CK_RV rv = p11->C_GetAttributeValue(s, h[i], &a, 1);
    out += ' ';
    out += rv == CKR_OK ? std::string(value, a.ulValueLen) : std::string("(unreadable)");
  }
  return out;
}

// What a started module finds of slot 0's token: its label, which of the
// PINs known open it, and, logged in, its objects.
inline std::string token_seen(CK_FUNCTION_LIST_3_0* p11, const std::string& serial) {
  std::string out;
  CK_TOKEN_INFO info{};
  if (p11->C_GetTokenInfo(0, &info) != CKR_OK) return "no token";
  out += "label \"" + p11_text(info.label) + "\"";
  CK_SESSION_HANDLE s = 0;
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return out;
  // The SO PIN the test knows, and the user PIN as it was set or as an
  // initialisation makes it (the serial number).
  const bool so = p11->C_Login(s, CKU_SO, p11_bytes(kSoPin), std::strlen(kSoPin)) == CKR_OK;
  out += so ? ", SO PIN as set" : ", SO PIN changed";
  if (so) (void)p11->C_Logout(s);
  std::string user = "neither";
  if (p11->C_Login(s, CKU_USER, p11_bytes(kUserPin), std::strlen(kUserPin)) == CKR_OK) {
    user = "as set";
  } else if (p11->C_Login(s, CKU_USER, p11_bytes(serial), serial.size()) == CKR_OK) {
    user = "the serial number";
  }
  out += ", user PIN " + user + ", objects:";
  if (user != "neither") out += objects_seen(p11, s);
  (void)p11->C_CloseSession(s);
  return out;
}

// The same as a fresh process finds it: the module started and finalised.
inline std::string token_as_found(CK_FUNCTION_LIST_3_0* p11, const std::string& serial) {
  if (p11->C_Initialize(nullptr) != CKR_OK) return "no start-up";
  const std::string out = token_seen(p11, serial);
  (void)p11->C_Finalize(nullptr);
  return out;
}

}  // namespace zt
