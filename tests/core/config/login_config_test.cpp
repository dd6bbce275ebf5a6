// Login configuration files, in a fresh working directory per test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "oxlu/file.h"
#include "oxlu/testing.h"
#include "support/as_other_user.h"
#include "support/full_disk.h"
#include "support/workdir.h"
#include "zeb/login_config.h"
#include "zeb/vrk.h"

namespace {

class LoginConfig : public ::testing::Test {
 protected:
  zt::WorkDir dir;
};

std::string field(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

uint8_t kSn[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

}  // namespace

TEST_F(LoginConfig, WriterGoldenBytesAndOwnerOnlyMode) {
  ASSERT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), 0u);
  EXPECT_EQ(zt::read_file("HSM.cfg"), "HSMType=1\nHSMSn=0123456789ABCDEF\nHSMLabel=\nHSMPin=\nTKNPin=\n");
  EXPECT_EQ(zt::file_mode("HSM.cfg"), 0600u);
}

TEST_F(LoginConfig, RecordingAnHsmKeepsLabelAndStoredPins) {
  zt::write_file("HSM.cfg", "HSMType=5\nHSMSn=OLD\nHSMLabel=lab\nHSMPin=1234\nTKNPin=9876\n");
  uint8_t sn[16] = {'S', 'N', '2'};
  ASSERT_EQ(VRK_SetHsmSnToLoginConfig(sn, 1), 0u);
  EXPECT_EQ(zt::read_file("HSM.cfg"), "HSMType=1\nHSMSn=SN2\nHSMLabel=lab\nHSMPin=1234\nTKNPin=9876\n");
}

TEST_F(LoginConfig, ReaderFields) {
  struct Case {
    const char* text;
    uint8_t type;
    std::string sn;
  } cases[] = {
      {"HSMType=5\n", 5, std::string(16, '\0')},
      {"HSMType=257\n", 1, std::string(16, '\0')},
      {"HSMType=abc\n", 0, std::string(16, '\0')},
      {"HSMSn=ABC\n", 0, std::string("ABC") + std::string(13, '\0')},
      {"HSMSn=0123456789ABCDEFGHIJ\n", 0, "0123456789ABCDEF"},
      {"HSMSn=first\nHSMSn=second\n", 0, std::string("second") + std::string(10, '\0')},
      {"HSMLabel=HSMSn=evil\n", 0, std::string(16, '\0')},  // keys only at a line's start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    zt::write_file("HSM.cfg", c.text);
    HSM_LOGIN_CONFIG cfg;
    std::memset(&cfg, 0xAB, sizeof cfg);
    ASSERT_EQ(SwHsm_LoadConfig(&cfg), 0u);
    EXPECT_EQ(cfg.HsmType, c.type);
    EXPECT_EQ(field(cfg.Sn, 16), c.sn);
    EXPECT_EQ(cfg.Res[0], 0);
  }
}

TEST_F(LoginConfig, SixteenCharacterSerialRoundTrips) {
  zt::write_file("HSM.cfg", "HSMType=1\nHSMSn=0123456789ABCDEF\nHSMLabel=L\nHSMPin=\nTKNPin=\n");
  HSM_LOGIN_CONFIG cfg{};
  ASSERT_EQ(SwHsm_LoadConfig(&cfg), 0u);
  ASSERT_EQ(SwHsm_UpdateVRKLoginConfig(&cfg), 0u);
  EXPECT_EQ(zt::read_file("HSM.cfg"), "HSMType=1\nHSMSn=0123456789ABCDEF\nHSMLabel=L\nHSMPin=\nTKNPin=\n");
}

TEST_F(LoginConfig, MissingFileIs80) {
  HSM_LOGIN_CONFIG cfg{};
  EXPECT_EQ(SwHsm_LoadConfig(&cfg), VRK_ERR_CONFIG_OPEN);
}

