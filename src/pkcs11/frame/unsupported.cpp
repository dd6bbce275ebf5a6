// Entry points the module answers without work: random seeding, the legacy
// parallel-function calls and the message-based family of PKCS#11 v3.0, plus
// C_GenerateRandom, which draws from the core session's generator.
#include <algorithm>

#include "frame/frame_internal.h"

using zebp11::answer_without_work;

// Every argument is unnamed and ignored, so seeding always answers CKR_RANDOM_SEED_NOT_SUPPORTED.
CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
  return answer_without_work("C_SeedRandom", CKR_RANDOM_SEED_NOT_SUPPORTED);
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) try {
  // No pointer is listed as required, because a null RandomData is allowed when ulRandomLen is 0.
  P11_ENTRY_CHECKS();
  // A zero-length request with a null buffer passes. The loop below then runs no times, and the
  // call returns CKR_OK after the session checks.
  if (RandomData == nullptr && ulRandomLen != 0) return CKR_ARGUMENTS_BAD;
  P11_TRY(P11_CheckSessionExists(hSession));
  VRK_HANDLE hVRK = 0;
  P11_TRY(P11_GetVRKSessionHdle(hSession, &hVRK));
  // The core takes 32-bit lengths: a longer request goes in pieces.
  while (ulRandomLen > 0) {
    // Each piece is at most 0x10000 bytes, so it fits the core's 32-bit length. For example,
    // 0x18000 bytes go as 0x10000 and then 0x8000.
    const auto piece = static_cast<VRK_UINT32>(std::min<CK_ULONG>(ulRandomLen, 0x10000));
    // The first piece that fails returns its code at once. The bytes of earlier pieces are already
    // written to the caller's buffer.
    P11_TRY_CORE(VRK_GenerateRandom(hVRK, piece, RandomData));
    // The pointer and the remaining count advance together, so the loop ends when exactly
    // ulRandomLen bytes have been produced.
    RandomData += piece;
    ulRandomLen -= piece;
  }
  return CKR_OK;
}
// This macro closes the function-try-block opened at the signature.
P11_CATCH_ALL

// Functions do not run in parallel with the application (PKCS#11 v3.0 §5.16).
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
  // Both legacy parallel-function calls answer CKR_FUNCTION_NOT_PARALLEL through
  // answer_without_work. Neither looks at the session handle.
  return answer_without_work("C_GetFunctionStatus", CKR_FUNCTION_NOT_PARALLEL);
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return answer_without_work("C_CancelFunction", CKR_FUNCTION_NOT_PARALLEL); }

// From here to the end, each message-based encrypt, decrypt, sign and verify entry point answers
// CKR_FUNCTION_NOT_SUPPORTED through answer_without_work. Their parameters are unnamed, so no
// buffer or length the caller passes is read here.
CK_RV C_MessageEncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return answer_without_work("C_MessageEncryptInit", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_EncryptMessage(CK_SESSION_HANDLE, CK_VOID_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG,
                       CK_BYTE_PTR, CK_ULONG_PTR) {
  return answer_without_work("C_EncryptMessage", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_EncryptMessageBegin(CK_SESSION_HANDLE, CK_VOID_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
  return answer_without_work("C_EncryptMessageBegin", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_EncryptMessageNext(CK_SESSION_HANDLE, CK_VOID_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR,
                           CK_FLAGS) {
  return answer_without_work("C_EncryptMessageNext", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_MessageEncryptFinal(CK_SESSION_HANDLE) {
  return answer_without_work("C_MessageEncryptFinal", CKR_FUNCTION_NOT_SUPPORTED);
}

// The decrypt family has the same parameter shapes as the encrypt family above it, and gives the
// same answer.
CK_RV C_MessageDecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return answer_without_work("C_MessageDecryptInit", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_DecryptMessage(CK_SESSION_HANDLE, CK_VOID_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG,
                       CK_BYTE_PTR, CK_ULONG_PTR) {
  return answer_without_work("C_DecryptMessage", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_DecryptMessageBegin(CK_SESSION_HANDLE, CK_VOID_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
  return answer_without_work("C_DecryptMessageBegin", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_DecryptMessageNext(CK_SESSION_HANDLE, CK_VOID_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR,
                           CK_FLAGS) {
  return answer_without_work("C_DecryptMessageNext", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_MessageDecryptFinal(CK_SESSION_HANDLE) {
  return answer_without_work("C_MessageDecryptFinal", CKR_FUNCTION_NOT_SUPPORTED);
}

// The sign and verify families take no output ciphertext pair. Their Begin calls carry only the
// parameter block.
CK_RV C_MessageSignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return answer_without_work("C_MessageSignInit", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_SignMessage(CK_SESSION_HANDLE, CK_VOID_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return answer_without_work("C_SignMessage", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_SignMessageBegin(CK_SESSION_HANDLE, CK_VOID_PTR, CK_ULONG) {
  return answer_without_work("C_SignMessageBegin", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_SignMessageNext(CK_SESSION_HANDLE, CK_VOID_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return answer_without_work("C_SignMessageNext", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_MessageSignFinal(CK_SESSION_HANDLE) {
  return answer_without_work("C_MessageSignFinal", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_MessageVerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return answer_without_work("C_MessageVerifyInit", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_VerifyMessage(CK_SESSION_HANDLE, CK_VOID_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
  return answer_without_work("C_VerifyMessage", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_VerifyMessageBegin(CK_SESSION_HANDLE, CK_VOID_PTR, CK_ULONG) {
  return answer_without_work("C_VerifyMessageBegin", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_VerifyMessageNext(CK_SESSION_HANDLE, CK_VOID_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
  return answer_without_work("C_VerifyMessageNext", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_MessageVerifyFinal(CK_SESSION_HANDLE) {
  // Each string passed to answer_without_work is its function's own name, so a new entry point
  // added here should pass its own.
  return answer_without_work("C_MessageVerifyFinal", CKR_FUNCTION_NOT_SUPPORTED);
}
