// What a caller of the module receives as a result: a code its function may
// return (frame/function_codes.h). The core passes on the codes of its back
// ends, some of which the standard does not know, and some of its own share
// a value with a standard code of another meaning; all are converted where
// the module takes a core result or answers a call (the traced and checked
// calls of p11_log.h, the opening checks, the steps of an operation).
#pragma once

#include <pkcs11/pkcs11.h>

namespace zebp11 {

// True for a value of the PKCS#11 v3.0 result table.
[[nodiscard]] bool is_standard_rv(CK_RV rv) noexcept;
// `rv` when it is a value of the table; any other value by the module's one
// conversion table, and CKR_DEVICE_ERROR where that has no row.
[[nodiscard]] CK_RV ck_rv(CK_RV rv) noexcept;
// `rv` as the entry point `function` ("C_Sign", its __func__) answers it:
// ck_rv's value when the function may return it, else the nearest code it
// may (a wrong PIN's CKR_PIN_INVALID is C_Login's CKR_PIN_INCORRECT, a file
// of the HSM that cannot be had C_Initialize's CKR_FUNCTION_FAILED). For a
// name that is no entry point (a worker's), ck_rv's value.
[[nodiscard]] CK_RV answer(const char* function, CK_RV rv) noexcept;

}  // namespace zebp11
