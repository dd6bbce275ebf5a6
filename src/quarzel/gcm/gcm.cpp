// GCM and GMAC API: argument and state checks around the processing routines.
#include <cstring>
#include <initializer_list>

#include "blockcipher/cipher_info.h"
#include "gcm/gcm_internal.h"
#include "quarzel/ct.h"
#include "quarzel/gcm.h"
#include "quarzel/secure.h"
#include "seams.h"

using namespace quarzel::gcm;

namespace {

// Function codes for the error words. The gmac_ key, IV and init calls forward to the GCM calls
// and so report under kFnKeySetup and kFnIvSetup.
constexpr uint32_t kFnKeySetup = 0x65, kFnIvSetup = 0x67, kFnAadSetup = 0x68, kFnEnc = 0x70, kFnDec = 0x74,
                   kFnGmac = 0x83;
// kReasonFlag also reports a tag length that the tag-length rules reject.
constexpr uint8_t kReasonNull = 0x05, kReasonOutSmall = 0x06, kReasonState = 0x08, kReasonType = 0x32,
                  kReasonKeyLen = 0x36, kReasonFlag = 0x3C;

// Builds the error word without touching a context, which is all that can be done when ctx itself
// is null. Every failure with a non-null context goes through fail.
constexpr quarzel_ret_t err(uint32_t fn, uint8_t reason) { return quarzel_err(QZ_MOD_BLOCKCIPHER, fn, reason); }

// Clears the key schedule, H and its powers, the GHASH accumulator, the encrypted J0 and the
// counter block. State, lengths and function pointers stay, and the state written afterwards is
// what stops further use.
void wipe_secrets(gcm_ctx_t* ctx) {
  quarzel::secure_wipe(ctx->round_key, sizeof ctx->round_key);
  quarzel::secure_wipe(ctx->h_val, sizeof ctx->h_val);
  quarzel::secure_wipe(ctx->h_pow, sizeof ctx->h_pow);
  quarzel::secure_wipe(ctx->x_val, sizeof ctx->x_val);
  quarzel::secure_wipe(ctx->e0_val, sizeof ctx->e0_val);
  quarzel::secure_wipe(ctx->iv, sizeof ctx->iv);
}

// Every failure ends in the error state, which only gcm_key_setup leaves, so
// the key material can go.
quarzel_ret_t fail(gcm_ctx_t* ctx, quarzel_ret_t word) {
  // The wipe happens whatever the earlier state was, so a failed call also discards a message in
  // progress.
  wipe_secrets(ctx);
  ctx->state = GCM_STATE_ERROR;
  return word;
}

// A final state likewise needs a new key set-up.
void finish(gcm_ctx_t* ctx, uint32_t state) {
  // ENC_FINAL, DEC_FINAL and GMAC_FINAL are in none of the accepted state lists, so only
  // gcm_key_setup moves the context on.
  wipe_secrets(ctx);
  ctx->state = state;
}

bool state_in(const gcm_ctx_t* ctx, std::initializer_list<uint32_t> states) {
  for (uint32_t s : states) {
    if (ctx->state == s) return true;
  }
  return false;
}

bool valid_flag(cipher_flag_t f) { return f == CIPHER_FLAG_NOT_FINAL || f == CIPHER_FLAG_IS_FINAL; }

bool known_cipher(const gcm_ctx_t* ctx) {
  // A second guard besides the state: the cipher stored at key setup must still resolve, with the
  // stored block size, since block_size picks the 16-byte or 8-byte path.
  const quarzel::bc::CipherInfo* info = quarzel::bc::find_cipher(ctx->cipher);
  return info != nullptr && info->block_size == ctx->block_size;
}

bool is_des(const gcm_ctx_t* ctx) { return ctx->block_size == 8; }

// The tag-length rule of encryption and GMAC: AES lengths as SP 800-38D
// allows; DES and TDES always give 8 bytes and need room for them.
bool apply_enc_tag_len(const gcm_ctx_t* ctx, uint32_t* tag_len) {
  if (is_des(ctx)) {
    // *tag_len is rewritten on both paths, so the caller learns the length used: a DES request of
    // 16 becomes 8 and passes, while a request of 4 becomes 8 but fails.
    const bool ok = *tag_len >= 8;
    *tag_len = 8;
    return ok;
  }
  // An AES length that aes_tag_len_ok rejects is replaced by 16 before the failure is returned.
  if (!aes_tag_len_ok(*tag_len)) {
    *tag_len = 16;
    return false;
  }
  return true;
}

// Common checks of the data calls; returns 0 or the failure word.
quarzel_ret_t check_data_call(gcm_ctx_t* ctx, uint32_t fn, std::initializer_list<uint32_t> states,
                              cipher_flag_t flag, uint32_t data_in_len, const uint8_t* data_in,
                              uint32_t* data_out_len, const uint8_t* data_out) {
  // Pointers are needed only when there is input. A zero-length call may pass nulls, and with a
  // null data_out_len the size check below is skipped.
  if (data_in_len != 0 && (data_in == nullptr || data_out_len == nullptr || data_out == nullptr)) {
    return err(fn, kReasonNull);
  }
  if (!state_in(ctx, states)) return err(fn, kReasonState);
  if (!valid_flag(flag)) return err(fn, kReasonFlag);
  if (!known_cipher(ctx)) return err(fn, kReasonType);
  // *data_out_len is set before the size check, so a short buffer still reports the size needed.
  // For example, 20 bytes in with room for 16 leaves 20 there and returns kReasonOutSmall, and the
  // caller's fail then ends the message.
  if (data_out_len != nullptr) {
    const bool small = *data_out_len < data_in_len;
    *data_out_len = data_in_len;
    if (small) return err(fn, kReasonOutSmall);
  }
  return 0;
}

}  // namespace

