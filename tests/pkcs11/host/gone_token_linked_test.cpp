// A token gone is gone for its sessions, whatever its deletion leaves on
// the disk. A token's folder that is a link (to a folder of the same owner),
// and its store folder too, lose nothing behind them when another process
// deletes the token (VELM_Tool exits 49, naming what it left): the token's
// file and objects are still there to read. The host held logged-in
// sessions on the token, which made a private object and a key pair; after
// the deletion every call on them answers CKR_SESSION_HANDLE_INVALID (none
// reads the private object, finds the token's objects, signs with its key or
// logs in), the token's slot opens nothing (CKR_TOKEN_NOT_PRESENT) and shows
// no token, and the other token's slot serves as ever. Whether the host
// looks first (C_GetTokenInfo, the count of slots) or not, and whether its
// first call is on a held session or a new one.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/p11_module.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

constexpr char kStoreOfTkn02[] = "Store/4711000000000042/Tkn02";

// Which of the deleted token's folders are links to folders elsewhere.
struct Layout {
  const char* name;
  bool store_linked;
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }
const Layout kLayouts[] = {{"TokenAndStoreFoldersLinked", true}, {"TokenFolderLinked", false}};

// What the host calls first after the deletion, before the calls judged.
struct Look {
  const char* name;
  std::function<void(CK_FUNCTION_LIST_3_0*)> run;
};
void PrintTo(const Look& l, std::ostream* os) { *os << l.name; }
const Look kLooks[] = {
    {"NoLook", [](CK_FUNCTION_LIST_3_0*) {}},
    {"GetTokenInfo",
     [](CK_FUNCTION_LIST_3_0* p11) {
       CK_TOKEN_INFO info{};
       EXPECT_EQ(p11->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
     }},
    {"SlotCount",
     [](CK_FUNCTION_LIST_3_0* p11) {
       CK_ULONG n = 0;
       EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
       EXPECT_EQ(n, 1u);
     }},
};

using Cell = std::tuple<Layout, Look, bool>;

class GoneLinkedToken : public P11Test, public ::testing::WithParamInterface<Cell> {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    add_token();
    add_token();
    // Tkn02's folder, and its store folder, moved aside and linked back.
    fs::create_directory("keep");
    fs::rename("SwHsm/Tkn02", "keep/Tkn02");
    fs::create_directory_symlink(fs::absolute("keep/Tkn02"), "SwHsm/Tkn02");
    if (layout().store_linked) {
      fs::rename(kStoreOfTkn02, "keep/store-Tkn02");
      fs::create_directory_symlink(fs::absolute("keep/store-Tkn02"), kStoreOfTkn02);
    }
  }

  const Layout& layout() const { return std::get<0>(GetParam()); }
  const Look& look() const { return std::get<1>(GetParam()); }
  bool new_session_first() const { return std::get<2>(GetParam()); }

  // A logged-in session of slot 1 (the linked token).
  CK_SESSION_HANDLE user_session() {
    const CK_SESSION_HANDLE s = open(1);
    EXPECT_EQ(login(s), CKR_OK);
    return s;
  }

  // The handle of the one object of `cls` the session finds.
  CK_OBJECT_HANDLE find_one(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG n = 0;
    EXPECT_EQ(p11->C_FindObjectsInit(s, tmpl, 1), CKR_OK);
    EXPECT_EQ(p11->C_FindObjects(s, found, 2, &n), CKR_OK);
    EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(n, 1u);
    return found[0];
  }
};

// What a call answered, against what it should: "" when all agree.
struct Judged {
  std::string wrong;
  void expect(const std::string& what, CK_RV got, CK_RV want) {
    if (got != want) wrong += what + " answered " + std::to_string(got) + ", not " + std::to_string(want) + "\n";
  }
};

