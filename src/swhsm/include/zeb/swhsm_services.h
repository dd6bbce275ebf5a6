// What the core service calls directly in the software back end (software
// device, software object store, software crypto provider). The back end
// implements these; the core selects its tables at start-up for HSM type 1.
#pragma once

#include "zeb/crypto.h"
#include "zeb/device.h"
#include "zeb/storage.h"

extern "C" {

// Reads the software HSM list (at most 4 entries) into three flat arrays:
// one type byte, one 16-byte serial number and one 32-byte label per HSM, each
// array with room for 4 entries. Returns 0, also for an empty or unreadable
// list (count 0).
[[nodiscard]] uint32_t SWD_ListHSMs(uint8_t* pHsmType, uint8_t* pHsmSnList, uint8_t* pHsmLabelList, uint32_t* pulCount);

// One call of the core on this thread, begun and ended around its device
// operations (nested pairs count as one): within it the software device
// checks a token's keys against the token's file once, at their first use.
void SWD_BeginCall(void);
void SWD_EndCall(void);

// A token session stands on the token it was opened on, and on no token
// made anew under its ID since (a reset's default token, one deleted and
// created again, one re-initialised: told by the token's keys, which only
// a making changes). 0 while it does; SWD_ERR_SESSION_HANDLE (0xB3) for a
// handle no session has, and once the token's file is gone or holds another
// token, in this process or another. Costs nothing but a look at the clock
// while the token files' change stamp stands as at the session's last check
// (a stat of the stamp and of the token file once per period); then the
// file is read again. A file that cannot be read (busy, damaged) tells
// nothing: 0. An initialisation of the token whose record waits and cannot
// be settled now (swd_change.h, settle_init_of): SWD_ERR_FAILED (6), the
// session kept as it was: the call fails, and the session goes on once the
// record settles back (it ends, as above, once it settles forward).
[[nodiscard]] uint32_t SWD_CheckTokenSession(ZEB_DEVICE_HANDLE hSession);

// Initialises the token of a session whose super user is logged in, as one
// change: its label becomes `pLabel`; with `pAnew` (the token's store) the
// token is made anew: its objects go (with a store bound), its user PIN
// becomes its serial number, and it gets new keys (MK, MacK), so that every
// other session of it, here or in another process, ends
// (SWD_CheckTokenSession), while this one goes on, on the token as it now
// is; without, its super user's PIN becomes `pSoPin` (a token never
// initialised). A recorded change (TknUser.pending): 0; or
// SWD_ERR_CHANGE_UNFINISHED when it stands but a folder's sync failed
// (named), or what is left of it (the wipe, its record) is finished by the
// next look of any process; any other code means the token is as it was,
// objects, PINs, keys and label, out of descriptors included (where a
// put-back was refused, from the next look on, by the record).
[[nodiscard]] uint32_t SWD_InitToken(ZEB_DEVICE_HANDLE hSession, const uint8_t* pSoPin, uint32_t u32SoPinLen,
                                     const uint8_t* pLabel, uint32_t u32LabelLen, const PERSISTENCY_INPUT* pAnew);

// Whether the software device's tokens keep their objects in the software
// store (the core's pairing for HSM type 1): then a token's creation makes
// its store before the token list names it, a creation undone takes back
// the store it made, and a settled deletion or reset removes the store
// folder of each token it released. Unbound (the default, as for the test
// bed's device, whose tokens keep their objects elsewhere), the device
// touches no store.
void SWD_BindObjectStore(int bound);

// Called on this thread when a token creation's list naming the new token
// (its 16-byte ID) is written and about to be renamed into place, before the
// creation returns: a caller stopped after the rename has a token to
// account for, and was told of it (one stopped just before it was told of a
// token that is then not listed). Null: nobody is told. The core sets it
// around its creating calls.
typedef void (*SWD_TokenListedFn)(const uint8_t* pTknId, void* pCtx);
void SWD_SetTokenListedHook(SWD_TokenListedFn fn, void* pCtx);

// In a child process, for VRK_ForgetParentState: the device's sessions and
// started device, the store's list cache and the provider's sessions (keys,
// random generators) of the parent are forgotten, each lock a thread of the
// parent may have held is a new one, and nothing of the parent's is closed,
// unlocked or written.
void SWD_ForgetParentState(void);
void Sto_ForgetParentState(void);
void SWC_ForgetParentState(void);

// At the end of a start-up (VRK_Finalize): the token folders the store
// holds open are let go; the next start-up judges them again.
void Sto_Finalize(void);

// The software device's table (type word SWD_FUNCTIONS) and the software
// store's table (type word SWStore_FUNCTIONS).
extern const DA_Functions_t swd_functions;
extern const SA_Functions_t swstore_functions;

// Two objects stored as one change of the software store: both files, then
// one list naming both (a crash in between leaves neither listed, and the
// next opening of the token's store removes the files). Indexes are written
// on success only, STO_ERR_CHANGE_UNFINISHED included (both objects stand).
[[nodiscard]] uint32_t Sto_CreateObjectPair(PERSISTENCY_INPUT_PTR pStoInput, uint8_t* pFirst, uint32_t u32FirstLen,
                                            STO_SEOBJ* pFirstEntry, uint8_t* pSecond, uint32_t u32SecondLen,
                                            STO_SEOBJ* pSecondEntry, uint32_t* pu32FirstIndex,
                                            uint32_t* pu32SecondIndex);
// Names a stored object of the software store whose bytes the device
// refused (integrity check failed, too short to be an object) as damaged.
void Sto_NameDamagedObject(PERSISTENCY_INPUT_PTR pStoInput, uint32_t u32ObjectIndex);

// The key-blob cipher under a given key (AES-256-CTR, 1000-byte chunks each
// started from the fixed counter block, which is left in IV). Output may alias
// input; *pu32CipherLength becomes u32PlainDataLength. Errors of the cipher
// are returned.
uint32_t _AES_Encrypt(uint8_t* pAesKey, uint32_t u32AesKeyLength, uint8_t* pPlainData, uint32_t u32PlainDataLength,
                      uint8_t* IV, uint8_t* pCipher, uint32_t* pu32CipherLength);
uint32_t _AES_Decrypt(uint8_t* pAesKey, uint32_t u32AesKeyLength, uint8_t* pCipherData, uint32_t u32CipherDataLength,
                      uint8_t* IV, uint8_t* pPlain, uint32_t* pu32PlainLength);

// Software crypto provider sessions (20 slots). Unknown handles give
// VRK_ERR_SESSION_HANDLE; an open with all slots taken VRK_ERR_SESSION_COUNT.
[[nodiscard]] uint32_t SWC_OpenSession(uint32_t* phSwCryptoSession);
[[nodiscard]] uint32_t SWC_CloseSession(uint32_t hSwCryptoSession);
// Master key: exactly 32 bytes; any other length is refused with
// VRK_ERR_ARGUMENTS and the old key stays.
[[nodiscard]] uint32_t SWC_SetMK(uint32_t hSwCryptoSession, uint8_t* pSwMK, uint32_t u32SwMKLen);
[[nodiscard]] uint32_t SWC_GetMK(uint32_t hSwCryptoSession, uint8_t* pSwMK, uint32_t* pu32SwMKLen);
[[nodiscard]] uint32_t SWC_ClearMK(uint32_t hSwCryptoSession);
// Fresh CTR_DRBG (AES-128 with derivation function) per call, seeded from the
// OS random source; u32DataLength bytes in one request.
[[nodiscard]] uint32_t SWC_Drbg_SEED(uint32_t hSWCryptoSession, uint8_t* pData, uint32_t u32DataLength);
[[nodiscard]] uint32_t SWC_DigestInit(uint32_t hSWCryptoSession, uint8_t HashType);
[[nodiscard]] uint32_t SWC_DigestUpdate(uint32_t hSWCryptoSession, uint8_t* pData, uint32_t DataLength);
[[nodiscard]] uint32_t SWC_DigestFinal(uint32_t hSWCryptoSession, uint8_t* pDigest, uint32_t* pu32DigestLength);
// Block padding (no session).
uint32_t SWC_Padding(uint8_t PaddingType, uint32_t BlockSize, uint8_t* pData, uint32_t DataLength, uint8_t* pDataOut,
                     uint32_t* pDataOutLength);
uint32_t SWC_Unpadding(uint8_t PaddingType, uint32_t BlockSize, uint8_t* pData, uint32_t DataLength,
                       uint8_t* pDataOut, uint32_t* pDataOutLength);

// Crypto tables of the software provider (type word SWC_FUNCTIONS).
extern const C_AESFunc_t SWC_AESFunc;
extern const C_RSAFunc_t SWC_RSAFunc;
extern const C_ECCFunc_t SWC_ECCFunc;
extern const C_KeyBlobFunc_t SWC_KeyBlobFunc;
extern const C_KdfFunc_t SWC_KdfFunc;

// DER encoding of an ECDSA signature (r, s each rsLen big-endian bytes, not
// zero); *pDerLen is capacity in, length out. VRK_OK, VRK_ERR_ARGUMENTS or
// VRK_ERR_BUFFER_TOO_SMALL.
[[nodiscard]] uint32_t SignatureToDER(uint8_t* r, uint8_t* s, uint32_t rsLen, uint8_t* pDer, uint32_t* pDerLen);
// Strict DER reader: r and s without sign bytes; *pRLen and *pSLen are the
// capacities in (the curve's length) and the value lengths out. A malformed
// encoding, or an r or s longer than its capacity, gives
// VRK_ERR_SIGNATURE_INVALID.
uint32_t SignatureDERToRS(uint8_t* pDer, uint32_t derLen, uint8_t* r, uint8_t* s, uint32_t* pRLen,
                          uint32_t* pSLen);
// An EC public point (x || y, without 0x04) to and from a DER
// SubjectPublicKeyInfo on a named curve (ecc_crv_t id); *pPubKeyDerLen and
// *pQLen are capacity in, length out. VRK_OK, VRK_ERR_ARGUMENTS (malformed,
// unknown curve) or VRK_ERR_BUFFER_TOO_SMALL.
[[nodiscard]] uint32_t ECCPubkeyToDER(uint8_t Curve, uint8_t* QKey, uint32_t QLen, uint8_t* pPubKeyDer, uint32_t* pPubKeyDerLen);
uint32_t ECCPubkeyDERToQ(uint8_t* pPubKeyDer, uint32_t PubkeyDerLen, uint8_t* pCurve, uint8_t* QKey,
                         uint32_t* pQLen);

}  // extern "C"
