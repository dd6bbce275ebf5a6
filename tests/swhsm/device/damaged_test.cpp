// Damaged records: a token file or the HSM record cut short before each of
// its lines, emptied or overwritten with random bytes is refused with the
// file named and what is wrong, and never written over: no failed-login
// count, no rebuild, and a logged-in session's key uses fail until the file
// is whole again.
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "swhsm/device/keycache_fixture.h"

namespace swt {
namespace {

namespace fs = std::filesystem;

// Ways a record file comes to harm, each with the words that name it.
struct Damage {
  std::string name;
  std::string text;
  std::string says;  // what follows "<file> is damaged: "
};

std::vector<Damage> damages_of(const std::string& whole) {
  std::vector<Damage> out;
  // Cut before each line: what a file cut short at a line end reads as.
  for (size_t at = whole.find('\n'); at != std::string::npos && at + 1 < whole.size(); at = whole.find('\n', at + 1)) {
    const size_t next = whole.find('=', at + 1);
    const std::string key = whole.substr(at + 1, next - at);
    out.push_back({"cut before " + key, whole.substr(0, at + 1), "it stops before its " + key + " line"});
  }
  const size_t last = whole.rfind('\n', whole.size() - 2) + 1;
  const std::string last_key = whole.substr(last, whole.find('=', last) - last + 1);
  out.push_back({"cut inside its last line", whole.substr(0, whole.size() - 2),
                 "it stops in the middle of its " + last_key + " line"});
  out.push_back({"emptied", "", "it is empty"});
  std::mt19937 rng(7);
  std::string noise(whole.size(), '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  out.push_back({"random bytes", noise, ""});
  return out;
}

std::string file_error() {
  char why[512] = {};
  (void)oxlu_file_error(why, sizeof why);
  return why;
}

// The token file of a logged-in session, damaged: a fresh login is refused
// with the file named and the file stays as it is (a wrong PIN is not
// counted into it); the logged-in session's key uses fail meanwhile; the
// file put back, everything works again.
TEST_F(KeyCache, DamagedTokenFileIsRefusedNamedAndNeverWritten) {
  const std::string path = "./SwHsm/" + id_ + "/TknUser.cfg";
  const std::string whole = zt::read_file(path);
  const Bytes key = mac_key();
  const std::vector<Damage> damages = damages_of(whole);
  ASSERT_EQ(damages.size(), 16u);  // 13 cuts at a line end, one inside a line, emptied, random
  const ZEB_DEVICE_HANDLE idle = open_token(id_);  // opened before the damage, not logged in
  uint8_t tid[16] = {};
  std::memcpy(tid, id_.data(), id_.size());
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    zt::write_file(path, d.text);
    usleep(3000);  // past the period the session trusts its last look for
    uint8_t k[32];
    EXPECT_EQ(GetTknMacKey(s_, k), SWD_ERR_TKN_CFG);
    for (const char* pin : {sn_.c_str(), "not-the-pin-000"}) {
      oxlu_clear_file_error();
      EXPECT_EQ(SWD_LoginTokenByPin(idle, u8(pin), static_cast<uint32_t>(std::strlen(pin))), SWD_ERR_TKN_CFG);
      const std::string why = file_error();
      EXPECT_EQ(why.rfind(path + " is damaged: " + d.says, 0), 0u) << why;
    }
    oxlu_clear_file_error();
    ZEB_DEVICE_HANDLE fresh = 0;
    EXPECT_EQ(SWD_OpenTokenSession(hsm_, tid, &fresh), SWD_ERR_FAILED);
    EXPECT_EQ(file_error().rfind(path + " is damaged: " + d.says, 0), 0u) << file_error();
    EXPECT_EQ(zt::read_file(path), d.text);
    zt::write_file(path, whole);
    usleep(3000);
    EXPECT_EQ(mac_key(), key);
  }
}

// The HSM record damaged: the administrator's login is refused with the file
// named, whatever the PIN, and nothing is written over it (a wrong PIN would
// otherwise lock the HSM for good); a start-up names it too.
TEST_F(Device, DamagedHsmRecordIsRefusedNamedAndNeverWritten) {
  const std::string path = "./SwHsm/HsmAdmin.cfg";
  const std::string whole = zt::read_file(path);
  const std::vector<Damage> damages = damages_of(whole);
  ASSERT_EQ(damages.size(), 17u);
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    zt::write_file(path, d.text);
    for (const char* pin : {kAdminPin, "not-the-pin-000"}) {
      const ZEB_DEVICE_HANDLE s = open_hsm_session();
      oxlu_clear_file_error();
      EXPECT_EQ(SWD_LoginHsmByPin(s, u8(pin), static_cast<uint32_t>(std::strlen(pin))), SWD_ERR_HSM_CFG);
      const std::string why = file_error();
      EXPECT_EQ(why.rfind(path + " is damaged: " + d.says, 0), 0u) << why;
      (void)SWD_CloseHsmSession(s);  // not what this test checks
    }
    EXPECT_EQ(zt::read_file(path), d.text);
    ZEB_DEVICE_HANDLE h = 0;
    ASSERT_EQ(SWD_Finalize(hsm_), 0u);
    oxlu_clear_file_error();
    EXPECT_EQ(SWD_Initialize(u8(kHsmSn), &h), SWD_ERR_SN_MISMATCH);
    EXPECT_EQ(file_error().rfind(path + " is damaged: " + d.says, 0), 0u) << file_error();
    EXPECT_EQ(zt::read_file(path), d.text);
    zt::write_file(path, whole);
    ASSERT_EQ(SWD_Initialize(u8(kHsmSn), &hsm_), 0u);
  }
  const ZEB_DEVICE_HANDLE s = open_hsm_session();
  EXPECT_EQ(SWD_LoginHsmByPin(s, u8(kAdminPin), static_cast<uint32_t>(std::strlen(kAdminPin))), 0u);
}

// Refused means nothing changed: a creation, a deletion or a reset that
// cannot have every lock and every file it needs leaves the list, the HSM
// record and every token file byte for byte as they were, and names why.
TEST_F(Device, RefusedChangesChangeNothing) {
  const std::string id = create_token();
  const ZEB_DEVICE_HANDLE a = admin_session();
  const auto files = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator("./SwHsm")) {
      const std::string p = e.path().string();
      if (e.is_regular_file() && p.find(".lock") == std::string::npos && p.find("TknUser.stamp") == std::string::npos)
        out.emplace_back(p, zt::read_file(p));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  uint8_t tid[16] = {};
  std::memcpy(tid, id.data(), id.size());
  const struct {
    const char* name;
    const char* held;  // a file another process holds, or null
    std::function<uint32_t()> change;
    uint32_t code;
  } cases[] = {
      {"reset, the token files' stamp held", "./SwHsm/TknUser.stamp", [&] { return SWD_ResetVrk(a); }, SWD_ERR_TKN_CFG},
      {"reset, the HSM record held", "./SwHsm/HsmAdmin.cfg", [&] { return SWD_ResetVrk(a); }, SWD_ERR_HSM_CFG},
      {"deletion, the stamp held", "./SwHsm/TknUser.stamp", [&] { return SWD_DeleteToken(a, tid); }, SWD_ERR_TKN_CFG},
      {"creation, the HSM record held", "./SwHsm/HsmAdmin.cfg",
       [&] {
         uint8_t nid[16], sn[16];
         return SWD_CreateToken(a, nid, sn);
       },
       SWD_ERR_HSM_CFG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = files();
    LockHolder holder(c.held, "x");
    ASSERT_TRUE(holder.ok());
    oxlu_clear_file_error();
    EXPECT_EQ(c.change(), c.code);
    holder.release();
    EXPECT_EQ(files(), before);
    EXPECT_NE(file_error().find(std::string(c.held) + " is locked by another process"), std::string::npos)
        << file_error();
  }
  // The list a rewrite would lose something of: every change refuses it.
  zt::write_file("./SwHsm/TknUser.list", zt::read_file("./SwHsm/TknUser.list") + "TknID=Tkn09\n");
  const auto before = files();
  uint8_t nid[16], sn[16];
  oxlu_clear_file_error();
  EXPECT_EQ(SWD_CreateToken(a, nid, sn), SWD_ERR_FAILED);
  EXPECT_EQ(file_error(),
            "./SwHsm/TknUser.list has an entry for Tkn09 (line 5) without its TknSn= line: the token is not served;"
            " it is left as it is until mended by hand");
  EXPECT_EQ(SWD_DeleteToken(a, tid), SWD_ERR_FAILED);
  EXPECT_EQ(SWD_ResetVrk(a), SWD_ERR_FAILED);
  EXPECT_EQ(files(), before);
}

// A change record that does not hold together (edited, cut short) is never
// applied: a start-up names it and leaves every file as it is, and no token
// is created, deleted or reset until it is mended or removed.
TEST_F(Device, ChangeRecordThatDoesNotHoldTogetherIsNamedAndNeverApplied) {
  const std::string id = create_token();
  const std::string record = zt::read_file("./SwHsm/" + id + "/TknUser.cfg");
  for (const std::string& text : {"Change=delete\nTknID=" + id + "\n", "Change=delete\nTknID=" + id + "\nEnd=2\n",
                                  std::string("Change=explode\nEnd=0\n"), std::string("\x01\x02garbage")}) {
    SCOPED_TRACE(text);
    zt::write_file("./SwHsm/TknUser.pending", text);
    ASSERT_EQ(SWD_Finalize(hsm_), 0u);
    testing::internal::CaptureStderr();
    ASSERT_EQ(SWD_Initialize(u8(kHsmSn), &hsm_), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("./SwHsm/TknUser.pending is damaged: "), std::string::npos);
    EXPECT_EQ(zt::read_file("./SwHsm/TknUser.pending"), text);
    EXPECT_EQ(zt::read_file("./SwHsm/" + id + "/TknUser.cfg"), record);
    uint8_t nid[16], sn[16];
    EXPECT_EQ(SWD_CreateToken(admin_session(), nid, sn), SWD_ERR_FAILED);
    EXPECT_FALSE(fs::exists("./SwHsm/Tkn02"));
  }
  fs::remove("./SwHsm/TknUser.pending");
  uint8_t nid[16], sn[16];
  EXPECT_EQ(SWD_CreateToken(admin_session(), nid, sn), 0u);
}

}  // namespace
}  // namespace swt
