// Slots and token information through the loaded module.
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/p11_module.h"

namespace zt {
namespace {

class Slots : public P11Test {
 protected:
  // Rewrites lines of a token's configuration file (key=value).
  void set_token_fields(const std::string& id, const std::vector<std::pair<std::string, std::string>>& fields) {
    const std::string path = "SwHsm/" + id + "/TknUser.cfg";
    std::string text = read_file(path);
    for (const auto& [key, value] : fields) {
      text = std::regex_replace(text, std::regex("(^|\n)" + key + "=[^\n]*"), "$1" + key + "=" + value);
    }
    write_file(path, text);
  }
};

TEST_F(Slots, OneSlotPerTokenInListOrder) {
  add_token();
  add_token();
  initialize();
  for (CK_BBOOL present : {CK_TRUE, CK_FALSE}) {
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_GetSlotList(present, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 2u);
    CK_SLOT_ID ids[4] = {99, 99, 99, 99};
    n = 4;
    ASSERT_EQ(p11->C_GetSlotList(present, ids, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[1], 1u);
    EXPECT_EQ(ids[2], 99u);
  }
  EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

// PKCS#11 length convention: a list shorter than the slots gets the count and
// CKR_BUFFER_TOO_SMALL, and nothing is written past it.
TEST_F(Slots, ShortSlotListIsRefusedWithTheCount) {
  add_token();
  add_token();
  initialize();
  CK_SLOT_ID ids[2] = {77, 77};
  CK_ULONG n = 1;
  EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, ids, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(ids[1], 77u);
  n = 0;
  EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, ids, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);
}

TEST_F(Slots, SlotInformation) {
  add_token();
  initialize();
  CK_SLOT_INFO info{};
  ASSERT_EQ(p11->C_GetSlotInfo(0, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64),
            "software simulated slot" + std::string(64 - 23, ' '));
  EXPECT_EQ(p11_text(info.manufacturerID), "Valdoren Technologies");
  EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
  for (CK_SLOT_ID bad : {CK_SLOT_ID{1}, CK_SLOT_ID{9}, CK_SLOT_ID{0xFFFFFFFF}, ~CK_SLOT_ID{0}}) {
    EXPECT_EQ(p11->C_GetSlotInfo(bad, &info), CKR_SLOT_ID_INVALID) << bad;
    CK_TOKEN_INFO t{};
    EXPECT_EQ(p11->C_GetTokenInfo(bad, &t), CKR_SLOT_ID_INVALID) << bad;
  }
  EXPECT_EQ(p11->C_GetSlotInfo(0, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11->C_GetTokenInfo(0, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Slots, TokenInformation) {
  add_token();
  initialize();
  const CK_TOKEN_INFO t = token_info();
  EXPECT_EQ(p11_text(t.label), "ZEB-Default-Token-Label");
  EXPECT_EQ(p11_text(t.manufacturerID), "Valdoren Technologies");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.model), 16), std::string(16, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.serialNumber), 16), kP11HsmSn);
  EXPECT_EQ(t.flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
  EXPECT_EQ(t.ulMaxPinLen, 32u);
  EXPECT_EQ(t.ulMinPinLen, 8u);
  EXPECT_EQ(t.ulSessionCount, 0u);
  EXPECT_EQ(t.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);
  const std::string utc(reinterpret_cast<const char*>(t.utcTime), 16);
  EXPECT_TRUE(std::regex_match(utc.substr(0, 14), std::regex("20[0-9]{12}"))) << utc;
  EXPECT_EQ(utc[14], '\0');
  EXPECT_EQ(utc[15], '\0');
}

TEST_F(Slots, SecondSlotShowsSecondToken) {
  add_token();
  const std::string second = add_token();
  std::string list = read_file("SwHsm/TknUser.list");
  list =
      std::regex_replace(list, std::regex("TknLabel=ZEB-Default-Token-Label\nTknSeq"), "TknLabel=second token\nTknSeq");
  write_file("SwHsm/TknUser.list", list);
  initialize();
  EXPECT_EQ(p11_text(token_info(0).label), "ZEB-Default-Token-Label");
  EXPECT_EQ(p11_text(token_info(1).label), "second token");
}

// Token flags follow the device's status and failure counters.
TEST_F(Slots, TokenFlagsByStatusAndCounters) {
  const std::string id = add_token();
  initialize();
  struct Case {
    const char* status;
    const char* su_fail;
    const char* nu_fail;
    CK_FLAGS flags;
  } cases[] = {
      {"1", "0", "0", 0x800005},
      {"2", "0", "0", 0x80405},
      {"3", "0", "0", 0x40D},
      {"4", "0", "0", 0x40005},
      {"5", "0", "0", 0x400005},
      {"6", "0", "0", 0x5},
      {"8", "0", "0", 0x5},
      {"3", "0", "9", 0x40D | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
      {"3", "0", "12", 0x40D | CKF_USER_PIN_COUNT_LOW},
      {"3", "9", "0", 0x40D | CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY},
      {"3", "1", "1", 0x40D | CKF_SO_PIN_COUNT_LOW | CKF_USER_PIN_COUNT_LOW},
  };
  for (const auto& c : cases) {
    set_token_fields(id, {{"Status", c.status},
                          {"CurrSuperUserLoginFailCount", c.su_fail},
                          {"CurrNormalUserLoginFailCount", c.nu_fail},
                          {"MaxSuperUserLoginFailCount", "10"},
                          {"MaxNormalUserLoginFailCount", "10"}});
    EXPECT_EQ(token_info().flags, c.flags) << c.status << " " << c.su_fail << " " << c.nu_fail;
  }
}

// A token gone since start-up (its list emptied by hand, which announces
// nothing): its slot stays a slot, without its token, and the session held
// on it ends at its next call.
TEST_F(Slots, TokenGoneSinceStartUp) {
  add_token();
  initialize();
  const CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s), CKR_OK);
  write_file("SwHsm/TknUser.list", "TknSeq=1\n");
  CK_TOKEN_INFO t{};
  EXPECT_EQ(p11->C_GetTokenInfo(0, &t), CKR_TOKEN_NOT_PRESENT);
  CK_SLOT_INFO info{};
  ASSERT_EQ(p11->C_GetSlotInfo(0, &info), CKR_OK);
  EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE);
  CK_SESSION_INFO gone{};
  EXPECT_EQ(p11->C_GetSessionInfo(s, &gone), CKR_SESSION_HANDLE_INVALID);
}

// A host's slots while another process creates and deletes tokens: a slot
// names one token until C_Finalize. A token made since start-up is offered
// only where the host asks for the count of slots (the list with a buffer
// stays as it was), under a slot ID not given before; a gone token's slot is
// a slot without a token from then on (CKR_TOKEN_NOT_PRESENT to what needs
// it), also once a token of its ID is made again, and an ID never given
// names no slot (CKR_SLOT_ID_INVALID); the other slots and their sessions
// stay as they were. A new initialisation numbers the slots from 0 in the
// order of the token list.
class SlotsChangedByAnotherProcess : public P11Test {
 protected:
  // A token made by the tool, `pin` its user PIN; its ID.
  std::string create_token(const std::string& pin) {
    std::string out;
    EXPECT_EQ(run_velm_tool({"create", "token", kP11AdminPin, "so-pin-12345678", pin}, &out), 0);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("token id : *([A-Za-z0-9]+)"))) << out;
    return m.size() > 1 ? m[1].str() : std::string();
  }
  void delete_token(const std::string& id) { EXPECT_EQ(run_velm_tool({"delete", "token", kP11AdminPin, id}), 0); }

  // The slots offered by the list with a buffer alone, or, with `count`,
  // after the count of slots as clients ask.
  std::vector<CK_SLOT_ID> slots(bool count = true) {
    CK_ULONG n = 0;
    if (count) {
      EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    }
    CK_SLOT_ID ids[kListRoom] = {};
    n = kListRoom;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    return std::vector<CK_SLOT_ID>(ids, ids + n);
  }

  // Whether a new session of the slot logs in with `pin` (the token's own).
  bool logs_in(CK_SLOT_ID slot, const std::string& pin) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return false;
    const CK_RV rv = login(s, CKU_USER, pin);
    EXPECT_EQ(p11->C_CloseSession(s), CKR_OK);
    return rv == CKR_OK;
  }

  // What the slot answers to C_GetTokenInfo and C_OpenSession, which is the
  // same; C_GetSlotInfo answers CKR_OK for every slot, with the token or
  // without, and CKR_SLOT_ID_INVALID for an ID that names none.
  CK_RV slot_answer(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    const CK_RV rv = p11->C_GetTokenInfo(slot, &info);
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    EXPECT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), rv) << slot;
    if (s != CK_INVALID_HANDLE) {
      EXPECT_EQ(p11->C_CloseSession(s), CKR_OK);
    }
    CK_SLOT_INFO slot_info{};
    const CK_RV slot_rv = p11->C_GetSlotInfo(slot, &slot_info);
    EXPECT_EQ(slot_rv, rv == CKR_SLOT_ID_INVALID ? CKR_SLOT_ID_INVALID : CKR_OK) << slot;
    if (slot_rv == CKR_OK) {
      EXPECT_EQ(slot_info.flags & CKF_TOKEN_PRESENT, rv == CKR_OK ? CKF_TOKEN_PRESENT : 0u) << slot;
    }
    return rv;
  }

  static constexpr CK_ULONG kListRoom = 16;
};

