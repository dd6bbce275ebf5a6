// The record of a token change (TknUser.pending) settles only the state its
// own change left: what it found, or what it wrote. A record left by a kill
// beside a list or HSM record put back from a backup, edited or written by
// another hand, or copied from another time, is named and left, blocks every
// token change until an operator removes it, and removes or resets nothing.
// A change reported as failed is settled back, never completed later.
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/full_disk.h"
#include "swhsm/device/kill_fixture.h"

namespace swt {
namespace {

namespace fs = std::filesystem;

constexpr char kRecord[] = "./SwHsm/TknUser.pending";
constexpr char kList[] = "./SwHsm/TknUser.list";
constexpr char kAdmin[] = "./SwHsm/HsmAdmin.cfg";

class ChangeRecords : public KillDevice {
 protected:
  // Every change of the token list, each refused while a record is left.
  std::vector<uint32_t> every_change() {
    std::vector<uint32_t> rcs;
    uint8_t id[16] = {};
    rcs.push_back(SWD_CreateTokenByPin(admin_session(), u8(kPin), std::strlen(kPin), id));
    rcs.push_back(remove("Tkn01"));
    const ZEB_DEVICE_HANDLE s = open_token("Tkn01");
    EXPECT_EQ(SWD_LoginTokenByPin(s, u8(kPin), std::strlen(kPin)), 0u);
    rcs.push_back(SWD_SetTokenLabel(s, u8("relabelled"), 10));
    (void)SWD_CloseTokenSession(s);  // not what this test checks
    rcs.push_back(SWD_ResetVrk(admin_session()));
    return rcs;
  }
};

// What a case does between the kill and the next start-up, and what that
// start-up must find.
struct LeftCase {
  const char* name;
  std::function<void()> leave;  // kills a change and edits the disk
  bool left;                            // the record is named and left
  std::vector<std::string> listed;      // the tokens listed after
  std::vector<std::string> files;       // token files that must be there after
};

TEST_F(ChangeRecords, ARecordSettlesOnlyTheStateItsChangeFoundOrWrote) {
  // Every case starts from Tkn01 and Tkn02, with the list of Tkn01 alone
  // kept aside (a backup from before Tkn02 existed).
  std::string older_list;
  const std::vector<LeftCase> cases = {
      {"a creation killed once its list was saved",
       [this] { ASSERT_EQ(create_killed_at("count saved"), 42); }, false,
       {"Tkn01", "Tkn02", "Tkn03"}, {"Tkn03"}},
      {"a creation killed before its list was saved",
       [this] { ASSERT_EQ(create_killed_at("token file written"), 42); }, false, {"Tkn01", "Tkn02"}, {}},
      {"a creation's record beside an older list put back",
       [&, this] {
         ASSERT_EQ(create_killed_at("count saved"), 42);
         zt::write_file(kList, older_list);
       },
       true, {"Tkn01"}, {"Tkn02", "Tkn03"}},
      {"a creation's record beside its list edited by hand",
       [this] {
         ASSERT_EQ(create_killed_at("count saved"), 42);
         std::string l = zt::read_file(kList);
         l.replace(l.rfind("ZEB-Default-Token-Label"), 23, "renamed by hand");
         zt::write_file(kList, l);
       },
       true, {"Tkn01", "Tkn02", "Tkn03"}, {"Tkn03"}},
      {"a deletion's record beside an older list put back",
       [&, this] {
         ASSERT_EQ(delete_killed_at("token list saved", "Tkn02"), 42);
         zt::write_file(kList, older_list);
       },
       true, {"Tkn01"}, {"Tkn01", "Tkn02"}},
      {"a deletion's record copied from another time beside the list",
       [&, this] {
         ASSERT_EQ(delete_killed_at("token list saved", "Tkn02"), 42);
         const std::string record = zt::read_file(kRecord);
         restart();  // settled: Tkn02 gone
         ASSERT_FALSE(fs::exists(kRecord));
         create();  // Tkn03: the list moves on
         zt::write_file(kRecord, record);
       },
       true, {"Tkn01", "Tkn03"}, {"Tkn01", "Tkn03"}},
      {"a deletion killed once its list was saved",
       [this] { ASSERT_EQ(delete_killed_at("token list saved", "Tkn02"), 42); }, false, {"Tkn01"},
       {"Tkn01"}},
  };
  for (const LeftCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_hsm();
    create();
    older_list = zt::read_file(kList);
    create();
    c.leave();
    const std::string list = zt::read_file(kList);
    testing::internal::CaptureStderr();
    restart();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::exists(kRecord), c.left);
    EXPECT_EQ(listed(), c.listed);
    for (const std::string& id : c.files) EXPECT_TRUE(fs::exists("./SwHsm/" + id + "/TknUser.cfg")) << id;
    if (!c.left) {
      expect_whole(c.listed);
      continue;
    }
    EXPECT_NE(said.find(std::string(kRecord) + " cannot be settled: ./SwHsm/TknUser.list is neither the list its "
                                                 "change found nor the one it wrote; it is left as it is"),
              std::string::npos)
        << said;
    EXPECT_EQ(zt::read_file(kList), list);
    for (const uint32_t rc : every_change()) EXPECT_EQ(rc, SWD_ERR_FAILED);
    EXPECT_EQ(file_error(), std::string(kRecord) +
                                " cannot be settled: ./SwHsm/TknUser.list is neither the list its change found nor "
                                "the one it wrote; no token is created, deleted, relabelled or reset until an "
                                "operator removes it");
    EXPECT_EQ(zt::read_file(kList), list);
    EXPECT_TRUE(admin_pin_works());
    // Removed by the operator: changes go on, over the disk as it stands.
    ASSERT_TRUE(fs::remove(kRecord));
    EXPECT_NE(create(), "");
  }
}

// A reset's record put back from a backup or copied from an earlier reset
// never resets the HSM record (whose administrator PIN would become the
// HSM's serial number, which anyone may read): the record of today's form
// names a list or HSM record it never wrote; one of the earlier form cannot
// prove its state, unless nothing of its tokens is left (and then it only
// goes).
TEST_F(ChangeRecords, AResetsRecordPutBackResetsNothing) {
  const struct {
    const char* name;
    std::function<std::string()> record;  // the record put back, over the HSM as it stands
    const char* says;                             // null: it goes, having nothing to do
  } cases[] = {
      {"of the earlier form, naming a token that has no file",
       [] { return std::string("Change=reset\nTknID=Tkn07\nEnd=1\n"); }, nullptr},
      {"of the earlier form, naming a listed token's file",
       [this] {
         create();
         EXPECT_TRUE(fs::remove(kList));  // a list of before Tkn02 with no entry at all
         return std::string("Change=reset\nTknID=Tkn02\nEnd=1\n");
       },
       "it is of an earlier form, which cannot tell the token list its change found from one put back since"},
      {"of the earlier form, naming no token",
       [] { return std::string("Change=reset\nEnd=0\n"); },
       "it is of an earlier form, which cannot tell the token list its change found from one put back since"},
      {"copied from an earlier reset of this HSM",
       [this] {
         EXPECT_EQ(reset_killed_at("HSM record reset"), 42);
         const std::string record = zt::read_file(kRecord);
         restart();  // the reset settled
         const ZEB_DEVICE_HANDLE a = open_hsm_session();
         EXPECT_EQ(SWD_LoginHsmByPin(a, u8(kHsmSn), 16), 0u);
         EXPECT_EQ(SWD_SetHsmPin(a, u8(kAdminPin), std::strlen(kAdminPin)), 0u);  // the HSM set up again
         return record;
       },
       "./SwHsm/HsmAdmin.cfg is neither the HSM record its reset found nor the one it wrote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_hsm();
    create();
    zt::write_file(kRecord, c.record());
    const std::string admin = zt::read_file(kAdmin);
    const std::string list = fs::exists(kList) ? zt::read_file(kList) : "";
    testing::internal::CaptureStderr();
    restart();
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.says != nullptr) {
      EXPECT_NE(said.find(std::string(kRecord) + " cannot be settled: " + c.says), std::string::npos) << said;
    }
    EXPECT_EQ(fs::exists(kRecord), c.says != nullptr);
    EXPECT_EQ(zt::read_file(kAdmin), admin);
    EXPECT_EQ(fs::exists(kList) ? zt::read_file(kList) : "", list);
    EXPECT_TRUE(admin_pin_works());
    EXPECT_FALSE(admin_pin_works(kHsmSn));
  }
}

// A record of the earlier form whose change provably left nothing to remove
// or reset (the creation it names is listed, the deletion's token still is)
// is settled as before.
TEST_F(ChangeRecords, ARecordOfTheEarlierFormSettlesWhatItProves) {
  const std::string id = create();
  for (const char* record : {"Change=create\nTknID=Tkn01\nSha256=" /* any digest */, "Change=delete\nTknID=Tkn01\n"}) {
    SCOPED_TRACE(record);
    std::string text = record;
    if (text.find("Sha256=") != std::string::npos) text += std::string(64, 'a') + "\n";
    zt::write_file(kRecord, text + "End=1\n");
    restart();
    EXPECT_FALSE(fs::exists(kRecord));
    expect_whole({id});
  }
}

// A reset of an HSM that holds no token, killed at each step: the next
// start-up finds it as it was or reset, whatever its list was (none yet,
// one emptied by an earlier reset, one its tokens were deleted from), and
// never completes a reset that did not commit.
TEST_F(ChangeRecords, AResetOfAnHsmWithoutTokensKilledAtEachStep) {
  const struct {
    const char* list;  // how the empty HSM's list came to be
    const char* step;
    bool reset;
  } cases[] = {
      {"none", "change recorded", false},     {"none", "token list saved", true},
      {"none", "HSM record reset", true},     {"reset", "change recorded", false},
      {"reset", "token list saved", false},  // the list it wrote is the one it found: the commit changed nothing
      {"reset", "HSM record reset", true},    {"deleted", "change recorded", false},
      {"deleted", "token list saved", true},  {"deleted", "files removed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + ", killed at " + c.step);
    fresh_hsm();
    if (std::strcmp(c.list, "reset") == 0) {
      ASSERT_EQ(SWD_ResetVrk(admin_session()), 0u);
      const ZEB_DEVICE_HANDLE a = open_hsm_session();
      ASSERT_EQ(SWD_LoginHsmByPin(a, u8(kHsmSn), 16), 0u);
      ASSERT_EQ(SWD_SetHsmPin(a, u8(kAdminPin), std::strlen(kAdminPin)), 0u);
    } else if (std::strcmp(c.list, "deleted") == 0) {
      ASSERT_EQ(remove(create()), 0u);
    }
    const std::string admin = zt::read_file(kAdmin);
    ASSERT_EQ(reset_killed_at(c.step), 42);
    restart();
    EXPECT_FALSE(fs::exists(kRecord));
    HSM_ADMIN_CFG rec{};
    ASSERT_EQ(GetHsmAdminCFG(&rec), 0u);
    if (c.reset) {
      EXPECT_EQ(rec.HsmStatus, ZEB_DEVICE_HSM_UNINIT);
      EXPECT_TRUE(admin_pin_works(kHsmSn));
    } else {
      EXPECT_EQ(zt::read_file(kAdmin), admin);
      EXPECT_TRUE(admin_pin_works());
    }
    expect_whole({});
  }
}

// Every file of the HSM and its store, lock companions and the change stamp
// aside (a writer that cannot replace the stamp removes it, by design).
std::map<std::string, std::string> hsm_files() {
  std::map<std::string, std::string> out;
  for (const char* root : {"./SwHsm", "./Store"}) {
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string p = e.path().string();
      if (e.is_directory()) {
        if (!fs::is_empty(e.path()) || p.find("/Tkn") != std::string::npos) out[p] = "folder";
        continue;
      }
      if (e.path().extension() == ".lock" || e.path().filename() == "TknUser.stamp") continue;
      out[p] = zt::read_file(p);
    }
  }
  return out;
}

using ChangeRecordsOnAFullDisk = StoredKillDevice;

// A change that meets a full disk at any of its writes (each in turn) is
// reported as failed and leaves the HSM and its store as they were, also
// after the next start-up; or it is done whole. A reset's HSM record and a
// creation's token are never completed later.
TEST_F(ChangeRecordsOnAFullDisk, AChangeReportedAsFailedIsSettledBack) {
  const struct {
    const char* name;
    bool tokens;  // the HSM holds tokens first
    std::function<uint32_t()> change;
  } cases[] = {
      {"creation", true,
       [this] {
         uint8_t id[16] = {};
         return SWD_CreateTokenByPin(admin_session(), u8(kPin), std::strlen(kPin), id);
       }},
      {"deletion", true, [this] { return remove("Tkn02"); }},
      {"reset", true, [this] { return SWD_ResetVrk(admin_session()); }},
      {"reset of an HSM without tokens", false,
       [this] { return SWD_ResetVrk(admin_session()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_hsm();
    if (c.tokens) {
      create();
      create();
    } else {
      ASSERT_EQ(remove(create()), 0u);
    }
    const auto before = hsm_files();
    const std::vector<std::string> listed_before = listed();
    uint32_t rc = 1;
    int full_from = 0;
    for (; full_from < 64; ++full_from) {
      SCOPED_TRACE("the disk full from write " + std::to_string(full_from));
      {
        const zt::DiskFullFrom disk(full_from);
        rc = c.change();
      }
      if (rc == 0) break;
      EXPECT_EQ(hsm_files(), before);
      restart();
      EXPECT_EQ(hsm_files(), before);
      EXPECT_EQ(listed(), listed_before);
      ASSERT_TRUE(admin_pin_works());
    }
    ASSERT_EQ(rc, 0u) << "never done";
    EXPECT_GT(full_from, 1);
    restart();
    EXPECT_FALSE(fs::exists(kRecord));
  }
}

// The SHA-256 of a file's bytes in hexadecimal, as a record writes it.
std::string sha256_hex(const std::string& path) {
  const std::string bytes = zt::read_file(path);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string hex;
  for (const unsigned char b : d) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

using ForgedRecords = StoredKillDevice;

// A record that claims a state its change never leaves (put there by hand:
// a deletion of a listed token beside the digest of the list as it stands,
// say) would have its settling remove a live token's file and store, or
// reset the HSM record. A deletion is settled forward only when the list it
// wrote leaves out the token it releases, and back only when the list it
// found names it; a reset's list names no token; a creation's found list
// does not name its token; a deletion or creation names one token; and a
// record neither the folder's owner's nor the running user's is no change's
// of this HSM. An initialisation's names a listed token, and a token file
// as the change found or wrote it. Each is named and left, and removes or
// resets nothing.
TEST_F(ForgedRecords, ARecordClaimingWhatNoChangeOfItsKindDoesIsLeft) {
  const std::string zeros(64, '0');
  const struct {
    const char* name;
    std::function<std::string()> record;
    std::string why;
    bool other_user = false;
  } cases[] = {
      {"a deletion of a listed token beside the list as it stands",
       [&] { return "Change=delete\nTknID=Tkn01\nListFound=" + zeros + "\nListWrote=" + sha256_hex(kList) + "\nEnd=1\n"; },
       "./SwHsm/TknUser.list is the list its change wrote, yet it names Tkn01, which the change released"},
      {"a deletion of two listed tokens",
       [&] {
         return "Change=delete\nTknID=Tkn01\nTknID=Tkn02\nListFound=" + zeros + "\nListWrote=" + sha256_hex(kList) +
                "\nEnd=2\n";
       },
       "it names 2 tokens, where a deletion names one"},
      {"a deletion of an unlisted token beside the list it found",
       [&] { return "Change=delete\nTknID=Tkn07\nListFound=" + sha256_hex(kList) + "\nListWrote=" + zeros + "\nEnd=1\n"; },
       "./SwHsm/TknUser.list is the list its change found, yet it does not name Tkn07, which the change released"},
      {"a reset of a listed token beside the list and HSM record as they stand",
       [&] {
         return "Change=reset\nTknID=Tkn01\nListFound=" + zeros + "\nListWrote=" + sha256_hex(kList) +
                "\nHsmFound=" + sha256_hex(kAdmin) + "\nHsmWrote=" + zeros + "\nEnd=1\n";
       },
       "./SwHsm/TknUser.list is the list its change wrote, yet it names Tkn01, which the change released"},
      {"a reset of no token beside the list and HSM record as they stand",
       [&] {
         return "Change=reset\nListFound=" + zeros + "\nListWrote=" + sha256_hex(kList) + "\nHsmFound=" +
                sha256_hex(kAdmin) + "\nHsmWrote=" + zeros + "\nEnd=0\n";
       },
       "./SwHsm/TknUser.list is the list its reset wrote, yet it names 2 tokens"},
      {"a creation of a listed token beside the list as it stands",
       [&] {
         return "Change=create\nTknID=Tkn01\nSha256=" + zeros + "\nListFound=" + sha256_hex(kList) +
                "\nListWrote=" + zeros + "\nEnd=1\n";
       },
       "./SwHsm/TknUser.list is the list its change found, yet it names Tkn01, which the change made"},
      {"an initialisation of a token the list does not name",
       [&] {
         return "Change=init\nTknID=Tkn07\nListFound=" + sha256_hex(kList) + "\nListWrote=" + zeros +
                "\nCfgFound=" + zeros + "\nCfgWrote=" + zeros + "\nObjFound=none\nObjWrote=none\nEnd=1\n";
       },
       "./SwHsm/TknUser.list does not name Tkn07, the token it initialises"},
      {"an initialisation beside a list it neither found nor wrote (an older one put back)",
       [&] {
         return "Change=init\nTknID=Tkn01\nListFound=" + zeros + "\nListWrote=" + zeros + "\nCfgFound=" + zeros +
                "\nCfgWrote=" + zeros + "\nObjFound=none\nObjWrote=none\nEnd=1\n";
       },
       "./SwHsm/TknUser.list is neither the list its change found nor the one it wrote"},
      {"an initialisation back to a token file it neither found nor wrote",
       [&] {
         return "Change=init\nTknID=Tkn01\nListFound=" + sha256_hex(kList) + "\nListWrote=" + zeros +
                "\nCfgFound=" + zeros + "\nCfgWrote=" + zeros + "\nObjFound=none\nObjWrote=none\nEnd=1\n";
       },
       "./SwHsm/Tkn01/TknUser.cfg is neither the token file its change found nor the one it wrote"},
      {"an initialisation forward to a token file it did not write",
       [&] {
         return "Change=init\nTknID=Tkn01\nListFound=" + zeros + "\nListWrote=" + sha256_hex(kList) +
                "\nCfgFound=" + zeros + "\nCfgWrote=" + zeros + "\nObjFound=" + zeros + "\nObjWrote=" + zeros +
                "\nEnd=1\n";
       },
       "./SwHsm/TknUser.list is the list its change wrote, yet ./SwHsm/Tkn01/TknUser.cfg is not the token file it "
       "wrote"},
      {"the same deletion's, of another user's",
       [&] { return "Change=delete\nTknID=Tkn01\nListFound=" + zeros + "\nListWrote=" + sha256_hex(kList) + "\nEnd=1\n"; },
       "it belongs to uid 65533, not to uid " + std::to_string(geteuid()) + " who owns ./SwHsm/ nor to uid " +
           std::to_string(geteuid()) + " who runs this: no change of this HSM wrote it",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_user && geteuid() != 0) continue;  // only root can give a file away
    fresh_hsm();
    create();
    create();
    zt::write_file(kRecord, c.record());
    if (c.other_user) {
      ASSERT_EQ(chown(kRecord, 65533, 65533), 0);
    }
    const std::string record = zt::read_file(kRecord), list = zt::read_file(kList), admin = zt::read_file(kAdmin);
    testing::internal::CaptureStderr();
    restart();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(std::string(kRecord) + " cannot be settled: " + c.why + "; it is left as it is"),
              std::string::npos)
        << said;
    EXPECT_EQ(zt::read_file(kRecord), record);
    EXPECT_EQ(zt::read_file(kList), list);
    EXPECT_EQ(zt::read_file(kAdmin), admin);
    fs::remove(kRecord);
    expect_whole({"Tkn01", "Tkn02"});
  }
}

// A list emptied to nothing beside a token's folder is damaged, as one cut
// short is: nothing writes over it. An HSM that provably holds no token
// (no token folder beside its empty list) goes on as one with no token.
TEST_F(ChangeRecords, AnEmptiedListBesideATokenIsRefused) {
  create();
  zt::write_file(kList, "");
  testing::internal::CaptureStderr();
  restart();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("./SwHsm/TknUser.list is empty, yet ./SwHsm/Tkn01 holds a token"), std::string::npos) << said;
  EXPECT_EQ(listed(), std::vector<std::string>{});
  uint8_t id[16] = {};
  EXPECT_EQ(SWD_CreateTokenByPin(admin_session(), u8(kPin), std::strlen(kPin), id), SWD_ERR_FAILED);
  EXPECT_EQ(file_error(), "./SwHsm/TknUser.list is empty, yet ./SwHsm/Tkn01 holds a token; it is left as it is "
                          "until mended by hand");
  EXPECT_EQ(SWD_ResetVrk(admin_session()), SWD_ERR_FAILED);
  EXPECT_EQ(zt::read_file(kList), "");
  EXPECT_TRUE(fs::exists("./SwHsm/Tkn01/TknUser.cfg"));

  fs::remove_all("./SwHsm/Tkn01");
  EXPECT_EQ(create(), "Tkn01");
  expect_whole({"Tkn01"});
}

}  // namespace
}  // namespace swt