TEST_P(GoneLinkedToken, ItsSessionsAndItsSlotServeNothingOfIt) {
  initialize();
  // Before the deletion: a private token object and a token key pair, and
  // a held session for each call judged after it (its first call).
  const CK_SESSION_HANDLE maker = user_session();
  CK_OBJECT_CLASS data_class = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE secret[] = "the deleted token's secret";
  CK_ATTRIBUTE data[] = {{CKA_CLASS, &data_class, sizeof data_class},
                         {CKA_TOKEN, &yes, sizeof yes},
                         {CKA_PRIVATE, &yes, sizeof yes},
                         {CKA_VALUE, secret, sizeof secret - 1}};
  CK_OBJECT_HANDLE made = 0;
  ASSERT_EQ(p11->C_CreateObject(maker, data, 4, &made), CKR_OK);
  static CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_ATTRIBUTE pub_template[] = {{CKA_EC_PARAMS, p256, sizeof p256}, {CKA_TOKEN, &yes, sizeof yes}};
  CK_ATTRIBUTE priv_template[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes}};
  CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(p11->C_GenerateKeyPair(maker, &gen, pub_template, 2, priv_template, 2, &pub, &priv), CKR_OK);

  const CK_SESSION_HANDLE reader = user_session();
  const CK_OBJECT_HANDLE secret_object = find_one(reader, CKO_DATA);
  const CK_SESSION_HANDLE finder = user_session();
  const CK_SESSION_HANDLE signer = user_session();
  const CK_OBJECT_HANDLE key = find_one(signer, CKO_PRIVATE_KEY);
  const CK_SESSION_HANDLE public_session = open(1);
  ASSERT_FALSE(HasFailure());

  ASSERT_EQ(run_velm_tool({"delete", "token", kP11AdminPin, "Tkn02"}), 49) << "the files behind the links are left";
  ASSERT_TRUE(fs::exists("keep/Tkn02/TknUser.cfg"));

  Judged j;
  const auto new_session = [&] {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    j.expect("C_OpenSession(1)", p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
             CKR_TOKEN_NOT_PRESENT);
  };
  look().run(p11);
  if (new_session_first()) new_session();

  // The held sessions, each at its first call and after.
  CK_BYTE value[64];
  CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
  j.expect("C_GetAttributeValue of the private object", p11->C_GetAttributeValue(reader, secret_object, &read, 1),
           CKR_SESSION_HANDLE_INVALID);
  j.expect("C_FindObjectsInit", p11->C_FindObjectsInit(finder, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  j.expect("C_SignInit", p11->C_SignInit(signer, &ecdsa, key), CKR_SESSION_HANDLE_INVALID);
  j.expect("C_Login", p11->C_Login(public_session, CKU_USER, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1),
           CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_INFO info{};
  j.expect("C_GetSessionInfo", p11->C_GetSessionInfo(maker, &info), CKR_SESSION_HANDLE_INVALID);
  for (const CK_SESSION_HANDLE s : {maker, reader, finder, signer, public_session}) {
    j.expect("C_GetSessionInfo after its first call", p11->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  }
  if (!new_session_first()) new_session();

  // The slot: without its token, and out of the list of slots with one.
  CK_SLOT_INFO slot{};
  j.expect("C_GetSlotInfo(1)", p11->C_GetSlotInfo(1, &slot), CKR_OK);
  if ((slot.flags & CKF_TOKEN_PRESENT) != 0) j.wrong += "C_GetSlotInfo(1) shows a token\n";
  CK_TOKEN_INFO token{};
  j.expect("C_GetTokenInfo(1)", p11->C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);
  CK_SLOT_ID ids[4] = {};
  CK_ULONG n = 4;
  j.expect("C_GetSlotList(CK_TRUE)", p11->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  if (std::vector<CK_SLOT_ID>(ids, ids + n) != std::vector<CK_SLOT_ID>{0}) j.wrong += "the list offers slot 1\n";
  new_session();
  EXPECT_EQ(j.wrong, "");

  // The other token serves as ever.
  const CK_SESSION_HANDLE kept = open(0);
  EXPECT_EQ(login(kept), CKR_OK);
  EXPECT_EQ(p11->C_FindObjectsInit(kept, nullptr, 0), CKR_OK);
  EXPECT_EQ(p11->C_FindObjects(kept, ids, 4, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(p11->C_FindObjectsFinal(kept), CKR_OK);
  EXPECT_EQ(token_info(0).ulSessionCount, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cells, GoneLinkedToken,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::ValuesIn(kLooks),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Cell>& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name +
                                  (std::get<2>(i.param) ? "_NewSessionFirst" : "_HeldSessionFirst");
                         });

}  // namespace
}  // namespace zt