TEST_F(SlotsChangedByAnotherProcess, ANewTokenIsOfferedAtTheCountUnderANewSlotId) {
  add_token("first-user-pin-1");
  add_token("second-user-pin-1");
  initialize();
  const CK_SESSION_HANDLE kept = open(1);
  ASSERT_EQ(login(kept, CKU_USER, "second-user-pin-1"), CKR_OK);

  create_token("third-user-pin-1");
  // Not yet offered: the list with a buffer is as it was, and no slot names
  // the new token.
  EXPECT_EQ(slots(false), (std::vector<CK_SLOT_ID>{0, 1}));
  EXPECT_EQ(slot_answer(2), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(slots(), (std::vector<CK_SLOT_ID>{0, 1, 2}));
  EXPECT_TRUE(logs_in(2, "third-user-pin-1"));

  // The first token gone, and one more made: the new one takes the next ID,
  // not the gone one's, and the others keep theirs.
  delete_token("Tkn01");
  EXPECT_EQ(slot_answer(0), CKR_TOKEN_NOT_PRESENT);
  create_token("fourth-user-pin-1");
  EXPECT_EQ(slots(), (std::vector<CK_SLOT_ID>{1, 2, 3}));
  EXPECT_EQ(slot_answer(0), CKR_TOKEN_NOT_PRESENT);
  EXPECT_TRUE(logs_in(1, "second-user-pin-1"));
  EXPECT_TRUE(logs_in(2, "third-user-pin-1"));
  EXPECT_TRUE(logs_in(3, "fourth-user-pin-1"));
  const CK_SESSION_INFO info = session_info(kept);
  EXPECT_EQ(info.slotID, 1u);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(token_info(1).ulSessionCount, 1u);

  // A new initialisation numbers them from 0, in the order of the list.
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  initialize();
  EXPECT_EQ(slots(), (std::vector<CK_SLOT_ID>{0, 1, 2}));
  EXPECT_TRUE(logs_in(0, "second-user-pin-1"));
  EXPECT_TRUE(logs_in(1, "third-user-pin-1"));
  EXPECT_TRUE(logs_in(2, "fourth-user-pin-1"));
  EXPECT_EQ(slot_answer(3), CKR_SLOT_ID_INVALID);
}

// A token deleted and made again under its ID (a list whose sequence was put
// back hands the ID out again) is another token: once the host saw it gone,
// its slot stays gone, and the new one has a slot of its own.
TEST_F(SlotsChangedByAnotherProcess, ATokenMadeAgainUnderItsIdTakesANewSlot) {
  add_token("first-user-pin-1");
  add_token("second-user-pin-1");
  initialize();
  delete_token("Tkn02");
  EXPECT_EQ(slots(), (std::vector<CK_SLOT_ID>{0}));
  std::string list = read_file("SwHsm/TknUser.list");
  list = std::regex_replace(list, std::regex("TknSeq=2"), "TknSeq=1");
  write_file("SwHsm/TknUser.list", list);
  ASSERT_EQ(create_token("again-user-pin-1"), "Tkn02");

  EXPECT_EQ(slot_answer(1), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(slots(), (std::vector<CK_SLOT_ID>{0, 2}));
  EXPECT_EQ(slot_answer(1), CKR_TOKEN_NOT_PRESENT);
  EXPECT_TRUE(logs_in(2, "again-user-pin-1"));
  EXPECT_TRUE(logs_in(0, "first-user-pin-1"));
}

// More tokens over the life of a process than the table has entries (10):
// the entries of the slots gone serve the new ones, whose IDs go on
// counting.
TEST_F(SlotsChangedByAnotherProcess, MoreTokensOverTimeThanTheTableHasEntries) {
  add_token("first-user-pin-1");
  initialize();
  const CK_SESSION_HANDLE kept = open(0);
  ASSERT_EQ(login(kept, CKU_USER, "first-user-pin-1"), CKR_OK);
  for (CK_SLOT_ID slot = 1; slot <= 12; ++slot) {
    SCOPED_TRACE(slot);
    const std::string pin = "user-pin-of-" + std::to_string(slot);
    const std::string id = create_token(pin);
    EXPECT_EQ(slots(), (std::vector<CK_SLOT_ID>{0, slot}));
    EXPECT_TRUE(logs_in(slot, pin));
    delete_token(id);
    EXPECT_EQ(slots(), (std::vector<CK_SLOT_ID>{0}));
    for (CK_SLOT_ID before = 1; before <= slot; ++before) EXPECT_EQ(slot_answer(before), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(slot_answer(slot + 1), CKR_SLOT_ID_INVALID);
  }
  EXPECT_EQ(session_info(kept).state, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(session_info(kept).slotID, 0u);
}

// The list of every slot (tokenPresent false) keeps a slot found without
// its token, as a reader whose token was taken out, until the next count of
// slots lets go of it, so that the list does not grow as tokens come and go;
// the list of slots with a token leaves it out at once. A count that finds
// the token gone itself lets go of the slot at once. Either way its ID
// answers as a slot without a token after, and names no other.
TEST_F(SlotsChangedByAnotherProcess, ASlotWithoutItsTokenLeavesTheListOfEverySlotAtTheNextCount) {
  add_token();
  add_token();
  add_token();
  initialize();
  const auto listed = [&](CK_BBOOL present, bool count) {
    CK_ULONG n = 0;
    if (count) {
      EXPECT_EQ(p11->C_GetSlotList(present, nullptr, &n), CKR_OK);
    }
    CK_SLOT_ID ids[kListRoom] = {};
    n = kListRoom;
    EXPECT_EQ(p11->C_GetSlotList(present, ids, &n), CKR_OK);
    return std::vector<CK_SLOT_ID>(ids, ids + n);
  };
  delete_token("Tkn01");
  EXPECT_EQ(slot_answer(0), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(listed(CK_FALSE, false), (std::vector<CK_SLOT_ID>{0, 1, 2}));
  EXPECT_EQ(listed(CK_TRUE, false), (std::vector<CK_SLOT_ID>{1, 2}));
  EXPECT_EQ(listed(CK_FALSE, true), (std::vector<CK_SLOT_ID>{1, 2}));
  EXPECT_EQ(slot_answer(0), CKR_TOKEN_NOT_PRESENT);

  delete_token("Tkn03");
  EXPECT_EQ(listed(CK_FALSE, true), (std::vector<CK_SLOT_ID>{1}));
  EXPECT_EQ(slot_answer(2), CKR_TOKEN_NOT_PRESENT);
  create_token("fourth-user-pin-1");
  EXPECT_EQ(listed(CK_FALSE, true), (std::vector<CK_SLOT_ID>{1, 3}));
  EXPECT_TRUE(logs_in(3, "fourth-user-pin-1"));
  for (CK_SLOT_ID gone : {CK_SLOT_ID{0}, CK_SLOT_ID{2}}) EXPECT_EQ(slot_answer(gone), CKR_TOKEN_NOT_PRESENT);
}

// C_InitToken changes the token, not which token it is: its slot stays.
TEST_F(SlotsChangedByAnotherProcess, InitTokenKeepsTheSlot) {
  add_token();
  add_token();
  initialize();
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "relabelled", 10);
  ASSERT_EQ(p11->C_InitToken(1, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1, label), CKR_OK);
  EXPECT_EQ(p11_text(token_info(1).label), "relabelled");
  EXPECT_EQ(slots(), (std::vector<CK_SLOT_ID>{0, 1}));
  EXPECT_EQ(p11_text(token_info(1).label), "relabelled");
}

}  // namespace
}  // namespace zt
