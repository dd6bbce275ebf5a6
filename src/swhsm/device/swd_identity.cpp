// Which token a device session stands on. A token ID names whatever token
// the list gives it now: a reset's default token, a token deleted and
// created again, or one re-initialised are other tokens under the same ID.
// What tells them apart is the token's two keys (MK, MacK): drawn afresh
// whenever a token is made, and kept through PIN changes, unlocks,
// relabelling and a restore of the token's own backup. A token session
// keeps, from its open to its close, a digest of the keys its token had at
// the open (never the keys: an idle session holds no key of its token), and
// every read of the token file on its behalf holds the keys found against
// it.
#include <cstring>

#include "digest.h"
#include "oxlu/process.h"
#include "quarzel/lasting.h"
#include "swd_state.h"

namespace swd {
namespace {

// A digest of the keys and nothing else that could be hashed the same way.
constexpr char kLabel[] = "zeb token identity";

struct Identity {
  bool held = false;  // a token session's (an HSM session has none)
  quarzel::SecretArray<32> digest;
};
// One per device session slot; only under that slot's mutex. Lasting: a
// host's exit does not wipe what its threads still calling compare.
quarzel::Lasting<Identity[SWD_MAX_SESSIONS]> g_identity_kept;
Identity (&g_identity)[SWD_MAX_SESSIONS] = *g_identity_kept;

bool slot_ok(int slot) { return slot >= 0 && static_cast<size_t>(slot) < SWD_MAX_SESSIONS; }

bool identity_of(const uint8_t* mac, const uint8_t* mk, quarzel::SecretArray<32>& out) {
  quarzel::SecretArray<sizeof kLabel + 2 * SWD_KEY_LEN> in;
  std::memcpy(in.data(), kLabel, sizeof kLabel);
  quarzel::copy_secret(in.data() + sizeof kLabel, mac, SWD_KEY_LEN);
  quarzel::copy_secret(in.data() + sizeof kLabel + SWD_KEY_LEN, mk, SWD_KEY_LEN);
  return swhsm::sha256(in.data(), in.size(), out.bytes);
}

}  // namespace

bool note_session_token(int slot, const uint8_t* mac, const uint8_t* mk) {
  if (!slot_ok(slot)) return false;
  Identity& id = g_identity[slot];
  id.held = identity_of(mac, mk, id.digest);
  return id.held;
}

void forget_session_token(int slot) {
  if (!slot_ok(slot)) return;
  Identity& id = g_identity[slot];
  id.held = false;
  quarzel::secure_wipe(id.digest.data(), id.digest.size());
}

uint32_t same_session_token(int slot, const uint8_t* mac, const uint8_t* mk) {
  if (!slot_ok(slot) || !g_identity[slot].held) return 0;
  quarzel::SecretArray<32> found;
  if (!identity_of(mac, mk, found)) return SWD_ERR_FAILED;
  return quarzel::ct_equal(found.data(), g_identity[slot].digest.data(), 32) ? 0 : SWD_ERR_SESSION_HANDLE;
}

bool holds_session_token(int slot) { return slot_ok(slot) && g_identity[slot].held; }

void forget_parent_tokens() { oxlu::renew(g_identity); }

}  // namespace swd