TEST_F(LoginConfig, DirectoryFromFilePathConfig) {
  zt::write_file("VRK_Filepath.cfg", "# login\nHsm_login_config_path=./cfg/\n");
  ASSERT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), 0u);  // creates ./cfg/
  EXPECT_NE(zt::read_file("cfg/HSM.cfg").find("HSMSn=0123456789ABCDEF\n"), std::string::npos);
  HSM_LOGIN_CONFIG cfg{};
  ASSERT_EQ(SwHsm_LoadConfig(&cfg), 0u);
  EXPECT_EQ(cfg.HsmType, 1);
}

// A file that names no folder (no key, an empty value, random bytes) leads
// where no file does: the working directory.
TEST_F(LoginConfig, FilePathConfigWithoutKey) {
  for (const std::string& text : {std::string("nothing here\n"), std::string("Hsm_login_config_path=\r\n"),
                                  std::string("\x01\xfe\0\x7f\x80garbage\0\0")}) {
    zt::write_file("VRK_Filepath.cfg", text);
    zt::write_file("HSM.cfg", "HSMType=8\n");
    HSM_LOGIN_CONFIG cfg{};
    ASSERT_EQ(SwHsm_LoadConfig(&cfg), 0u);  // the working directory
    EXPECT_EQ(cfg.HsmType, 8);
    EXPECT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), 0u);
    EXPECT_NE(zt::read_file("HSM.cfg").find("HSMSn=0123456789ABCDEF\n"), std::string::npos);
  }
}

// Saved by an editor of another system, or with blanks after the value: the
// folder is the one named, never one whose name ends in a CR or a blank.
TEST_F(LoginConfig, FilePathConfigLineEndsAndBlanks) {
  for (const char* text : {"Hsm_login_config_path=./cfg/\r\n", "Hsm_login_config_path=./cfg/ \t\n",
                           "Hsm_login_config_path=./cfg/\r"}) {
    std::filesystem::remove_all("cfg");
    zt::write_file("VRK_Filepath.cfg", text);
    ASSERT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), 0u);
    EXPECT_NE(zt::read_file("cfg/HSM.cfg").find("HSMSn=0123456789ABCDEF\n"), std::string::npos) << text;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find_first_of("\r\t "), std::string::npos) << text;
    }
  }
}

// A directory value too long for "<folder>HSM.cfg" to fit 127 bytes is
// refused when the path file is read, named, instead of read past or cut.
TEST_F(LoginConfig, OverlongPathsAre336) {
  HSM_LOGIN_CONFIG cfg{};
  VRK_LOGIN_CONFIG_PATH dir{};
  zt::write_file("VRK_Filepath.cfg", "Hsm_login_config_path=" + std::string(128, 'a') + "\n");
  oxlu_clear_file_error();
  EXPECT_EQ(SwHsm_LoadHsmLoginFilePathConfig(&dir), VRK_ERR_BUFFER_TOO_SMALL);
  char why[512];
  (void)oxlu_file_error(why, sizeof why);
  EXPECT_EQ(std::string(why), "./VRK_Filepath.cfg names " + std::string(128, 'a') +
                                  ", of 128 bytes: HSM.cfg under it would pass the limit of 127 bytes (a folder of "
                                  "at most 120 bytes fits)");
  EXPECT_EQ(SwHsm_LoadConfig(&cfg), VRK_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), VRK_ERR_BUFFER_TOO_SMALL);

  zt::write_file("VRK_Filepath.cfg", "Hsm_login_config_path=" + std::string(121, 'a') + "\n");
  EXPECT_EQ(SwHsm_LoadHsmLoginFilePathConfig(&dir), VRK_ERR_BUFFER_TOO_SMALL);  // 121 + 7 characters
  EXPECT_EQ(SwHsm_LoadConfig(&cfg), VRK_ERR_BUFFER_TOO_SMALL);

  const std::string ok = "./" + std::string(118, 'b') + "/";  // 121 - 1 + 7 = 127
  zt::write_file("VRK_Filepath.cfg", "Hsm_login_config_path=" + ok.substr(0, 120) + "\n");
  EXPECT_EQ(SwHsm_LoadHsmLoginFilePathConfig(&dir), 0u);
  EXPECT_EQ(SwHsm_LoadConfig(&cfg), VRK_ERR_CONFIG_OPEN);  // formed, just missing
}

