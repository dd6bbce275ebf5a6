// Entry points of sessions.
#include "frame/frame_internal.h"

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR /*pApplication*/, CK_NOTIFY /*Notify*/,
                    CK_SESSION_HANDLE_PTR phSession) try {
  P11_ENTRY_CHECKS(.required = {phSession});
  // A look at the slot table alone: the token list is read only where the
  // core cannot open the slot's token (P11_OpenSession, which then empties a
  // slot whose token is gone), so that an open costs no listing. A slot
  // without its token opens nothing.
  VRK_UCHAR tknId[P11_TOKEN_ID_LEN];
  P11_TRY(P11_SlotIDtoVRKTokenID(slotID, tknId));
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  if (P11_CheckRWSOExists() && !(flags & CKF_RW_SESSION)) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  P11_TRY(P11_OpenSession(slotID, flags, phSession));
  return CKR_OK;
}
P11_CATCH_ALL

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) try {
  P11_ENTRY_CHECKS();
  // A session whose token is gone or made anew is closed by its check, and
  // answers, as for any later call, that there is no such session.
  P11_TRY(P11_CheckSessionExists(hSession));
  P11_TRY(P11_CloseSession(hSession));
  return CKR_OK;
}
P11_CATCH_ALL

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) try {
  P11_ENTRY_CHECKS();
  // Sessions keep the slot they were opened on, and no slot ID names two
  // tokens: a slot's sessions are its token's alone, and end here whether
  // that token is still there or gone, with no look at the token list.
  P11_TRY(P11_CheckSlotKnown(slotID));
  P11_TRY(P11_CloseAllSession(slotID));
  return CKR_OK;
}
P11_CATCH_ALL

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) try {
  P11_ENTRY_CHECKS(.required = {pInfo}, .session = hSession);
  P11_TRY(P11_GetSessionInfo(hSession, pInfo));
  return CKR_OK;
}
P11_CATCH_ALL

// Operation state cannot be saved: the running operation lives in the core
// session, which has no way to export it.
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return zebp11::answer_without_work("C_GetOperationState", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return zebp11::answer_without_work("C_SetOperationState", CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_SessionCancel(CK_SESSION_HANDLE, CK_FLAGS) {
  return zebp11::answer_without_work("C_SessionCancel", CKR_FUNCTION_NOT_SUPPORTED);
}
