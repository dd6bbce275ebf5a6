// The core service API (VRK_*): HSMs, tokens, sessions, logins, digests and
// random numbers over whichever back end start-up selected.
#pragma once

#include "zeb/vrk_records.h"
#include "zeb/vrk_types.h"

typedef ZEB_DEVICE_HSM_INFO VRK_HSM_INFO;
typedef VRK_HSM_INFO* VRK_HSM_INFO_PTR;
typedef ZEB_DEVICE_TOKEN_INFO VRK_TOKEN_INFO;
typedef VRK_TOKEN_INFO* VRK_TOKEN_INFO_PTR;
typedef ZEB_DEVICE_TOKEN_POLICY VRK_TOKEN_POLICY;
typedef VRK_TOKEN_POLICY* VRK_TOKEN_POLICY_PTR;
typedef ZEB_DEVICE_TOKEN_SESSION_INFO VRK_SESSION_INFO;
typedef VRK_SESSION_INFO* VRK_SESSION_INFO_PTR;
typedef ZEB_DEVICE_TKN_USER_LIST VRK_TKN_USER_LIST;
typedef VRK_TKN_USER_LIST* VRK_TKN_USER_LIST_PTR;

// The core's HSM policy: the device record with its FIPS byte kept reserved.
typedef struct VRK_HSM_POLICY {
  uint8_t LoginFailCount;
  uint8_t MaxLoginFailCount;
  uint8_t Res[6];
} VRK_HSM_POLICY;
typedef VRK_HSM_POLICY* VRK_HSM_POLICY_PTR;

// One session object: a private heap copy of a complete device object.
typedef struct VRK_SESS_OBJECT {
  uint32_t u32DataLen;
  uint8_t* pObj;  // malloc'd copy owned by the slot; null: free slot
} VRK_SESS_OBJECT;
static_assert(sizeof(VRK_SESS_OBJECT) == 16);

// "QPX-0326" and its terminator.
inline constexpr size_t VRK_VERSION_LEN = 9;

