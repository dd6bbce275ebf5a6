// Root's commands and the module in an HSM folder another user (uid 65534)
// owns take only a folder they made or judged his. A copy of root's that
// the owner renamed into place of one of his folders (a rename in a folder
// of his needs no right on the folder moved) is named and left as it is,
// since root gives him every folder it makes there; and a folder a third
// user (uid 65533) makes in a folder open to all, at the name of one root
// is about to make, is his, never given to the owner or used.
#include <gtest/gtest.h>
#include <pkcs11/pkcs11.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "module_child.h"
#include "support/file_steps.h"
#include "support/guarded_child.h"
#include "swap_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

constexpr char kRefusal[] = " belongs to uid 0, not to its folder's owner (uid 65534): not used";

// The user's login on the first slot and a token data object written with
// it: 0, else 1 with the call that failed on standard error.
int write_an_object(CK_FUNCTION_LIST* p11) {
  CK_RV rv = p11->C_Initialize(nullptr);
  CK_SLOT_ID slot = 0;
  CK_ULONG n = 1;
  CK_SESSION_HANDLE s = 0;
  const char* step = "C_Initialize";
  if (rv == CKR_OK && (step = "C_GetSlotList", rv = p11->C_GetSlotList(CK_TRUE, &slot, &n)) == CKR_OK && n == 0) {
    rv = CKR_TOKEN_NOT_PRESENT;
  }
  if (rv == CKR_OK) {
    step = "C_OpenSession";
    rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
  }
  if (rv == CKR_OK) {
    step = "C_Login";
    rv = p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                      std::strlen(kUserPin));
  }
  if (rv == CKR_OK) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char value[] = "written by root";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}, {CKA_VALUE, value, sizeof value - 1}};
    CK_OBJECT_HANDLE h = 0;
    step = "C_CreateObject";
    rv = p11->C_CreateObject(s, t, 3, &h);
  }
  (void)p11->C_Finalize(nullptr);
  if (rv != CKR_OK) std::fprintf(stderr, "%s: 0x%lx\n", step, rv);
  return rv == CKR_OK ? 0 : 1;
}

// A copy of root's beside one of the owner's folders, swapped into its
// place by the owner, and a change of root's there.
struct CopyCase {
  const char* name;
  const char* folder;             // copied by root, the copy renamed into its place
  std::vector<std::string> args;  // the tool's command; empty: the module writes an object
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

const CopyCase kCopyCases[] = {
    {"TokenDeletion", "SwHsm/Tkn01", {"delete", "token", kAdminPin, "Tkn01"}},
    {"PinChange", "SwHsm/Tkn01", {"change", "token_nu", "pin", "Tkn01", kUserPin, "user-pin-9999"}},
    {"Reset", "SwHsm", {"reset"}},
    {"ObjectWrite", "Store/HSM0000000000042/Tkn01", {}},
};

class RootsCopyInPlace : public OwnersHsm, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(RootsCopyInPlace, IsNamedAndLeftAsItIs) {
  const CopyCase& c = GetParam();
  const std::string folder = c.folder;
  // Root's backup, as `cp -r` leaves it; the owner's rename of his folder
  // aside and of the copy into its place.
  ASSERT_TRUE(copy_as_roots(folder, folder + ".bak"));
  ASSERT_EQ(as_other_user([&] {
              return ::rename(folder.c_str(), (folder + ".orig").c_str()) == 0 &&
                             ::rename((folder + ".bak").c_str(), folder.c_str()) == 0
                         ? 0
                         : 1;
            }),
            0);
  ASSERT_EQ(fs::symlink_status(folder).type(), fs::file_type::directory);
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);
  const TreeState before = tree_state(folder);

  std::string said;
  int status = 0;
  if (!c.args.empty()) {
    const ToolRun r = run_tool(c.args);
    status = r.status;
    said = r.out + r.err;
  } else {
    const GuardedRun module =
        run_guarded([&](int fd) { return with_module(fd, [](CK_FUNCTION_LIST* p11) { return write_an_object(p11); }); });
    ASSERT_FALSE(module.hung);
    ASSERT_NE(module.status, 125) << "the module does not load";
    status = module.status;
    said = module.text;
  }
  EXPECT_NE(status, 0) << said;
  EXPECT_NE(said.find("./" + folder + kRefusal), std::string::npos) << said;
  EXPECT_EQ(tree_changes(before, tree_state(folder)), "");
}

