// A token change's record (SwHsm/TknUser.pending) that no change of the HSM
// wrote, in an HSM folder of uid 65534 that root administers: a deletion of
// the listed Tkn01 beside the digest of the list as it stands, put there by
// the owner or, in a SwHsm/ open to all (1777), by a third user (uid 65533).
// Root's next command settles neither: it names the record and leaves it,
// and Tkn01, its file and its store stay, and serve.
#include <gtest/gtest.h>
#include <grp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/as_other_user.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

constexpr char kRecord[] = "SwHsm/TknUser.pending";
constexpr uid_t kThirdUser = 65533;

std::string sha256_hex(const std::string& bytes) {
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

// Writes `text` at `path` as `uid` (0644 under its umask of 022): 0, or the
// child's failure.
int write_as(uid_t uid, const std::string& path, const std::string& text) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(kCannotBecomeOtherUser);
    umask(022);
    write_file(path, text);
    _exit(fs::exists(path) ? 0 : 1);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

class ForgedRecord : public VelmTool {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can hand the HSM to another user";
    VelmTool::SetUp();
    ASSERT_EQ(create_token(), "Tkn01");
    ASSERT_TRUE(give_tree_to_other_user());
    forged_ = "Change=delete\nTknID=Tkn01\nListFound=" + std::string(64, '0') +
              "\nListWrote=" + sha256_hex(read_file("SwHsm/TknUser.list")) + "\nEnd=1\n";
  }
  // Root's list: it names the record with `why` and leaves it; Tkn01 stays
  // listed, whole and usable.
  void expect_left(const std::string& why) {
    const std::string store = std::string("Store/") + kSn + "/Tkn01/objlist.cfg";
    ASSERT_TRUE(fs::exists(store));
    const ToolRun r = run_tool({"list", "token"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Tkn01"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(std::string("./") + kRecord + " cannot be settled: " + why + "; it is left as it is"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(kRecord), forged_);
    EXPECT_TRUE(fs::exists("SwHsm/Tkn01/TknUser.cfg"));
    EXPECT_TRUE(fs::exists(store));
    EXPECT_EQ(run_tool({"change", "token_nu", "pin", "Tkn01", kUserPin, "user-pin-9999"}).status, 0);
  }
  std::string forged_;
};

TEST_F(ForgedRecord, ADeletionOfAListedTokenBesideTheListAsItStandsIsNotSettled) {
  ASSERT_EQ(write_as(kOtherUser, kRecord, forged_), 0);
  expect_left("./SwHsm/TknUser.list is the list its change wrote, yet it names Tkn01, which the change released");
}

TEST_F(ForgedRecord, AThirdUsersRecordInASwHsmOpenToAllIsNotActedOn) {
  ASSERT_EQ(chmod("SwHsm", 01777), 0);
  const int wrote = write_as(kThirdUser, kRecord, forged_);
  if (wrote == kCannotBecomeOtherUser) GTEST_SKIP() << "cannot drop to user " << kThirdUser << " here";
  ASSERT_EQ(wrote, 0);
  struct stat st {};
  ASSERT_EQ(stat(kRecord, &st), 0);
  ASSERT_EQ(st.st_uid, kThirdUser);
  ASSERT_EQ(st.st_mode & 0777, 0644u);
  expect_left("it belongs to uid 65533, not to uid 65534 who owns ./SwHsm/ nor to uid 0 who runs this: no change "
              "of this HSM wrote it");
}

}  // namespace
}  // namespace zt
