// The result codes each PKCS#11 v3.0 entry point may return: the standard's
// "Return values" of the function, with the codes it allows every function
// (CKR_OK, CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_FUNCTION_FAILED, and
// CKR_FUNCTION_NOT_SUPPORTED, the answer of a function a library does not
// offer), every function on a session (CKR_SESSION_HANDLE_INVALID,
// CKR_SESSION_CLOSED, CKR_DEVICE_REMOVED) and every function on a token
// (CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED,
// CKR_TOKEN_NOT_PRESENT) (PKCS#11 v3.0 §5.1).
#pragma once

#include <pkcs11/pkcs11.h>

#include <array>
#include <string_view>

namespace zebp11 {

// Which of the shared sets a function's codes take in besides its own.
enum Scope : unsigned {
  kAnyFunction = 0,
  kOnSession = 1,  // a session handle
  kOnToken = 2,    // a token, through a session or a slot
};

struct FunctionCodes {
  std::string_view name;  // "C_Sign"
  unsigned scope;
  // The function's own list; the zeros after it (CKR_OK) fill the array.
  std::array<CK_RV, 24> own;
};

// The row of the entry point `name`, or null for a name that is none.
[[nodiscard]] const FunctionCodes* codes_of(std::string_view name) noexcept;
// Whether `row` allows `rv`.
[[nodiscard]] bool allows(const FunctionCodes& row, CK_RV rv) noexcept;

}  // namespace zebp11
