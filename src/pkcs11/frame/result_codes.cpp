// The one conversion of results: back-end codes outside the PKCS#11 v3.0
// table by the codes that have a standard meaning, then any code an entry
// point may not return by the nearest one it may.
#include "frame/result_codes.h"

#include <pkcs11/ckr_names.h>

#include "frame/function_codes.h"

namespace zebp11 {
namespace {

struct Conversion {
  CK_RV from;
  CK_RV to;
};

constexpr Conversion kConversions[] = {
    // The core session has the other user logged in (PKCS#11 v3.0 §5.6,
    // C_Login).
    {0x521, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    // The device's session table is full.
    {0x580, CKR_SESSION_COUNT},
    {0x2032, CKR_SESSION_COUNT},
    // The secure element does not implement the command.
    {0x2200, CKR_FUNCTION_NOT_SUPPORTED},
};

// The last value of the v3.0 table; the names table also holds later ones.
constexpr CK_RV kLastOfV30 = CKR_OPERATION_CANCEL_FAILED;

// What a code says, in the codes of the functions that may not return it,
// tried in turn; a function that takes none of them fails plainly
// (CKR_FUNCTION_FAILED, which every function may return).
struct Nearest {
  CK_RV from;
  CK_RV to[3];
};

constexpr Nearest kNearest[] = {
    // A PIN the token does not hold, or could not hold, is not its PIN.
    {CKR_PIN_INVALID, {CKR_PIN_INCORRECT}},
    {CKR_PIN_LEN_RANGE, {CKR_PIN_INCORRECT}},
    // Every object is private: without the user's login there is none to
    // name, nothing to write, and no operation to go on with.
    {CKR_USER_NOT_LOGGED_IN, {CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED}},
    {CKR_OBJECT_HANDLE_INVALID, {CKR_KEY_HANDLE_INVALID}},
    {CKR_KEY_HANDLE_INVALID, {CKR_OBJECT_HANDLE_INVALID}},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, {CKR_KEY_TYPE_INCONSISTENT}},
    // A single-part call while a multi-part operation runs: no operation of
    // its kind does.
    {CKR_OPERATION_ACTIVE, {CKR_OPERATION_NOT_INITIALIZED}},
    // The input of the other direction, or an argument out of range.
    {CKR_DATA_LEN_RANGE, {CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_ARGUMENTS_BAD}},
    {CKR_DATA_INVALID, {CKR_ENCRYPTED_DATA_INVALID, CKR_ARGUMENTS_BAD}},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, {CKR_DATA_LEN_RANGE, CKR_ARGUMENTS_BAD}},
    {CKR_ENCRYPTED_DATA_INVALID, {CKR_DATA_INVALID, CKR_ARGUMENTS_BAD}},
    {CKR_SIGNATURE_LEN_RANGE, {CKR_ARGUMENTS_BAD}},
    // A template's entry the function cannot take.
    {CKR_TEMPLATE_INCONSISTENT, {CKR_ATTRIBUTE_VALUE_INVALID, CKR_ARGUMENTS_BAD}},
    {CKR_TEMPLATE_INCOMPLETE, {CKR_ATTRIBUTE_VALUE_INVALID, CKR_ARGUMENTS_BAD}},
    {CKR_ATTRIBUTE_VALUE_INVALID, {CKR_ARGUMENTS_BAD}},
    {CKR_ATTRIBUTE_TYPE_INVALID, {CKR_ARGUMENTS_BAD}},
    {CKR_KEY_SIZE_RANGE, {CKR_ATTRIBUTE_VALUE_INVALID}},
    // An Init without its mechanism.
    {CKR_ARGUMENTS_BAD, {CKR_MECHANISM_INVALID}},
    // The core's own codes that share a standard value: an operation
    // running (0x51), a session's objects full (0x160), no mechanism
    // information (0x08), a file of the HSM that cannot be read or written
    // (0x50) and a path the HSM forms that would be too long (0x150).
    {CKR_FUNCTION_NOT_PARALLEL, {CKR_OPERATION_ACTIVE}},
    {CKR_SAVED_STATE_INVALID, {CKR_DEVICE_MEMORY, CKR_HOST_MEMORY}},
    {CKR_NO_EVENT, {CKR_MECHANISM_INVALID}},
    {CKR_FUNCTION_CANCELED, {CKR_DEVICE_ERROR}},
    {CKR_BUFFER_TOO_SMALL, {CKR_DEVICE_ERROR}},
    // The token or its session gone.
    {CKR_TOKEN_NOT_PRESENT, {CKR_SESSION_HANDLE_INVALID, CKR_SLOT_ID_INVALID}},
    {CKR_SESSION_COUNT, {CKR_DEVICE_MEMORY}},
    {CKR_MUTEX_BAD, {CKR_GENERAL_ERROR}},
};

}  // namespace

bool is_standard_rv(CK_RV rv) noexcept { return rv <= kLastOfV30 && zeb::ckr_name(rv) != nullptr; }

CK_RV ck_rv(CK_RV rv) noexcept {
  if (is_standard_rv(rv)) return rv;
  for (const Conversion& c : kConversions) {
    if (c.from == rv) return c.to;
  }
  return CKR_DEVICE_ERROR;
}

CK_RV answer(const char* function, CK_RV rv) noexcept {
  rv = ck_rv(rv);
  const FunctionCodes* row = function != nullptr ? codes_of(function) : nullptr;
  if (row == nullptr || allows(*row, rv)) return rv;
  for (const Nearest& n : kNearest) {
    if (n.from != rv) continue;
    for (const CK_RV to : n.to) {
      if (to != CKR_OK && allows(*row, to)) return to;
    }
  }
  return CKR_FUNCTION_FAILED;
}

}  // namespace zebp11
