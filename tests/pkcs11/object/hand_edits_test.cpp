// The software HSM's files as operators treat them: copies kept beside the
// originals, files saved by other editors, backups put back. After each,
// a start-up through the module serves every token the list still names,
// each logs in and reads its objects, and every file the case did not
// touch is byte for byte as it was.
#include <sys/stat.h>

#include <cctype>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkcs11/object/object_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

// The files of the working directory with their bytes, less those no
// operator keeps: lock companions (made on first use), HSM.cfg (written
// afresh by every start-up) and the module's log.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    if (!e.is_regular_file()) continue;
    const std::string p = e.path().lexically_normal().string();
    if (p.size() > 5 && p.compare(p.size() - 5, 5, ".lock") == 0) continue;
    if (p == "HSM.cfg" || p.rfind("ZEBP11-", 0) == 0) continue;
    files[p] = read_file(p);
  }
  return files;
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Replaces the first `from` in a file.
void edit(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = read_file(path);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << path << ": " << from;
  text.replace(at, from.size(), to);
  write_file(path, text);
}

void copy_tree(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive);
}

// The record's token count is the list's copy, set again by a start-up:
// compared without it.
std::map<std::string, std::string> snapshot_but_count() {
  auto files = snapshot();
  auto it = files.find("SwHsm/HsmAdmin.cfg");
  if (it != files.end()) {
    const size_t at = it->second.find("CurrTknCount=");
    if (at != std::string::npos) it->second.erase(at, it->second.find('\n', at) - at);
  }
  return files;
}

class HandEdits : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    if (!HasFatalFailure() && testbed) GTEST_SKIP() << "the software HSM's files";
  }

  // Two tokens with an object each, in the fixture's HSM.
  void prepare() {
    first_ = add_token();
    list_before_second_ = read_file("SwHsm/TknUser.list");
    second_ = add_token();
    initialize();
    for (CK_SLOT_ID slot : {0, 1}) store_object(slot, "object of slot " + std::to_string(slot));
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  }

  void store_object(CK_SLOT_ID slot, const std::string& value) {
    const CK_SESSION_HANDLE s = open(slot);
    ASSERT_EQ(login(s), CKR_OK);
    Tmpl t = data_object("kept", b(value), true);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_CreateObject(s, t.attrs(), t.count(), &h), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(s), CKR_OK);
  }

  // Starts the module, and checks that it serves exactly `tokens` (by ID, in
  // slot order), each logging in with its PIN and reading its object.
  void expect_served(const std::vector<std::string>& tokens) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> slots(n);
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);
    ASSERT_EQ(n, tokens.size());
    for (size_t i = 0; i < n; ++i) {
      const size_t original = tokens[i] == first_ ? 0 : 1;
      const CK_SESSION_HANDLE s = open(slots[i]);
      ASSERT_EQ(login(s), CKR_OK) << tokens[i];
      Tmpl find;
      find.text(CKA_LABEL, "kept");
      CK_OBJECT_HANDLE h[4] = {};
      CK_ULONG found = 0;
      ASSERT_EQ(p11->C_FindObjectsInit(s, find.attrs(), find.count()), CKR_OK);
      ASSERT_EQ(p11->C_FindObjects(s, h, 4, &found), CKR_OK);
      ASSERT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
      ASSERT_EQ(found, 1u) << tokens[i];
      Bytes value(64);
      CK_ATTRIBUTE a{CKA_VALUE, value.data(), value.size()};
      ASSERT_EQ(p11->C_GetAttributeValue(s, h[0], &a, 1), CKR_OK) << tokens[i];
      value.resize(a.ulValueLen);
      EXPECT_EQ(value, b("object of slot " + std::to_string(original))) << tokens[i];
    }
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  }

  std::string first_, second_, list_before_second_;
};