INSTANTIATE_TEST_SUITE_P(Changes, RootsCopyInPlace, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the third user makes his folders, and where a note of each he made
// is left (in the owner's folder aside, which a try's restore keeps).
const char* const kHisFolders[] = {"SwHsm/Tkn02", "Store/HSM0000000000042/Tkn02"};
std::string made_note(size_t i) { return "aside/his-" + std::to_string(i); }

// His folders, open to all, made where nothing stands yet, as he may in a
// folder open to all.
void third_users_folders(void*) {
  for (size_t i = 0; i < std::size(kHisFolders); ++i) {
    if (::mkdir(kHisFolders[i], 0777) != 0) continue;
    (void)!::chown(kHisFolders[i], kThirdUser, kThirdUser);
    (void)!::chmod(kHisFolders[i], 0777);
    write_file(made_note(i), "");
  }
}

// What became of the third user's folder `i`, when he made it: "" when it
// stands as he made it (his, open to all, empty), else what stands there.
std::string his_folder_changed(size_t i) {
  std::error_code ec;
  if (!fs::remove(made_note(i), ec)) return "";
  const char* path = kHisFolders[i];
  struct stat st {};
  if (::lstat(path, &st) != 0) return std::string(path) + ": gone";
  if (!S_ISDIR(st.st_mode) || st.st_uid != kThirdUser || (st.st_mode & 07777) != 0777 || !fs::is_empty(path)) {
    return std::string(path) + ":\n" + tree_changes({}, tree_state(path));
  }
  return "";
}

// The ordinals of the mkdirat calls among a change's file calls, counted in
// a child into a page shared with its parent.
struct Makings {
  unsigned calls = 0;
  unsigned n = 0;
  unsigned at[64] = {};
};
Makings* g_makings = nullptr;
void count_making(const char* call) {
  Makings& m = *g_makings;
  ++m.calls;
  if (std::strcmp(call, "mkdirat") == 0 && m.n < std::size(m.at)) m.at[m.n++] = m.calls;
}

// The third user's folders made right before each mkdirat of root's
// creation, and right after each (SwHsm/ and Store/<sn>/ open to all): the
// creation either makes the token in folders of the owner's, or refuses
// naming a file; his folders stay his, as he made them, empty.
TEST_F(OwnersHsm, AThirdUsersFolderMadeWhereRootMakesOneIsNeverTaken) {
  if (as_other_user([] { return 0; }, kThirdUser) != 0) GTEST_SKIP() << "cannot become user " << kThirdUser;
  const std::vector<std::string> args{"create", "token", kAdminPin, kSuPin, kUserPin};
  void* page = ::mmap(nullptr, sizeof(Makings), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  g_makings = new (page) Makings{};
  const auto open_to_all = [] {
    return ::chmod("SwHsm", 01777) == 0 && ::chmod("Store/HSM0000000000042", 01777) == 0;
  };
  ASSERT_TRUE(open_to_all());
  const ChildRun counted = run_child([&] {
    file_faults::step_hook() = &count_making;
    return tool_main(args);
  });
  const Makings makings = *g_makings;
  ::munmap(page, sizeof(Makings));
  ASSERT_EQ(counted.status, 0) << counted.text;
  ASSERT_GE(makings.n, 2u) << "the creation made no folders the stand-ins saw";

  const SharedStepReport report;
  ASSERT_TRUE(report.ok());
  unsigned refused = 0;
  for (unsigned i = 0; i < makings.n; ++i) {
    for (const unsigned k : {makings.at[i], makings.at[i] + 1}) {
      ASSERT_TRUE(bed_->restore());
      ASSERT_TRUE(open_to_all());
      const ChildRun r = run_child([&] {
        const StepAt at(k, third_users_folders, nullptr, report.get());
        return tool_main(args);
      });
      const StepReport& met = *report.get();
      const std::string where = "his folders made before call " + std::to_string(k) + " (" + met.before + ") of " +
                                std::to_string(met.calls) + ": ";
      ASSERT_TRUE(met.reached) << where;
      ASSERT_EQ(bad_answer(r), "") << where << r.text;
      if (r.status != 0) ++refused;
      for (size_t f = 0; f < std::size(kHisFolders); ++f) {
        ASSERT_EQ(his_folder_changed(f), "") << where << "exit " << r.status << "\n" << r.text;
      }
    }
  }
  EXPECT_GT(refused, 0u) << "his folders never stood in the way";
}

// A process that resolved SwHsm/ as the owner (his link to a copy of
// root's: his own choice) and opened a session there, then became root
// again (seteuid), has it judged again, for root: two wrong PINs leave
// root's copy as it was.
TEST_F(OwnersHsm, AFolderJudgedForTheOwnerIsJudgedAgainForRootAfterASeteuid) {
  const ScratchFolder roots("roots");
  const fs::path copy = roots.path() / "SwHsm";
  ASSERT_TRUE(copy_as_roots("SwHsm", copy));
  // Readable by all, as a backup may well be: the owner's process reads it.
  ASSERT_EQ(std::system(("chmod -R go+rX '" + copy.string() + "'").c_str()), 0);
  const FolderSwap swap("SwHsm", "aside/SwHsm", copy);
  ASSERT_TRUE(swap.made());
  ASSERT_TRUE(swap.exchange());
  const TreeState before = tree_state(copy);
  const ChildRun r = run_child([] {
    if (::setegid(kOtherUser) != 0 || ::seteuid(kOtherUser) != 0) return kCannotBecomeOtherUser;
    VRK_HANDLE hsm = 0, s = 0;
    uint8_t tid[16] = {'T', 'k', 'n', '0', '1'};
    if (const uint32_t rv = VRK_Initialize(&hsm); rv != 0) {
      std::fprintf(stderr, "VRK_Initialize as the owner: 0x%x\n", rv);
      return 1;
    }
    if (const uint32_t rv = VRK_OpenTokenSession(hsm, tid, &s); rv != 0) {
      std::fprintf(stderr, "VRK_OpenTokenSession as the owner: 0x%x\n", rv);
      return 1;
    }
    if (::seteuid(0) != 0 || ::setegid(0) != 0) return 2;
    char wrong[] = "wrong-pin-0000";
    for (int i = 0; i < 2; ++i) {
      (void)VRK_LoginTokenNormalUserByPin(s, reinterpret_cast<VRK_UCHAR*>(wrong), std::strlen(wrong));
    }
    VRK_CloseTokenSession(s);
    VRK_Finalize(hsm);
    return 0;
  });
  swap.put_back();
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(tree_changes(before, tree_state(copy)), "") << r.text;
}

}  // namespace
}  // namespace zt