extern "C" {

quarzel_ret_t gcm_key_setup(gcm_ctx_t* ctx, cipher_type_t type, uint32_t key_len, const uint8_t* key) {
  // A null context cannot take the error state, so only the word is returned.
  if (ctx == nullptr) return err(kFnKeySetup, kReasonNull);
  // From here on a failure puts an existing context in the error state, wiping any key already in
  // it.
  if (key == nullptr) return fail(ctx, err(kFnKeySetup, kReasonNull));
  const quarzel::bc::CipherInfo* info = quarzel::bc::find_cipher(type);
  if (info == nullptr) return fail(ctx, err(kFnKeySetup, kReasonType));
  if (key_len != info->key_len) return fail(ctx, err(kFnKeySetup, kReasonKeyLen));
  // Zeroing the whole context first makes every length and accumulator start at zero. iv_process
  // relies on iv_len being zero to recognise the first IV chunk.
  quarzel::secure_wipe(ctx, sizeof *ctx);
  ctx->block_size = info->block_size;
  ctx->accel = quarzel::bc::accel_for(*info);
  // Only the encryption direction is expanded, since counter mode and H use the forward cipher for
  // both directions.
  info->key_expansion(CIPHER_DIR_ENC, key_len, key, ctx->round_key);
  ctx->fp_algo_calc = info->encrypt;
  if (info->is_des) {
    // The 64-bit and AES routine sets lead to the same shared code in gcm_modes.cpp, which
    // branches on block_size.
    ctx->fp_gcm_aad = mode_gcm64_aad_process;
    ctx->fp_gcm_data = mode_gcm64_data_process;
    ctx->fp_gcm_final = mode_gcm64_final;
  } else {
    ctx->fp_gcm_aad = mode_gcm_aad_process;
    ctx->fp_gcm_data = mode_gcm_data_process;
    ctx->fp_gcm_final = mode_gcm_final;
  }
  ctx->key_len = key_len;
  ctx->cipher = type;
  const uint8_t zero[16] = {};
  // H is the encryption of a zero block, and 16 zero bytes cover either block size.
  ctx->fp_algo_calc(0, key_len, zero, ctx->round_key, ctx->h_val);
#if QZ_HAVE_AESNI
  // init_powers reads h_val, so it must come after H is computed. wide selects the VAES path in
  // data_process.
  if (ctx->accel == static_cast<uint32_t>(quarzel::CipherAccel::kAesNi)) {
    ctx->wide = vaes::cpu_supported() ? 1 : 0;
#if ZEB_TEST_SEAMS
    if (quarzel::seams::gcm_narrow.load(std::memory_order_relaxed)) ctx->wide = 0;
#endif
    clmul::init_powers(ctx);
  }
#endif
  ctx->state = GCM_STATE_KEY_SET;
  return 0;
}

quarzel_ret_t gcm_iv_setup(gcm_ctx_t* ctx, cipher_flag_t flag_final, uint32_t iv_len, const uint8_t* iv) {
  if (ctx == nullptr) return err(kFnIvSetup, kReasonNull);
  if (iv == nullptr && iv_len != 0) return fail(ctx, err(kFnIvSetup, kReasonNull));
  // Only a fresh key or a partial IV accepts IV bytes, so a second message needs a new
  // gcm_key_setup, which also resets the counter and lengths.
  if (!state_in(ctx, {GCM_STATE_KEY_SET, GCM_STATE_IV_PARTIAL})) return fail(ctx, err(kFnIvSetup, kReasonState));
  if (!valid_flag(flag_final)) return fail(ctx, err(kFnIvSetup, kReasonFlag));
  if (!known_cipher(ctx)) return fail(ctx, err(kFnIvSetup, kReasonType));
  // A final first call with 12 bytes (or 4 with 8-byte blocks) becomes J0 directly. Any other IV
  // is hashed, and non-final chunks must be whole blocks.
  const quarzel_ret_t ret = is_des(ctx) ? mode_gcm64_iv_process(ctx, flag_final, iv_len, iv)
                                        : mode_gcm_iv_process(ctx, flag_final, iv_len, iv);
  if (ret != 0) return fail(ctx, ret);
  ctx->state = flag_final == CIPHER_FLAG_IS_FINAL ? GCM_STATE_IV_DONE : GCM_STATE_IV_PARTIAL;
  return 0;
}

quarzel_ret_t gcm_aad_setup(gcm_ctx_t* ctx, cipher_flag_t flag_final, uint32_t aad_len, const uint8_t* aad) {
  if (ctx == nullptr) return err(kFnAadSetup, kReasonNull);
  if (aad == nullptr && aad_len != 0) return fail(ctx, err(kFnAadSetup, kReasonNull));
  // AAD is optional: encryption and decryption also accept IV_DONE.
  if (!state_in(ctx, {GCM_STATE_IV_DONE, GCM_STATE_AAD_PARTIAL})) return fail(ctx, err(kFnAadSetup, kReasonState));
  if (!valid_flag(flag_final)) return fail(ctx, err(kFnAadSetup, kReasonFlag));
  const quarzel_ret_t ret = ctx->fp_gcm_aad(ctx, flag_final, aad_len, aad);
  if (ret != 0) return fail(ctx, ret);
  ctx->state = flag_final == CIPHER_FLAG_IS_FINAL ? GCM_STATE_AAD_DONE : GCM_STATE_AAD_PARTIAL;
  return 0;
}

quarzel_ret_t gcm_init(gcm_ctx_t* ctx, cipher_type_t type, uint32_t key_len, const uint8_t* key, uint32_t iv_len,
                       const uint8_t* iv, uint32_t aad_len, const uint8_t* aad) {
  quarzel_ret_t ret = gcm_key_setup(ctx, type, key_len, key);
  if (ret == 0) ret = gcm_iv_setup(ctx, CIPHER_FLAG_IS_FINAL, iv_len, iv);
  // Runs even with no AAD: an empty final chunk with a null pointer passes and only moves the
  // state to AAD_DONE.
  if (ret == 0) ret = gcm_aad_setup(ctx, CIPHER_FLAG_IS_FINAL, aad_len, aad);
  return ret;
}

quarzel_ret_t gcm_auth_enc(gcm_ctx_t* ctx, cipher_flag_t flag_final, uint32_t data_in_len, const uint8_t* data_in,
                           uint32_t* data_out_len, uint8_t* data_out, uint32_t* tag_len, uint8_t* tag) {
  if (ctx == nullptr) return err(kFnEnc, kReasonNull);
  // DECRYPTING is refused here, so one message runs in one direction only.
  quarzel_ret_t ret = check_data_call(ctx, kFnEnc, {GCM_STATE_IV_DONE, GCM_STATE_AAD_DONE, GCM_STATE_ENCRYPTING},
                                      flag_final, data_in_len, data_in, data_out_len, data_out);
  if (ret != 0) return fail(ctx, ret);
  // Non-final chunks must be whole blocks, which data_process checks, and they ignore the tag
  // arguments, so the update wrapper passes nulls.
  if (flag_final == CIPHER_FLAG_NOT_FINAL) {
    ret = ctx->fp_gcm_data(ctx, CIPHER_DIR_ENC, flag_final, data_in_len, data_in, data_out);
    if (ret != 0) return fail(ctx, ret);
    ctx->state = GCM_STATE_ENCRYPTING;
    return 0;
  }
  if (tag_len == nullptr || tag == nullptr) return fail(ctx, err(kFnEnc, kReasonNull));
  // The tag length is settled before any data is processed, so a bad length fails with no output
  // written.
  if (!apply_enc_tag_len(ctx, tag_len)) return fail(ctx, err(kFnEnc, kReasonFlag));
  ret = ctx->fp_gcm_data(ctx, CIPHER_DIR_ENC, flag_final, data_in_len, data_in, data_out);
  if (ret == 0) ret = ctx->fp_gcm_final(ctx, *tag_len, tag);
  if (ret != 0) return fail(ctx, ret);
  finish(ctx, GCM_STATE_ENC_FINAL);
  return 0;
}

quarzel_ret_t gcm_auth_enc_update(gcm_ctx_t* ctx, uint32_t data_in_len, const uint8_t* data_in,
                                  uint32_t* data_out_len, uint8_t* data_out) {
  return gcm_auth_enc(ctx, CIPHER_FLAG_NOT_FINAL, data_in_len, data_in, data_out_len, data_out, nullptr, nullptr);
}

quarzel_ret_t gcm_auth_enc_final(gcm_ctx_t* ctx, uint32_t data_in_len, const uint8_t* data_in,
                                 uint32_t* data_out_len, uint8_t* data_out, uint32_t* tag_len, uint8_t* tag) {
  return gcm_auth_enc(ctx, CIPHER_FLAG_IS_FINAL, data_in_len, data_in, data_out_len, data_out, tag_len, tag);
}

quarzel_ret_t gcm_auth_dec(gcm_ctx_t* ctx, cipher_flag_t flag_final, uint32_t data_in_len, const uint8_t* data_in,
                           uint32_t tag_len, const uint8_t* tag, uint32_t* data_out_len, uint8_t* data_out,
                           uint32_t* valid) {
  if (ctx == nullptr) return err(kFnDec, kReasonNull);
  quarzel_ret_t ret = check_data_call(ctx, kFnDec, {GCM_STATE_IV_DONE, GCM_STATE_AAD_DONE, GCM_STATE_DECRYPTING},
                                      flag_final, data_in_len, data_in, data_out_len, data_out);
  if (ret != 0) return fail(ctx, ret);
  if (flag_final == CIPHER_FLAG_NOT_FINAL) {
    ret = ctx->fp_gcm_data(ctx, CIPHER_DIR_DEC, flag_final, data_in_len, data_in, data_out);
    if (ret != 0) return fail(ctx, ret);
    ctx->state = GCM_STATE_DECRYPTING;
    return 0;
  }
  if (tag == nullptr || valid == nullptr) return fail(ctx, err(kFnDec, kReasonNull));
  // Here tag_len is an input and is never rewritten: 8-byte-block ciphers need exactly 8.
  if (is_des(ctx) ? tag_len != 8 : !aes_tag_len_ok(tag_len)) return fail(ctx, err(kFnDec, kReasonFlag));
  // data_out holds plaintext before the tag is checked. The computed tag fills a 16-byte buffer
  // that the received tag is compared against.
  ret = ctx->fp_gcm_data(ctx, CIPHER_DIR_DEC, flag_final, data_in_len, data_in, data_out);
  quarzel::SecretArray<16> computed;
  if (ret == 0) ret = ctx->fp_gcm_final(ctx, tag_len, computed.data());
  if (ret != 0) {
    // A processing failure also wipes this call's output.
    if (data_in_len != 0) quarzel::secure_wipe(data_out, data_in_len);
    return fail(ctx, ret);
  }
  const bool match = quarzel::ct::declassify(quarzel::ct_equal(computed.data(), tag, tag_len));  // the verdict is output
  *valid = match ? GCM_TAG_VALID : GCM_TAG_INVALID;
  // No unauthenticated plaintext from this call is left behind.
  if (!match && data_in_len != 0) quarzel::secure_wipe(data_out, data_in_len);
  // 0 is returned whether or not the tag matched, so a caller must test *valid.
  finish(ctx, GCM_STATE_DEC_FINAL);
  return 0;
}

quarzel_ret_t gcm_auth_dec_update(gcm_ctx_t* ctx, uint32_t data_in_len, const uint8_t* data_in,
                                  uint32_t* data_out_len, uint8_t* data_out) {
  return gcm_auth_dec(ctx, CIPHER_FLAG_NOT_FINAL, data_in_len, data_in, 0, nullptr, data_out_len, data_out, nullptr);
}

quarzel_ret_t gcm_auth_dec_final(gcm_ctx_t* ctx, uint32_t data_in_len, const uint8_t* data_in, uint32_t tag_len,
                                 const uint8_t* tag, uint32_t* data_out_len, uint8_t* data_out, uint32_t* valid) {
  return gcm_auth_dec(ctx, CIPHER_FLAG_IS_FINAL, data_in_len, data_in, tag_len, tag, data_out_len, data_out, valid);
}

quarzel_ret_t gcm_auth_enc_onestep(cipher_type_t type, uint32_t key_len, const uint8_t* key, uint32_t iv_len,
                                   const uint8_t* iv, uint32_t aad_len, const uint8_t* aad, uint32_t data_in_len,
                                   const uint8_t* data_in, uint32_t* data_out_len, uint8_t* data_out,
                                   uint32_t* tag_len, uint8_t* tag) {
  gcm_ctx_t ctx;
  // The local context is wiped on every return, including the early one after a failed gcm_init.
  quarzel::WipeOnExit<gcm_ctx_t> wipe(ctx);
  const quarzel_ret_t ret = gcm_init(&ctx, type, key_len, key, iv_len, iv, aad_len, aad);
  if (ret != 0) return ret;
  return gcm_auth_enc(&ctx, CIPHER_FLAG_IS_FINAL, data_in_len, data_in, data_out_len, data_out, tag_len, tag);
}

quarzel_ret_t gcm_auth_dec_onestep(cipher_type_t type, uint32_t key_len, const uint8_t* key, uint32_t iv_len,
                                   const uint8_t* iv, uint32_t aad_len, const uint8_t* aad, uint32_t data_in_len,
                                   const uint8_t* data_in, uint32_t tag_len, const uint8_t* tag,
                                   uint32_t* data_out_len, uint8_t* data_out, uint32_t* valid) {
  gcm_ctx_t ctx;
  quarzel::WipeOnExit<gcm_ctx_t> wipe(ctx);
  const quarzel_ret_t ret = gcm_init(&ctx, type, key_len, key, iv_len, iv, aad_len, aad);
  if (ret != 0) return ret;
  return gcm_auth_dec(&ctx, CIPHER_FLAG_IS_FINAL, data_in_len, data_in, tag_len, tag, data_out_len, data_out, valid);
}

quarzel_ret_t gmac_key_setup(gcm_ctx_t* ctx, cipher_type_t type, uint32_t key_len, const uint8_t* key) {
  return gcm_key_setup(ctx, type, key_len, key);
}

quarzel_ret_t gmac_iv_setup(gcm_ctx_t* ctx, cipher_flag_t flag_final, uint32_t iv_len, const uint8_t* iv) {
  return gcm_iv_setup(ctx, flag_final, iv_len, iv);
}

quarzel_ret_t gmac_init(gcm_ctx_t* ctx, cipher_type_t type, uint32_t key_len, const uint8_t* key, uint32_t iv_len,
                        const uint8_t* iv) {
  // No AAD step: the context stays at IV_DONE, where gmac_calc starts.
  quarzel_ret_t ret = gcm_key_setup(ctx, type, key_len, key);
  if (ret == 0) ret = gcm_iv_setup(ctx, CIPHER_FLAG_IS_FINAL, iv_len, iv);
  return ret;
}

quarzel_ret_t gmac_calc(gcm_ctx_t* ctx, cipher_flag_t flag_final, uint32_t data_len, const uint8_t* data,
                        uint32_t* tag_len, uint8_t* tag) {
  if (ctx == nullptr) return err(kFnGmac, kReasonNull);
  if (data == nullptr && data_len != 0) return fail(ctx, err(kFnGmac, kReasonNull));
  // AAD states are refused, so GCM AAD and GMAC data cannot be mixed in one message.
  if (!state_in(ctx, {GCM_STATE_IV_DONE, GCM_STATE_GMAC_PARTIAL})) return fail(ctx, err(kFnGmac, kReasonState));
  if (!valid_flag(flag_final)) return fail(ctx, err(kFnGmac, kReasonFlag));
  if (!known_cipher(ctx)) return fail(ctx, err(kFnGmac, kReasonType));
  if (flag_final == CIPHER_FLAG_NOT_FINAL) {
    // GMAC data goes through the AAD routine, so non-final chunks must be whole blocks.
    const quarzel_ret_t ret = ctx->fp_gcm_aad(ctx, flag_final, data_len, data);
    if (ret != 0) return fail(ctx, ret);
    ctx->state = GCM_STATE_GMAC_PARTIAL;
    return 0;
  }
  if (tag_len == nullptr || tag == nullptr) return fail(ctx, err(kFnGmac, kReasonNull));
  if (!apply_enc_tag_len(ctx, tag_len)) return fail(ctx, err(kFnGmac, kReasonFlag));
  quarzel_ret_t ret = ctx->fp_gcm_aad(ctx, flag_final, data_len, data);
  // The lengths block pairs aad_len with a ciphertext length of zero, since GMAC never advances
  // data_len past the zero set at key setup.
  if (ret == 0) ret = ctx->fp_gcm_final(ctx, *tag_len, tag);
  if (ret != 0) return fail(ctx, ret);
  finish(ctx, GCM_STATE_GMAC_FINAL);
  return 0;
}

quarzel_ret_t gmac_onestep(cipher_type_t type, uint32_t key_len, const uint8_t* key, uint32_t iv_len,
                           const uint8_t* iv, uint32_t data_len, const uint8_t* data, uint32_t* tag_len,
                           uint8_t* tag) {
  gcm_ctx_t ctx;
  quarzel::WipeOnExit<gcm_ctx_t> wipe(ctx);
  const quarzel_ret_t ret = gmac_init(&ctx, type, key_len, key, iv_len, iv);
  if (ret != 0) return ret;
  return gmac_calc(&ctx, CIPHER_FLAG_IS_FINAL, data_len, data, tag_len, tag);
}

}  // extern "C"