TEST_F(LoginConfig, BusyInAnotherProcess) {
  zt::write_file("HSM.cfg", "HSMType=1\nHSMSn=KEEP\n");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    oxlu::WriteLock lock;  // a writer of the file in the middle of its update
    char c = lock.acquire("HSM.cfg") == OXLU_OK ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  HSM_LOGIN_CONFIG cfg{};
  EXPECT_EQ(SwHsm_LoadConfig(&cfg), VRK_ERR_CONFIG_OPEN);
  EXPECT_NE(SwHsm_UpdateVRKLoginConfig(&cfg), 0u);
  EXPECT_EQ(zt::read_file("HSM.cfg"), "HSMType=1\nHSMSn=KEEP\n");
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(SwHsm_LoadConfig(&cfg), 0u);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(LoginConfig, InterruptedWriteKeepsTheOldFile) {
  zt::write_file("HSM.cfg", "HSMType=1\nHSMSn=KEEP\n");
  HSM_LOGIN_CONFIG cfg{};
  cfg.HsmType = 8;
  std::memcpy(cfg.Sn, "NEWSERIAL", 9);
  oxlu::testing::set_write_function([](int fd, const void* buf, size_t n) -> ssize_t {
    if (n > 4) {
      (void)!::write(fd, buf, 4);  // part of the bytes reach the disk, then it is full
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, buf, n);
  });
  EXPECT_EQ(SwHsm_UpdateVRKLoginConfig(&cfg), VRK_ERR_FAILED);
  oxlu::testing::set_write_function(nullptr);
  EXPECT_EQ(zt::read_file("HSM.cfg"), "HSMType=1\nHSMSn=KEEP\n");
  ASSERT_EQ(SwHsm_UpdateVRKLoginConfig(&cfg), 0u);
  EXPECT_NE(zt::read_file("HSM.cfg").find("HSMType=8\nHSMSn=NEWSERIAL\n"), std::string::npos);
}

TEST_F(LoginConfig, FilePathChecker) {
  VRK_FILEPATH_CONFIG c{};
  std::strcpy(c.Hsm_config_path, "./a");
  std::strcpy(c.HsmAdmin_config_path, "./b/");
  std::strcpy(c.tknobj_config_path, "");
  ASSERT_EQ(SwHsm_FilePathChecker(&c), 0u);
  EXPECT_STREQ(c.Hsm_config_path, "./a/");
  EXPECT_STREQ(c.HsmAdmin_config_path, "./b/");
  EXPECT_STREQ(c.tknobj_config_path, "./");
  std::memset(c.Hsm_config_path, 'x', 126);
  c.Hsm_config_path[126] = '\0';
  EXPECT_EQ(SwHsm_FilePathChecker(&c), VRK_ERR_DATA_LEN);
}

TEST_F(LoginConfig, NullArguments) {
  EXPECT_EQ(VRK_SetHsmSnToLoginConfig(nullptr, 1), VRK_ERR_ARGUMENTS);
  EXPECT_EQ(SwHsm_LoadConfig(nullptr), VRK_ERR_ARGUMENTS);
  EXPECT_EQ(SwHsm_UpdateVRKLoginConfig(nullptr), VRK_ERR_ARGUMENTS);
}

namespace {

// The pid of a process that has ended.
pid_t dead_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::vector<std::string> temps_of(const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("."))
    if (e.path().filename().string().rfind(name + ".tmp.", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// A writer killed mid-write leaves a full copy of the file (PINs included):
// start-up removes it, and only temporaries of HSM.cfg.
TEST_F(LoginConfig, StartupRemovesTheTemporariesOfKilledWriters) {
  zt::write_file("HSM.cfg", "HSMType=1\nHSMSn=OLD\nHSMPin=12345678\n");
  const std::string dead = "HSM.cfg.tmp." + std::to_string(dead_pid()) + ".3";
  const std::string other = "other.cfg.tmp." + std::to_string(dead_pid()) + ".0";
  zt::write_file(dead, "HSMType=1\nHSMSn=HALF\nHSMPin=12345678\n");
  zt::write_file(other, "not ours");
  ASSERT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), 0u);
  EXPECT_TRUE(temps_of("HSM.cfg").empty());
  EXPECT_EQ(zt::read_file(other), "not ours");
  EXPECT_NE(zt::read_file("HSM.cfg").find("HSMSn=0123456789ABCDEF\nHSMLabel=\nHSMPin=12345678\n"), std::string::npos);
}

// A writer still at work in another process keeps its temporary file (and
// with it every other of that file, until it is done); once it has committed,
// the dead writer's copy goes.
TEST_F(LoginConfig, ALiveWritersTemporaryStays) {
  zt::write_file("HSM.cfg", "HSMType=1\nHSMSn=OLD\n");
  const std::string dead = "HSM.cfg.tmp." + std::to_string(dead_pid()) + ".7";
  zt::write_file(dead, "HSMType=1\nHSMSn=HALF\n");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* f = fopen_safe_perm("HSM.cfg", "w", OXLU_PERM_SECRET);
    char c = f != nullptr && std::fputs("HSMType=1\nHSMSn=LIVE\n", f) >= 0 && std::fflush(f) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(f != nullptr && fclose_safe(f) == 0 ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(temps_of("HSM.cfg").size(), 2u);
  // What start-up does first: nothing may go while the writer holds the file.
  EXPECT_EQ(oxlu::remove_dead_temps_of("./HSM.cfg"), 0);
  EXPECT_EQ(temps_of("HSM.cfg").size(), 2u);
  (void)!write(done[1], "x", 1);
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(temps_of("HSM.cfg"), std::vector<std::string>{dead});
  EXPECT_EQ(zt::read_file("HSM.cfg"), "HSMType=1\nHSMSn=LIVE\n");
  ASSERT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), 0u);
  EXPECT_TRUE(temps_of("HSM.cfg").empty());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// A configuration file that is there but cannot be read is a failure that
// names the file and the system's reason; it is never taken for a missing or
// empty file (which would rewrite HSM.cfg without its label and PINs, or look
// for it in the wrong directory).
TEST_F(LoginConfig, UnreadableFilesFailWithTheirNameAndReason) {
  struct Case {
    const char* dir;  // made a directory where the file is expected
    const char* error;
  } cases[] = {{"HSM.cfg", "cannot read ./HSM.cfg: Is a directory"},
               {"VRK_Filepath.cfg", "cannot read ./VRK_Filepath.cfg: Is a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    oxlu_clear_file_error();
    ASSERT_TRUE(std::filesystem::create_directory(c.dir));
    HSM_LOGIN_CONFIG cfg{};
    EXPECT_EQ(SwHsm_LoadConfig(&cfg), VRK_ERR_CONFIG_OPEN);
    EXPECT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), VRK_ERR_CONFIG_OPEN);
    char text[256];
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(VRK_GetFileError(text, sizeof text), 0u);
    EXPECT_STREQ(text, c.error);
    EXPECT_TRUE(std::filesystem::is_directory(c.dir));
    std::filesystem::remove(c.dir);
  }
  // A text cut to the caller's buffer, and none after a clear.
  char small[12];
  ASSERT_EQ(VRK_GetFileError(small, sizeof small), 0u);
  EXPECT_STREQ(small, "cannot read");
  oxlu_clear_file_error();
  ASSERT_EQ(VRK_GetFileError(small, sizeof small), 0u);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(VRK_GetFileError(nullptr, 4), VRK_ERR_ARGUMENTS);
  // A missing file is no such failure: the defaults apply and nothing is noted.
  ASSERT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), 0u);
  ASSERT_EQ(VRK_GetFileError(small, sizeof small), 0u);
  EXPECT_STREQ(small, "");
}