// Each case edits the files, says which tokens a start-up serves, and what
// it names on standard error (empty: nothing).
struct Case {
  const char* name;
  std::function<void(const std::string& first, const std::string& second, const std::string& old_list)> edit;
  bool second_served;
  const char* named;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"a token folder copied beside it",
     [](const std::string& a, const std::string&, const std::string&) { copy_tree("SwHsm/" + a, "SwHsm/" + a + ".bak"); },
     true, ""},
    {"a copy with a blank in its name",
     [](const std::string& a, const std::string&, const std::string&) { copy_tree("SwHsm/" + a, "SwHsm/" + a + " copy"); },
     true, ""},
    {"a token file kept in a folder of the operator's",
     [](const std::string& a, const std::string&, const std::string&) {
       fs::create_directory("SwHsm/old");
       fs::copy_file("SwHsm/" + a + "/TknUser.cfg", "SwHsm/old/TknUser.cfg");
     },
     true, ""},
    {"the token list saved with CR LF",
     [](const std::string&, const std::string&, const std::string&) {
       write_file("SwHsm/TknUser.list", crlf(read_file("SwHsm/TknUser.list")));
     },
     true, ""},
    {"blanks after an ID and a serial number",
     [](const std::string&, const std::string& b, const std::string&) {
       edit("SwHsm/TknUser.list", "TknID=" + b + "\n", "TknID=" + b + " \t\n");
       std::string text = read_file("SwHsm/TknUser.list");
       const size_t sn = text.find("TknSn=");
       text.insert(text.find('\n', sn), "  ");
       write_file("SwHsm/TknUser.list", text);
     },
     true, ""},
    {"the token list put back from before the second token",
     [](const std::string&, const std::string&, const std::string& old) { write_file("SwHsm/TknUser.list", old); },
     false, "holds a token that ./SwHsm/TknUser.list does not name: it is left as it is"},
    {"no TknSeq line",
     [](const std::string&, const std::string&, const std::string&) {
       std::string text = read_file("SwHsm/TknUser.list");
       write_file("SwHsm/TknUser.list", text.substr(0, text.find("TknSeq=")));
     },
     true, ""},
    {"TknSeq=0",
     [](const std::string&, const std::string&, const std::string&) { edit("SwHsm/TknUser.list", "TknSeq=2", "TknSeq=0"); },
     true, ""},
    {"an entry twice",
     [](const std::string&, const std::string&, const std::string&) {
       std::string text = read_file("SwHsm/TknUser.list");
       write_file("SwHsm/TknUser.list", text.substr(0, text.find("TknSeq=")) + text);
     },
     true, "./SwHsm/TknUser.list lists Tkn01 twice (again at line 7): it is one token"},
    {"an entry with an ID alone",
     [](const std::string&, const std::string&, const std::string&) {
       edit("SwHsm/TknUser.list", "TknSeq=", "TknID=Tkn07\nTknSeq=");
     },
     true, "./SwHsm/TknUser.list has an entry for Tkn07 (line 7) without its TknSn= line: the token is not served"},
    {"five entries",
     [](const std::string&, const std::string&, const std::string&) {
       std::string more;
       for (const char* id : {"Tkn05", "Tkn06", "Tkn07"}) {
         more += std::string("TknID=") + id + "\nTknSn=5555555555555555\nTknLabel=x\n";
         fs::create_directory(std::string("SwHsm/") + id);
       }
       edit("SwHsm/TknUser.list", "TknSeq=", more + "TknSeq=");
     },
     true, "./SwHsm/TknUser.list lists more tokens than the HSM holds (4): Tkn07 (line 13) is not served"},
    {"path files and the HSM list saved with CR LF and blanks",
     [](const std::string&, const std::string&, const std::string&) {
       write_file("device_filepath.cfg", "HsmAdmin_config_path=./ \r\n");
       write_file("VRK_Filepath.cfg", "Hsm_login_config_path=./\t\r\n");
       write_file("sw_hsm_list.txt", crlf(read_file("sw_hsm_list.txt")));
       edit("sw_hsm_list.txt", std::string("HSMSn=") + kP11HsmSn, std::string("HSMSn=") + kP11HsmSn + " ");
     },
     true, ""},
};

class HandEdit : public HandEdits, public testing::WithParamInterface<Case> {};

TEST_P(HandEdit, EveryTokenTheListNamesIsServedAndNothingElseIsTouched) {
  const Case& c = GetParam();
  prepare();
  if (HasFatalFailure()) return;
  c.edit(first_, second_, list_before_second_);
  if (HasFatalFailure()) return;
  const auto before = snapshot_but_count();
  testing::internal::CaptureStderr();
  expect_served(c.second_served ? std::vector<std::string>{first_, second_} : std::vector<std::string>{first_});
  const std::string said = testing::internal::GetCapturedStderr();
  if (HasFatalFailure()) return;
  if (c.named[0] != '\0') {
    EXPECT_NE(said.find(c.named), std::string::npos) << said;
  }
  // Nothing of the operator's is removed or written over; the store keeps
  // every object file (the checks above wrote nothing).
  EXPECT_EQ(snapshot_but_count(), before);
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Operators, HandEdit, testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace zt