extern "C" {

// Start-up, listing and login configuration.
VRK_RV VRK_GetVersion(char* vrk_version);
void ZEBVRK_set_log_level(int level);
// The arrays must hold 14 entries: 14 type bytes, 14 x 16 and 14 x 32 bytes
// (the list arguments are flat byte arrays).
VRK_RV VRK_ListHSMs(VRK_UCHAR* pHsmType, VRK_UCHAR** ppHsmSnList, VRK_UCHAR** ppHsmLabelList,
                    VRK_UINT32_PTR pulCount);
VRK_RV VRK_SetHsmSnToLoginConfig(VRK_HSM_SN* sn, VRK_UCHAR hsmtype);
// Why this thread's last file access failed, when the system gave a reason:
// one line naming the file ("cannot read ./HSM.cfg: Permission denied"), cut
// to `u32TextLen` bytes with its terminator; an empty text when there was none.
VRK_RV VRK_GetFileError(char* pText, VRK_UINT32 u32TextLen);
VRK_RV VRK_Initialize(VRK_HANDLE_PTR phHsm);
VRK_RV VRK_Finalize(VRK_HANDLE hHsm);
// The process the caller runs in: a number that stays the same within one
// process and differs from every number its ancestors had before they forked
// it, however it was made (fork(), _Fork(), a raw fork system call). No
// system call where the kernel marks pages wiped in every child
// (MADV_WIPEONFORK), else the process ID with a count of the fork() calls
// that made the process.
VRK_UINT64 VRK_GetProcess(void);
// In a child process, before anything else of the core is used there: forgets
// what the core and its back ends hold for the parent (its sessions with
// their keys and objects, the HSM and session mutexes and every other lock
// that a thread of the parent may have held, cached lists, the link to a
// secure element), without waiting for, unlocking, closing or writing
// anything of the parent's; only its copies of the parent's lock descriptors
// are closed (never unlocked). The core is then as before its first
// VRK_Initialize. One thread, while no other thread of the process is in the
// core.
void VRK_ForgetParentState(void);
// Out of descriptors: lets go of every descriptor the core and its back ends
// keep between calls (held folders, kept files), so that an open the caller
// makes next can have one. From any thread.
void VRK_LetGoOfKept(void);
VRK_RV VRK_GetHsmInfo(VRK_HANDLE hHsm, VRK_HSM_INFO_PTR pHSMInfo);

// Sessions and logins.
VRK_RV VRK_OpenHsmSession(VRK_HANDLE hHsm, VRK_HANDLE_PTR phHsmSession);
VRK_RV VRK_CloseHsmSession(VRK_HANDLE hHsmSession);
VRK_RV VRK_GetHsmSessionInfo(VRK_HANDLE hHsmSession, VRK_SESSION_INFO_PTR pHsmSessionInfo);
VRK_RV VRK_OpenTokenSession(VRK_HANDLE hHsm, VRK_TOKEN_ID* pTokenID, VRK_HANDLE_PTR phSession);
VRK_RV VRK_CloseTokenSession(VRK_HANDLE hSession);
VRK_RV VRK_GetTokenSessionInfo(VRK_HANDLE hSession, VRK_SESSION_INFO_PTR pSessionInfo);
// Whether a token session still stands on the token it was opened on:
// VRK_OK, or VRK_ERR_SESSION_HANDLE for a handle no session has and for a
// session whose token was since deleted or made anew under its ID (a reset,
// a re-initialisation, a deletion and a creation), by this process or
// another. Such a session serves nothing of either token again (its login
// included): close it. A software HSM tells at once, at no cost while the
// token files' change stamp stands (no system call but one look at the
// stamp and the token file every 2 ms of use); a secure element is asked
// (one command) once per 20 ms of the session's use, and a deletion or reset
// there waits that long before it returns, so that a call made after it
// returned is checked afresh. No HSM mutex taken. VRK_ERR_FAILED: a software
// HSM's initialisation of the token waits to be settled and could not be
// now; the session stays, and only this call fails.
VRK_RV VRK_CheckTokenSession(VRK_HANDLE hSession);
VRK_RV VRK_LoginHsmByPin(VRK_HANDLE hHsmSession, VRK_UCHAR_PTR pPin, VRK_UINT32 u32PinLen);
// The administrator login under the name the administration tool uses.
VRK_RV VRK_LoginHsmAdminByPin(VRK_HANDLE hHsmSession, VRK_UCHAR_PTR pPin, VRK_UINT32 u32PinLen);
VRK_RV VRK_LoginHsm(VRK_HANDLE hHsmSession);
VRK_RV VRK_LoginTokenNormalUserByPin(VRK_HANDLE hSession, VRK_UCHAR_PTR pPin, VRK_UINT32 u32PinLen);
VRK_RV VRK_LoginTokenSuperUserByPin(VRK_HANDLE hSession, VRK_UCHAR_PTR pPin, VRK_UINT32 u32PinLen);
VRK_RV VRK_Login(VRK_HANDLE hSession);
VRK_RV VRK_LogoutHsm(VRK_HANDLE hHsmSession);
VRK_RV VRK_LogoutTokenNormalUser(VRK_HANDLE hSession);
VRK_RV VRK_LogoutTokenSuperUser(VRK_HANDLE hSession);
VRK_RV VRK_GetMutexState(VRK_UINT32_PTR pMtxState);

// HSM administration and token management.
VRK_RV VRK_SetHsmLabel(VRK_HANDLE hHsmSession, VRK_UCHAR_PTR pHsmLabel, VRK_UINT32 u32HsmLabelLen);
VRK_RV VRK_SetHsmPin(VRK_HANDLE hHsmSession, VRK_UCHAR_PTR pNewPin, VRK_UINT32 u32NewPinLen);
VRK_RV VRK_GetHsmPolicy(VRK_HANDLE hHsm, VRK_HSM_POLICY_PTR pHsmPolicy);
VRK_RV VRK_SetHsmPolicy(VRK_HANDLE hHsmSession, VRK_HSM_POLICY_PTR pHsmPolicy);
VRK_RV VRK_CreateTknByPin(VRK_HANDLE hHsmSession, VRK_UCHAR_PTR pTknPin, VRK_UINT32 u32TknPinLen,
                          VRK_TOKEN_ID* pTknId);
// Tells `fn`, on this thread, of the token a VRK_CreateTknByPin of this
// thread creates, as it comes to exist (just before the HSM lists it), with
// its 16-byte ID and `pCtx`: before that call returns, and whatever it
// returns. A caller stopped or failing after it so has a token to account
// for: one whose creation then fails is taken back, or stays listed when it
// cannot be (a caller stopped at the moment between finds no such token
// listed). Null `fn`: nobody is told.
typedef void (*VRK_TOKEN_LISTED_CALLBACK)(const VRK_TOKEN_ID* pTknId, VRK_VOID_PTR pCtx);
void VRK_SetTokenListedCallback(VRK_TOKEN_LISTED_CALLBACK fn, VRK_VOID_PTR pCtx);
// VRK_DeleteToken, VRK_ResetVrk and VRK_ResetVrkBySn answer
// VRK_ERR_CHANGE_UNFINISHED when a software HSM committed the change (the
// token is no longer listed; a reset lists none) but could not finish it (a
// token's file or store, a reset's HSM record; the file error names the
// first failure): its record stays, and the next start-up finishes it. A
// reset answers it too when its tokens are gone but its default token could
// not be made (none is listed: run the reset again), or was made (listed)
// but a write of it failed on the way. VRK_ERR_FILES_LEFT: done, but a
// token's file or store was left as it is for the operator, named (one
// behind a link in its folder's place, a store holding the record of an
// object change that cannot be settled). The PIN, unlock and label calls
// answer VRK_ERR_CHANGE_UNFINISHED when the change was written but a sync
// after it failed: the new PIN (unlock, label) holds.
VRK_RV VRK_DeleteToken(VRK_HANDLE hHsmSession, VRK_TOKEN_ID* pTknId);
VRK_RV VRK_ResetVrk(VRK_HANDLE hHsmSession);
VRK_RV VRK_ResetVrkBySn(VRK_HANDLE hHsm, VRK_HSM_SN* Sn);
VRK_RV VRK_ListTokens(VRK_HANDLE hHsm, VRK_TKN_USER_LIST_PTR ptkn_user_list);
VRK_RV VRK_GetTokenInfo(VRK_HANDLE hHsm, VRK_TOKEN_ID* pTokenID, VRK_TOKEN_INFO_PTR pTokenInfo);
VRK_RV VRK_SetTokenLabel(VRK_HANDLE hSession, VRK_UCHAR_PTR pTknLabel, VRK_UINT32 u32TknLabelLen);
VRK_RV VRK_SetTokenNormalUserPin(VRK_HANDLE hSession, VRK_UCHAR_PTR pNewPin, VRK_UINT32 u32NewPinLen);
VRK_RV VRK_SetTokenSuperUserPin(VRK_HANDLE hSession, VRK_UCHAR_PTR pNewPin, VRK_UINT32 u32NewPinLen);
VRK_RV VRK_GetTokenPolicy(VRK_HANDLE hSession, VRK_TOKEN_POLICY_PTR pTknPolicy);
VRK_RV VRK_SetTokenPolicy(VRK_HANDLE hSession, VRK_TOKEN_POLICY_PTR pTknPolicy);
VRK_RV VRK_UnlockTokenNormalUser(VRK_HANDLE hSession, VRK_TOKEN_ID* pTknId);
// Initialises the token of a session whose super user is logged in: its
// label becomes `pTknLabel`; with `pNewSoPin` (a token never initialised),
// its super user's PIN becomes that; without, it is initialised again: its
// objects go, and its user PIN becomes its serial number. On a software HSM
// the token is then made anew (new keys): every other session of it, in any
// process, ends (VRK_CheckTokenSession); a secure element's token keeps its
// keys. On a software HSM it is one recorded change: a failure (no
// descriptor left included) means the token is as it was, objects, PINs and
// label (where a put-back was refused, from the next look of any process
// on); VRK_ERR_CHANGE_UNFINISHED says it stands but a folder's sync failed
// (named), or that what is left of it the next look finishes.
VRK_RV VRK_InitToken(VRK_HANDLE hSession, VRK_UCHAR_PTR pNewSoPin, VRK_UINT32 u32NewSoPinLen, VRK_UCHAR_PTR pTknLabel,
                     VRK_UINT32 u32TknLabelLen);
// The backup image is the device image plus 24 bytes (IV field and salt).
VRK_RV VRK_BackupToken(VRK_HANDLE hSession, VRK_UCHAR_PTR pBackupPin, VRK_UINT32 u32BackupPinLen,
                       VRK_UCHAR_PTR pBackupData, VRK_UINT32_PTR pu32BackupDataLen);
VRK_RV VRK_RestoreToken(VRK_HANDLE hSession, VRK_UCHAR_PTR pBackupPin, VRK_UINT32 u32BackupPinLen,
                        VRK_UCHAR_PTR pBackupData, VRK_UINT32 u32BackupDataLen);
VRK_RV VRK_SetTknKey2Sw(VRK_HANDLE hSession, VRK_UCHAR_PTR pTknKey, VRK_UINT32 u32TknKeyLen, VRK_UCHAR_PTR pSwKey,
                        VRK_UINT32_PTR pu32SwKeyLen);
VRK_RV VRK_SetSwKey2Tkn(VRK_HANDLE hSession, VRK_UCHAR_PTR pSwKey, VRK_UINT32 u32SwKeyLen, VRK_UCHAR_PTR pTknKey,
                        VRK_UINT32_PTR pu32TknKeyLen);
VRK_RV VRK_SetPlainKey2Sw(VRK_HANDLE hSession, VRK_UCHAR_PTR pPlainKey, VRK_UINT32 u32PlainKeyLen,
                          VRK_UCHAR_PTR pSwKey, VRK_UINT32_PTR pu32SwKeyLen);
VRK_RV VRK_SetSwKey2Plain(VRK_HANDLE hSession, VRK_UCHAR_PTR pSwKey, VRK_UINT32 u32SwKeyLen,
                          VRK_UCHAR_PTR pPlainKey, VRK_UINT32_PTR pu32PlainKeyLen);
VRK_RV VRK_GetMechanismList(VRK_UINT32_PTR pMechanismList, VRK_UINT32_PTR pu32Count);
VRK_RV VRK_GetMechanismInfo(VRK_UINT32 ulType, VRK_VOID_PTR pInfo);

// Digest and random numbers (no login needed).
VRK_RV VRK_DigestInit(VRK_HANDLE hSession, VRK_UCHAR HashType);
VRK_RV VRK_DigestUpdate(VRK_HANDLE hSession, VRK_UCHAR_PTR pData, VRK_UINT32 DataLength);
VRK_RV VRK_DigestFinal(VRK_HANDLE hSession, VRK_UCHAR_PTR pDigest, VRK_UINT32_PTR pu32DigestLength);
VRK_RV VRK_Digest(VRK_HANDLE hSession, VRK_UCHAR_PTR pData, VRK_UINT32 DataLength, VRK_UCHAR_PTR pDigest,
                  VRK_UINT32_PTR pu32DigestLength);
VRK_RV VRK_GenerateRandom(VRK_HANDLE hSession, VRK_UINT32 u32DataLength, VRK_UCHAR_PTR pData);

// One caller's operation made of several core calls on this thread: a
// session's token keys checked at their first use in the scope serve the
// rest of it, as within a single core call, and a file a failure names
// (VRK_GetFileError) is one of this scope's. Scopes nest; each begin is ended
// on the thread that began it.
void VRK_BeginCallScope(void);
void VRK_EndCallScope(void);

}  // extern "C"