namespace {

struct stat status_of(const char* path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path, &st), 0) << path;
  return st;
}

}  // namespace

// Every start-up records the HSM it runs on: a file that holds those bytes
// already is left as it is (the same inode, its time untouched, no temporary
// made), so a start-up on a full disk that changes nothing succeeds; one that
// changes it still writes, atomically.
TEST_F(LoginConfig, AnUnchangedRecordIsNotWrittenAgain) {
  ASSERT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), 0u);
  const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "HSM.cfg", long_ago, 0), 0);
  const struct stat was = status_of("HSM.cfg");
  const std::set<std::string> names = zt::dir_entries();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), 0u);
  {
    const zt::FullDisk full(0);
    EXPECT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), 0u);
    EXPECT_EQ(SwHsm_UpdateVRKLoginConfig(nullptr), VRK_ERR_ARGUMENTS);
    uint8_t other[16] = {'O', 'T', 'H', 'E', 'R'};
    EXPECT_EQ(VRK_SetHsmSnToLoginConfig(other, 1), VRK_ERR_FAILED);  // a change needs room
  }
  const struct stat now = status_of("HSM.cfg");
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
  EXPECT_EQ(zt::dir_entries(), names);
  EXPECT_EQ(zt::read_file("HSM.cfg"), "HSMType=1\nHSMSn=0123456789ABCDEF\nHSMLabel=\nHSMPin=\nTKNPin=\n");

  // A change of type, and one of a byte the reader would not tell apart (a
  // line the file holds that start-up does not write): written.
  ASSERT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 5), 0u);
  EXPECT_NE(status_of("HSM.cfg").st_ino, was.st_ino);
  EXPECT_EQ(zt::read_file("HSM.cfg"), "HSMType=5\nHSMSn=0123456789ABCDEF\nHSMLabel=\nHSMPin=\nTKNPin=\n");
  zt::write_file("HSM.cfg", "HSMType=5\nHSMSn=0123456789ABCDEF\nHSMLabel=\nHSMPin=\nTKNPin=\n# note\n");
  ASSERT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 5), 0u);
  EXPECT_EQ(zt::read_file("HSM.cfg"), "HSMType=5\nHSMSn=0123456789ABCDEF\nHSMLabel=\nHSMPin=\nTKNPin=\n");
}

