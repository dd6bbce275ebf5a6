// The command table and the dispatcher of VELM_Tool.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "cli.h"
#include "mt_api.h"
#include "rv_names.h"

namespace velm {
namespace {

// Returned before any device call when a new PIN's length is out of range; exit_status turns it
// into exit code 162 (0xA2).
constexpr VRK_RV kPinLenRange = 0xA2;  // CKR_PIN_LEN_RANGE
// Inclusive bounds checked by new_pin_ok. The two PIN-change messages spell out "8 - 63" as
// literal text, so changing these numbers means changing that text too.
constexpr uint32_t kMinNewPin = 8;
constexpr uint32_t kMaxNewPin = 63;

// These helpers pass an argv string as a byte pointer plus its strlen length. The terminating zero
// is never counted, so "abc" goes to the device as 3 bytes.
const VRK_UCHAR* bytes(const char* s) { return reinterpret_cast<const VRK_UCHAR*>(s); }
uint32_t len(const char* s) { return static_cast<uint32_t>(std::strlen(s)); }

// Prints to stdout only. velm_main chooses the exit code: 0 when no argument was given, 2 when no
// command matched.
void usage() {
  std::puts("USAGE: ");
  std::puts("\tlist hsm:                                                list hsm to get hsm sn and hsm type ");
  std::puts("\tlist token:                                              list token");
  std::puts("\tchange token_nu pin <token_id> <origin_pin> <new_pin>:   change token normal user pin");
  std::puts("\treset:                                                   factory reset by hsm serial number and hsm type");
  std::puts(" ");
  std::puts("\tex: ./VELM_Tool list hsm");
  std::puts("\tNote: Default token_nu_pin is token sn.");
}

// What a command needs besides its arguments: the HSMs listed at start-up.
struct Startup {
  // A reference, not a copy: the HsmList in velm_main must outlive every handler call. first_sn
  // points into that list's first entry.
  const HsmList& list;
  const VRK_UCHAR* first_sn;
  VRK_UCHAR first_type;
};

using Handler = VRK_RV (*)(char** argv, const Startup& s);

// A row runs only when argc is exactly equal and each non-null word is a prefix of the argv word
// at the same place. Handlers then read their arguments from fixed argv indexes that follow the
// words.
struct Command {
  int argc;                 // including the program name
  const char* words[3];     // matched as prefixes of argv[1..]
  Handler run;
};

VRK_RV run_setsn(char** argv, const Startup& s) {
  // Shorter serial numbers are padded with zero bytes; longer give their first 16.
  VRK_HSM_SN sn[VRK_SN_LEN] = {};
  // Copies at most VRK_SN_LEN bytes and never a terminator. For example, "AB" leaves 'A', 'B' and
  // then zeros in the rest of sn.
  std::memcpy(sn, argv[2], strnlen(argv[2], VRK_SN_LEN));
  // A listed HSM keeps the type it was listed with; any other is taken for a
  // secure element.
  VRK_UCHAR listed_type = VRK_HSM_TYPE_QUILLSTAR;
  // Bounded by the capacity as well as by count. When several listed entries have this serial
  // number, the last one's type wins.
  for (uint32_t i = 0; i < s.list.count && i < kHsmListCapacity; ++i) {
    if (std::memcmp(s.list.sns[i], sn, VRK_SN_LEN) == 0) listed_type = s.list.types[i];
  }
  // The listed type goes through login_type_for, so only a software HSM is recorded as software;
  // every other type is recorded as QUILLSTAR.
  return cli_set_hsm_sn_to_login_config(sn, listed_type);
}

// Scanned in order, and the first match wins. Rows that share words are told apart by argc or a
// later word: "get token info" needs 5 arguments, while "get hsm info" needs 4.
constexpr Command kCommands[] = {
    {3, {"list", "hsm"}, [](char**, const Startup&) { return cli_list_hsm(); }},
    {3, {"setsn"}, run_setsn},
    {6, {"create", "token"},
     [](char** a, const Startup&) {
       // a[3], a[4] and a[5] are the HSM PIN, the SO PIN and the user PIN, which is the order
       // cli_create_token_by_pin takes them in.
       return cli_create_token_by_pin(bytes(a[3]), len(a[3]), bytes(a[4]), len(a[4]), bytes(a[5]), len(a[5]));
     }},
    {3, {"list", "token"}, [](char**, const Startup&) { return cli_list_token(); }},
    {5, {"delete", "token"},
     [](char** a, const Startup&) { return cli_delete_token(bytes(a[3]), len(a[3]), bytes(a[4]), len(a[4])); }},
    {5, {"get", "token", "info"},
     [](char** a, const Startup&) { return cli_get_token_info(bytes(a[4]), len(a[4])); }},
    {4, {"get", "hsm", "info"}, [](char**, const Startup&) { return cli_get_hsm_info(); }},
    {7, {"change", "token_su", "pin"},
     [](char** a, const Startup&) {
       // a[3] is the word "pin". a[4] is the token ID, a[5] the current PIN and a[6] the new one.
       return cli_set_token_super_user_pin(bytes(a[4]), len(a[4]), bytes(a[5]), len(a[5]), bytes(a[6]), len(a[6]));
     }},
    {7, {"change", "token_nu", "pin"},
     [](char** a, const Startup&) {
       return cli_set_token_normal_user_pin(bytes(a[4]), len(a[4]), bytes(a[5]), len(a[5]), bytes(a[6]), len(a[6]));
     }},
    {5, {"unlock", "token_nu"},
     [](char** a, const Startup&) {
       // a[3] is the token ID and a[4] the SO PIN used to unlock the user.
       return cli_unlock_token_normal_user(bytes(a[3]), len(a[3]), bytes(a[4]), len(a[4]));
     }},
    {2, {"reset"}, [](char**, const Startup& s) { return cli_reset_vrk(s.first_sn, VRK_SN_LEN, s.first_type); }},
};

bool matches(const Command& c, int argc, char** argv) {
  if (c.argc != argc) return false;
  for (size_t i = 0; i < std::size(c.words) && c.words[i] != nullptr; ++i) {
    // strncmp stops at the word's length, so "tokens" matches "token" but "tok" does not, because
    // its terminator differs from 'e'.
    if (std::strncmp(argv[1 + i], c.words[i], std::strlen(c.words[i])) != 0) return false;
  }
  return true;
}

void report_failure(VRK_RV rv) {
  // A file that could not be read or written is named with the system's
  // reason: the code alone ("operation cancelled") tells the user nothing.
  // So is the cause of a general code when the call sequence knows it.
  // The call sequence's own reason first: it knows the first failure when
  // later steps met others.
  char why[512] = {};
  // A non-zero return means no file error text is available. why is cleared so it is not taken as
  // a reason.
  if (VRK_GetFileError(why, sizeof why) != 0) why[0] = '\0';
  // The reason is chosen in this order: mt_failure_reason, then the file error, then the code
  // tables below.
  const char* reason = mt_failure_reason() != nullptr ? mt_failure_reason() : why[0] != '\0' ? why : nullptr;
  if (reason != nullptr) {
    std::fprintf(stderr, "VELM_Tool: failed with err = 0x%08x (%s)\n", rv, reason);
    return;
  }
  const RvName* n = find_rv_name(rv);
  if (n != nullptr) {
    std::fprintf(stderr, "VELM_Tool: failed with err = 0x%08x (%s: %s)\n", rv, n->name, n->meaning);
  } else if (static_cast<int32_t>(rv) < 0) {
    std::fprintf(stderr, "VELM_Tool: failed with err = %d (secure-element access library error)\n",
                 static_cast<int32_t>(rv));
  } else {
    std::fprintf(stderr, "VELM_Tool: failed with err = 0x%08x (device or back-end error)\n", rv);
  }
}

// Inclusive bounds: lengths 8 and 63 pass, while 7 and 64 are refused.
bool new_pin_ok(uint32_t n) { return n >= kMinNewPin && n <= kMaxNewPin; }

}  // namespace

// Any failure exits non-zero: the code's low 8 bits when they are not all
// zero (0x101 exits 1, 0xB3 179), else 1 (0x500, 0x6A00).
int exit_status(VRK_RV rv) {
  if (rv == 0) return 0;
  // kPinLenRange (0xA2) gives exit code 162.
  const int low = static_cast<int>(rv & 0xFF);
  return low != 0 ? low : 1;
}

VRK_UCHAR login_type_for(VRK_UCHAR listed_type) {
  return listed_type == VRK_HSM_TYPE_SOFTWARE ? VRK_HSM_TYPE_SOFTWARE : VRK_HSM_TYPE_QUILLSTAR;
}

VRK_RV cli_set_hsm_sn_to_login_config(const VRK_HSM_SN* sn, VRK_UCHAR listed_type) {
  return mt_set_hsm_sn_to_login_config(sn, login_type_for(listed_type));
}

VRK_RV cli_create_token_by_pin(const VRK_UCHAR* hsm_pin, uint32_t hsm_pin_len, const VRK_UCHAR* token_su_pin,
                               uint32_t token_su_pin_len, const VRK_UCHAR* token_nu_pin, uint32_t token_nu_pin_len) {
  // Receives the new token's ID from mt_create_token_by_pin; the output that follows reads made,
  // not id.
  VRK_TOKEN_ID id[VRK_ID_LEN] = {};
  uint32_t id_len = sizeof id;
  // The ID is said as the HSM lists the token (just before, and flushed: a
  // kill may follow), so that one whose user PIN was never set can be
  // finished or removed.
  static VRK_TOKEN_ID made[VRK_ID_LEN + 1];
  // Static so the captureless callback can reach it. It is cleared on each call, so a failure
  // before the callback leaves an empty ID in the messages. The extra byte stays zero, which
  // terminates it for %s.
  std::memset(made, 0, sizeof made);
  TokenLeft left = TokenLeft::nothing;
  const VRK_RV rv = mt_create_token_by_pin(
      hsm_pin, hsm_pin_len, token_su_pin, token_su_pin_len, token_nu_pin, token_nu_pin_len, id, &id_len,
      [](const VRK_TOKEN_ID(&new_id)[VRK_ID_LEN]) {
        std::memcpy(made, new_id, VRK_ID_LEN);
        // %.16s is used because new_id is a fixed field with no terminator of its own.
        std::printf("Token created, token id : %.16s\n", reinterpret_cast<const char*>(new_id));
        std::fflush(stdout);
      },
      &left);
  const char* m = reinterpret_cast<const char*>(made);
  // Each TokenLeft case gets its own message. TokenLeft::nothing adds none, and report_failure
  // still prints the code afterwards.
  if (rv != 0 && left == TokenLeft::stays) {
    std::fprintf(stderr,
                 "VELM_Tool: token %s was created, but its user PIN is still its SO PIN: set it with"
                 " VELM_Tool change token_nu pin %s <so_pin> <user_pin>, or remove the token with"
                 " VELM_Tool delete token <admin_pin> %s\n",
                 m, m, m);
  } else if (rv != 0 && left == TokenLeft::taken_back) {
    std::fprintf(stderr, "VELM_Tool: token %s was taken back: its creation failed, and it is no longer listed\n", m);
  } else if (rv != 0 && left == TokenLeft::made) {
    std::fprintf(stderr, "VELM_Tool: token %s was created and its user PIN set, but the disk did not confirm the last"
                 " write (below): the token stands as created\n", m);
  }
  return rv;
}

namespace {

// What a change written whose sync then failed leaves: it stands ("the new
// user PIN" of the token "is in place: ...").
void say_unsynced(VRK_RV rv, const char* what, const char* stands, const VRK_UCHAR* token_id, uint32_t token_id_len) {
  // Only an unsynced change gets this line; every other failure is left to report_failure.
  if (rv != VRK_ERR_CHANGE_UNFINISHED) return;
  // The width is limited to the ID's first zero byte within token_id_len, so a field that is not
  // terminated prints no further than its length.
  std::fprintf(stderr, "VELM_Tool: %s of token %.*s %s, but the disk did not confirm its write (below)\n", what,
               static_cast<int>(strnlen(reinterpret_cast<const char*>(token_id), token_id_len)),
               reinterpret_cast<const char*>(token_id), stands);
}

}  // namespace

VRK_RV cli_delete_token(const VRK_UCHAR* hsm_pin, uint32_t hsm_pin_len, const VRK_UCHAR* token_id,
                        uint32_t token_id_len) {
  const VRK_RV rv = mt_delete_token(hsm_pin, hsm_pin_len, token_id, token_id_len);
  const int n = static_cast<int>(strnlen(reinterpret_cast<const char*>(token_id), token_id_len));
  const char* id = reinterpret_cast<const char*>(token_id);
  // These messages only add context: rv is still returned, so the caller's report_failure prints
  // the code and its reason below them.
  if (rv == VRK_ERR_CHANGE_UNFINISHED) {
    std::fprintf(stderr,
                 "VELM_Tool: the deletion of token %.*s is recorded but not finished: the HSM no longer lists it,"
                 " and the next start-up (any VELM_Tool command or application on this HSM) removes what is left"
                 " of its files and store\n",
                 n, id);
  } else if (rv == VRK_ERR_FILES_LEFT) {
    std::fprintf(stderr,
                 "VELM_Tool: token %.*s is deleted: the HSM no longer lists it, but some of its files are left as"
                 " they are, not the HSM's to remove (below)\n",
                 n, id);
  }
  // The success line is printed only when rv is 0, so a partial deletion never reports "Token
  // deleted."
  if (rv != 0) return rv;
  std::puts("Token deleted.");
  return 0;
}

VRK_RV cli_set_token_super_user_pin(const VRK_UCHAR* token_id, uint32_t token_id_len, const VRK_UCHAR* origin_pin,
                                    uint32_t origin_pin_len, const VRK_UCHAR* new_pin, uint32_t new_pin_len) {
  // Checked before any device call, so a PIN of the wrong length leaves the token untouched.
  if (!new_pin_ok(new_pin_len)) {
    std::fputs("Token super user pin MUST be within 8 - 63! super user pin remain unchaged.\n", stderr);
    return kPinLenRange;
  }
  const VRK_RV rv =
      mt_set_token_super_user_pin(token_id, token_id_len, origin_pin, origin_pin_len, new_pin, new_pin_len);
  say_unsynced(rv, "the new SO PIN", "is in place: use it, not the old one", token_id, token_id_len);
  if (rv != 0) return rv;
  std::puts("Token super user pin changed.");
  return 0;
}

VRK_RV cli_set_token_normal_user_pin(const VRK_UCHAR* token_id, uint32_t token_id_len, const VRK_UCHAR* origin_pin,
                                     uint32_t origin_pin_len, const VRK_UCHAR* new_pin, uint32_t new_pin_len) {
  if (!new_pin_ok(new_pin_len)) {
    std::fputs("Token normal user pin MUST be within 8 - 63! user pin remain unchaged.\n", stderr);
    return kPinLenRange;
  }
  const VRK_RV rv =
      mt_set_token_normal_user_pin(token_id, token_id_len, origin_pin, origin_pin_len, new_pin, new_pin_len);
  say_unsynced(rv, "the new user PIN", "is in place: use it, not the old one", token_id, token_id_len);
  if (rv != 0) return rv;
  std::puts("Token normal user pin changed.");
  return 0;
}

VRK_RV cli_unlock_token_normal_user(const VRK_UCHAR* token_id, uint32_t token_id_len,
                                    const VRK_UCHAR* token_super_user_pin, uint32_t token_super_user_pin_len) {
  const VRK_RV rv = mt_unlock_token_normal_user(token_id, token_id_len, token_super_user_pin, token_super_user_pin_len);
  say_unsynced(rv, "the user PIN", "is unlocked", token_id, token_id_len);
  if (rv != 0) return rv;
  std::puts("Token normal user unlocked.");
  return 0;
}

VRK_RV cli_reset_vrk(const VRK_UCHAR* hsm_sn, uint32_t hsm_sn_len, VRK_UCHAR listed_type) {
  // The login configuration is set first; if that fails, the reset is not attempted and rv carries
  // that failure.
  VRK_RV rv = cli_set_hsm_sn_to_login_config(hsm_sn, listed_type);
  VRK_TOKEN_ID made[VRK_ID_LEN] = {};
  if (rv == 0) rv = mt_reset_vrk(hsm_sn, hsm_sn_len, made);
  // A non-zero first byte in made shows the default token was made, which separates an unsynced
  // but finished reset from one that is only recorded.
  if (rv == VRK_ERR_CHANGE_UNFINISHED && made[0] != 0) {
    std::fprintf(stderr,
                 "VELM_Tool: the reset is done and its default token %.16s made, but a write of it failed on the way"
                 " (below): the token stands as made\n",
                 reinterpret_cast<const char*>(made));
  } else if (rv == VRK_ERR_CHANGE_UNFINISHED) {
    std::fputs("VELM_Tool: the reset is recorded but not finished: the HSM lists no token any more, and the next"
               " start-up (any VELM_Tool command or application on this HSM) resets the HSM record and removes"
               " what is left of the tokens' files and stores, where any of that is left; its default token is not"
               " made: run VELM_Tool reset again for it\n",
               stderr);
  } else if (rv == VRK_ERR_FILES_LEFT) {
    std::fputs("VELM_Tool: the reset is done and its default token made, but some of the removed tokens' files are"
               " left as they are, not the HSM's to remove (below)\n",
               stderr);
  }
  if (rv != 0) return rv;
  std::puts("Reset success!");
  return 0;
}

int velm_main(int argc, char** argv) {
  ZEBVRK_set_log_level(4);
  std::puts("==== VELM_Tool Version: v0.8.10 ==== ");
  // With no arguments the tool prints usage and exits 0 without touching the HSM.
  if (argc < 2) {
    usage();
    return 0;
  }
  HsmList list;
  // Every command, "list hsm" included, lists the HSMs here first, so "list hsm" queries them
  // twice.
  VRK_RV rv = mt_list_hsm(list);
  // With no HSM there is nothing to run a command on, and recording an empty
  // serial number would lose the HSM the login configuration names.
  if (rv == 0 && list.count == 0) {
    std::fputs("Device not found!\n", stderr);
    rv = kNoHsmFound;
  }
  // Records the first listed HSM for login before dispatch; "setsn" later records another one over
  // it.
  if (rv == 0) rv = cli_set_hsm_sn_to_login_config(list.sns[0], list.types[0]);
  if (rv != 0) {
    // stdout is flushed before report_failure writes to stderr, so in combined output the failure
    // follows what was already printed.
    std::fflush(stdout);
    report_failure(rv);
    return exit_status(rv);
  }
  const Startup startup{list, list.sns[0], list.types[0]};
  // Only the first matching row runs, and its result becomes the exit status.
  for (const Command& c : kCommands) {
    if (!matches(c, argc, argv)) continue;
    rv = c.run(argv, startup);
    std::fflush(stdout);
    if (rv != 0) report_failure(rv);
    return exit_status(rv);
  }
  // No row matched the words and argument count, so the tool prints usage and exits 2.
  usage();
  return 2;
}

}  // namespace velm
