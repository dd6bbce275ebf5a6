// An HSM folder owned by another user (uid 65534), with root running the
// tool and the module in it, one level up from its files: the folder
// device_filepath.cfg names, SwHsm/ or a token's folder reached through a
// link of the owner's, or device_filepath.cfg itself the owner's, leading to
// a folder of root's (an empty one, or one holding a backup copy as /etc
// holds files). Root's commands and start-ups then open, make and change
// nothing there, and each says where the link or path file leads and whose
// that is. To a folder of the owner's it leads as before: the HSM serves.
#include <gtest/gtest.h>
#include <pkcs11/pkcs11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "module_child.h"
#include "support/as_other_user.h"
#include "support/guarded_child.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

constexpr char kNewPin[] = "user-pin-9999";

// Where the HSM is led elsewhere: the owner's device_filepath.cfg naming a
// folder, or a link of the owner's in place of the folder device_filepath.cfg
// (root's) names, of SwHsm/, or of SwHsm/Tkn01.
enum class Way { path_file, hsm_folder, swhsm, token };
// What it leads to: a folder of root's, empty or holding a backup copy of
// what the link stands for; /dev/; a folder of the owner's holding the HSM's
// own files.
enum class Target { roots_empty, roots_copy, dev, owners };

struct Case {
  const char* name;
  Way way;
  Target target;
};

const Case kCases[] = {
    {"device_filepath.cfg of the owner's naming a copy of root's", Way::path_file, Target::roots_copy},
    {"device_filepath.cfg of the owner's naming /dev/", Way::path_file, Target::dev},
    {"device_filepath.cfg of the owner's naming a folder of his", Way::path_file, Target::owners},
    {"the HSM folder a link to an empty folder of root's", Way::hsm_folder, Target::roots_empty},
    {"the HSM folder a link to a copy of root's", Way::hsm_folder, Target::roots_copy},
    {"the HSM folder a link to a folder of the owner's", Way::hsm_folder, Target::owners},
    {"SwHsm/ a link to an empty folder of root's", Way::swhsm, Target::roots_empty},
    {"SwHsm/ a link to a copy of root's", Way::swhsm, Target::roots_copy},
    {"SwHsm/ a link to a folder of the owner's", Way::swhsm, Target::owners},
    {"SwHsm/Tkn01 a link to an empty folder of root's", Way::token, Target::roots_empty},
    {"SwHsm/Tkn01 a link to a backup copy of root's", Way::token, Target::roots_copy},
    {"SwHsm/Tkn01 a link to a folder of the owner's", Way::token, Target::owners},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What a folder holds, entry by entry: kind, mode, owner, group, and the
// bytes of a file or the target of a link.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::vector<fs::path> paths{root};
  for (const auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path());
  for (const fs::path& p : paths) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) what += " " + read_file(p.string());
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(p).string();
    out[p.string()] = what;
  }
  return out;
}

// The user's login on the first slot and a token data object written: 0,
// else 1 with the call that failed on standard error.
int write_an_object(CK_FUNCTION_LIST* p11, const char* pin) {
  CK_RV rv = p11->C_Initialize(nullptr);
  CK_SLOT_ID slot = 0;
  CK_ULONG n = 1;
  CK_SESSION_HANDLE s = 0;
  const char* step = "C_Initialize";
  if (rv == CKR_OK && (step = "C_GetSlotList", rv = p11->C_GetSlotList(CK_TRUE, &slot, &n)) == CKR_OK && n == 0) {
    rv = CKR_TOKEN_NOT_PRESENT;
  }
  if (rv == CKR_OK) step = "C_OpenSession", rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
  if (rv == CKR_OK) {
    step = "C_Login";
    rv = p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), std::strlen(pin));
  }
  if (rv == CKR_OK) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "root's note", value[] = "written by root";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, label, sizeof label - 1},
                        {CKA_VALUE, value, sizeof value - 1}};
    CK_OBJECT_HANDLE h = 0;
    step = "C_CreateObject";
    rv = p11->C_CreateObject(s, t, 4, &h);
  }
  (void)p11->C_Finalize(nullptr);
  if (rv != CKR_OK) std::fprintf(stderr, "%s: 0x%lx\n", step, rv);
  return rv == CKR_OK ? 0 : 1;
}