// A path file of another user's (uid 65534 owns the folder and the file,
// root runs) names only a folder of his: /dev/, /dev/shm/, a folder of
// root's (an HSM.cfg already there included), one to be made in root's
// folder, or his own folder reached through a link of his to root's, is
// refused with one line before anything is read, made or written there, and
// the start-up fails; nothing falls back to another folder. His own folder
// is served, and root's own path file goes where it says.
TEST_F(LoginConfig, APathFileOfAnotherUserLeadsOnlyToHisFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be root in another user's folder";
  namespace fs = std::filesystem;
  const zt::ScratchFolder scratch("roots");
  const fs::path& roots = scratch.path();
  fs::create_directories(roots / "etc");
  fs::create_directories(roots / "kept");
  zt::write_file((roots / "etc/passwd").string(), "root:x:0:0\n");
  zt::write_file((roots / "kept/HSM.cfg").string(), "HSMType=1\nHSMSn=ROOTS\n");
  fs::create_directories(roots / "etc/his");  // his folder, reached through root's
  fs::create_directories("mine");
  fs::create_directory_symlink(roots / "etc", "mine/link");
  ASSERT_TRUE(zt::give_tree_to_other_user());
  ASSERT_EQ(lchown((roots / "etc/his").c_str(), zt::kOtherUser, zt::kOtherUser), 0);

  struct Case {
    std::string folder;  // as the path file names it
    fs::path watched;    // where nothing may be made or changed
    std::string line;    // the refusal, from its start
  };
  const std::string named = "./VRK_Filepath.cfg leads to ";
  const std::string etc = (roots / "etc").string(), kept = (roots / "kept").string();
  const std::vector<Case> refused = {
      {"/dev/", "/dev", named + "/dev, which belongs to uid 0, not to uid 65534 who owns ./VRK_Filepath.cfg"},
      {"/dev/shm/", "/dev/shm", named + "/dev/shm, which belongs to uid 0, not to uid 65534"},
      {etc + "/", etc, named + etc + ", which belongs to uid 0"},
      {kept + "/", kept, named + kept + ", which belongs to uid 0"},
      {etc + "/new/", etc, named + etc + "/new/, to be made in " + etc + ", which belongs to uid 0"},
      {"./mine/link/his/", etc,
       "./mine/link leads to " + etc + ", which belongs to uid 0, not to uid 65534 who owns ./mine"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.folder);
    if (c.watched.string().rfind("/dev", 0) == 0 && fs::exists(fs::symlink_status(c.watched / "HSM.cfg"))) {
      continue;  // someone else's: not this test's to judge
    }
    const struct stat kept_was = status_of((roots / "kept/HSM.cfg").c_str());
    zt::write_file("VRK_Filepath.cfg", "Hsm_login_config_path=" + c.folder + "\n");
    ASSERT_EQ(lchown("VRK_Filepath.cfg", zt::kOtherUser, zt::kOtherUser), 0);
    zt::write_file("HSM.cfg", "HSMType=1\nHSMSn=HERE\n");  // no fallback to the working folder
    oxlu_clear_file_error();
    HSM_LOGIN_CONFIG cfg{};
    EXPECT_EQ(SwHsm_LoadConfig(&cfg), VRK_ERR_CONFIG_OPEN);
    EXPECT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), VRK_ERR_CONFIG_OPEN);
    char why[512];
    ASSERT_EQ(VRK_GetFileError(why, sizeof why), 0u);
    EXPECT_EQ(std::string(why).rfind(c.line, 0), 0u) << why;
    EXPECT_EQ(std::string(why).substr(std::strlen(why) - 10), ": not used") << why;
    if (c.watched != kept) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.watched / "HSM.cfg")));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.watched / "HSM.cfg.lock")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.watched / "his/HSM.cfg")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(roots / "etc/new")));
    EXPECT_EQ(zt::read_file(kept + "/HSM.cfg"), "HSMType=1\nHSMSn=ROOTS\n");
    EXPECT_EQ(status_of((roots / "kept/HSM.cfg").c_str()).st_ino, kept_was.st_ino);
    EXPECT_EQ(zt::read_file("HSM.cfg"), "HSMType=1\nHSMSn=HERE\n");
  }

  // Served: his own folder (made for him), and root's path file to root's.
  zt::write_file("VRK_Filepath.cfg", "Hsm_login_config_path=./mine/cfg/\n");
  ASSERT_EQ(lchown("VRK_Filepath.cfg", zt::kOtherUser, zt::kOtherUser), 0);
  ASSERT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), 0u);
  EXPECT_EQ(status_of("mine/cfg/HSM.cfg").st_uid, zt::kOtherUser);
  zt::write_file("VRK_Filepath.cfg", "Hsm_login_config_path=" + (roots / "kept").string() + "/\n");
  ASSERT_EQ(lchown("VRK_Filepath.cfg", 0, 0), 0);
  ASSERT_EQ(VRK_SetHsmSnToLoginConfig(kSn, 1), 0u);
  EXPECT_NE(zt::read_file((roots / "kept/HSM.cfg").string()).find("HSMSn=0123456789ABCDEF\n"), std::string::npos);
}