class ForeignFolders : public VelmTool, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can hand the HSM to another user";
    VelmTool::SetUp();
    ASSERT_EQ(create_token(), "Tkn01");
    ASSERT_TRUE(give_tree_to_other_user());
    scratch_ = std::make_unique<ScratchFolder>("elsewhere");
    elsewhere_ = scratch_->path();
  }
  void TearDown() override {
    scratch_.reset();
    VelmTool::TearDown();
  }

  // The link of the owner's, in place of `at`, to `to`.
  static void owners_link(const fs::path& to, const fs::path& at) {
    ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(lchown(at.c_str(), kOtherUser, kOtherUser), 0);
  }
  // `what` copied to `to`, every file of it root's.
  static void roots_copy(const fs::path& what, const fs::path& to) {
    fs::copy(what, to, fs::copy_options::recursive);
    ASSERT_EQ(std::system(("chown -R 0:0 '" + to.string() + "'").c_str()), 0);
  }

  // Leads the HSM to the case's target: the target's path, "" for /dev/.
  fs::path lead_elsewhere(const Case& c) {
    const fs::path target = elsewhere_ / (c.target == Target::owners ? "owners" : "roots");
    // What the way stands for: the HSM folder's SwHsm/, SwHsm/, or the token's folder.
    const fs::path own = c.way == Way::token ? fs::path("SwHsm/Tkn01") : fs::path("SwHsm");
    const bool holds_swhsm = c.way == Way::path_file || c.way == Way::hsm_folder;
    const fs::path placed = holds_swhsm ? target / "SwHsm" : target;  // where `own` goes
    if (c.target == Target::owners) {
      if (holds_swhsm) {
        EXPECT_TRUE(fs::create_directory(target));
      }
      fs::rename(own, placed);
      EXPECT_EQ(std::system(("chown -R 65534:65534 '" + target.string() + "'").c_str()), 0);
    } else if (c.target == Target::roots_copy) {
      if (holds_swhsm) {
        EXPECT_TRUE(fs::create_directory(target));
      }
      roots_copy(own, placed);
    } else if (c.target == Target::roots_empty) {
      EXPECT_TRUE(fs::create_directory(target));
    }
    if (c.target != Target::owners && !holds_swhsm) fs::rename(own, own.string() + ".kept");
    const std::string named = c.target == Target::dev ? std::string("/dev/") : target.string() + "/";
    switch (c.way) {
      case Way::path_file:
        write_file("device_filepath.cfg", "HsmAdmin_config_path=" + named + "\n");
        EXPECT_EQ(lchown("device_filepath.cfg", kOtherUser, kOtherUser), 0);
        break;
      case Way::hsm_folder:
        owners_link(target, "hsm");
        write_file("device_filepath.cfg", "HsmAdmin_config_path=./hsm/\n");  // root's
        EXPECT_EQ(lchown("device_filepath.cfg", 0, 0), 0);
        break;
      case Way::swhsm:
      case Way::token:
        owners_link(target, own);
        break;
    }
    return c.target == Target::dev ? fs::path() : target;
  }

  // The line that names the way and where it leads.
  static std::string refusal(const Case& c, const fs::path& target) {
    const std::string to = c.target == Target::dev ? "/dev" : fs::canonical(target).string();
    const struct {
      const char* by;
      const char* owner_of;
    } said[] = {{"./device_filepath.cfg", "./device_filepath.cfg"}, {"./hsm", "."}, {"./SwHsm", "."},
                {"./SwHsm/Tkn01", "./SwHsm"}};
    const auto& s = said[static_cast<int>(c.way)];
    return std::string(s.by) + " leads to " + to + ", which belongs to uid 0, not to uid 65534 who owns " +
           s.owner_of + ": not used";
  }

  std::unique_ptr<ScratchFolder> scratch_;
  fs::path elsewhere_;
};

TEST_P(ForeignFolders, RootGoesOnlyWhereTheOwnerCouldLeadHim) {
  const Case& c = GetParam();
  const fs::path target = lead_elsewhere(c);
  ASSERT_FALSE(HasFailure());
  const bool served = c.target == Target::owners;
  const auto before = target.empty() ? std::map<std::string, std::string>{} : snapshot(target);
  const fs::path token_dir = c.way == Way::token   ? target
                            : c.way == Way::swhsm ? target / "Tkn01"
                                                  : target / "SwHsm/Tkn01";
  const std::string token_file = (token_dir / "TknUser.cfg").string();

  // Root's tool and application: the list, a PIN change, an object written
  // with the user PIN (the new one once changed), a creation.
  const ToolRun list = run_tool({"list", "token"});
  const ToolRun change = run_tool({"change", "token_nu", "pin", "Tkn01", kUserPin, kNewPin});
  const GuardedRun module = run_guarded([&](int fd) {
    return with_module(fd, [&](CK_FUNCTION_LIST* p11) { return write_an_object(p11, served ? kNewPin : kUserPin); });
  });
  ASSERT_FALSE(module.hung);
  ASSERT_NE(module.status, 125) << "the module does not load";
  const ToolRun create = run_tool({"create", "token", kAdminPin, kSuPin, kUserPin});

  if (served) {
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("Tkn01"), std::string::npos) << list.out;
    EXPECT_EQ(change.status, 0) << change.err;
    EXPECT_EQ(create.status, 0) << create.err;
    EXPECT_EQ(module.status, 0) << module.text;
    EXPECT_NE(read_file(token_file).find(std::string("NormalUserPin=") + kNewPin + "\n"), std::string::npos)
        << "the PIN change went elsewhere";
    return;
  }
  // Nothing opened, made or changed where it leads.
  if (!target.empty()) {
    EXPECT_EQ(snapshot(target), before);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/SwHsm")));
  const std::string line = refusal(c, target);
  if (c.way == Way::token) {
    // The HSM serves, without that token.
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.err.find("Token Tkn01 cannot be used: " + line), std::string::npos) << list.err;
    EXPECT_EQ(change.status, 6) << change.err;
    EXPECT_EQ(change.err, "VELM_Tool: failed with err = 0x00000006 (" + line + ")\n");
    EXPECT_EQ(create.status, 0) << create.err;  // Tkn02, in the HSM's own folder
    EXPECT_EQ(created_id(create), "Tkn02");
  } else {
    // No start-up: the code of a path file, or of an HSM record, refused.
    const bool path_file = c.way != Way::swhsm;
    const std::string said = std::string("VELM_Tool: failed with err = ") + (path_file ? "0x00000005" : "0x00000501") +
                             " (" + line + ")\n";
    for (const ToolRun* r : {&list, &change, &create}) {
      EXPECT_EQ(r->status, path_file ? 5 : 1) << r->err;
      EXPECT_EQ(r->err, said);
    }
  }
  EXPECT_NE(module.status, 0);
  EXPECT_NE(module.text.find(line), std::string::npos) << module.text;
}

INSTANTIATE_TEST_SUITE_P(Ways, ForeignFolders, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string s = info.param.name;
  for (char& ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return s;
});

}  // namespace
}  // namespace zt
