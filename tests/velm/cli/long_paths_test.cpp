// The folders the three path files name, at absolute paths around the
// longest each allows: the paths the HSM forms under a folder must fit 127
// bytes, so a folder too long for its longest one is refused when its path
// file is read, naming the file, the folder and the limit, before anything
// is made or changed; a folder at the limit serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

struct PathFileCase {
  const char* file;
  const char* key;
  size_t fits;        // the longest folder that serves, with its closing slash
  const char* under;  // what the refusal says would not fit under it
};

const PathFileCase kPathFiles[] = {
    {"device_filepath.cfg", "HsmAdmin_config_path=", 93, "the HSM's paths"},
    {"sto_filepath.cfg", "tknobj_config_path=", 72, "the store's paths"},
    {"VRK_Filepath.cfg", "Hsm_login_config_path=", 120, "HSM.cfg"},
};

// Every name under `roots` with its bytes ("folder" for a folder).
std::map<std::string, std::string> tree(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> out;
  for (const std::string& root : roots) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      out[e.path().string()] = e.is_directory() ? "folder" : read_file(e.path().string());
    }
  }
  return out;
}

TEST_F(VelmTool, AFolderTooLongForThePathsUnderItIsRefusedWhenItsPathFileIsRead) {
  for (const PathFileCase& c : kPathFiles) {
    for (const size_t len : {c.fits, c.fits + 1}) {
      SCOPED_TRACE(std::string(c.file) + ", a folder of " + std::to_string(len) + " bytes");
      WorkDir case_dir;  // a fresh HSM for each case
      make_software_hsm();
      ASSERT_EQ(run_tool({"list", "token"}).status, 0);  // the login configuration and the lock companions made
      std::string folder = fs::current_path().string() + "/";
      ASSERT_LT(folder.size() + 2, len);
      folder += std::string(len - folder.size() - 1, 'd') + "/";
      ASSERT_TRUE(fs::create_directory(folder));
      if (std::string(c.file) == "device_filepath.cfg") fs::rename("SwHsm", folder + "SwHsm");
      write_file(c.file, std::string(c.key) + folder + "\n");
      const auto before = tree({".", folder});

      const ToolRun r = run_tool({"create", "token", kAdminPin, kSuPin, kUserPin});
      if (len == c.fits) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(created_id(r), "Tkn01");
        EXPECT_EQ(run_tool({"change", "token_nu", "pin", "Tkn01", kUserPin, "user-pin-9999"}).status, 0);
        continue;
      }
      EXPECT_EQ(r.status, 0x50);  // 0x150's low byte
      const std::string said = "./" + std::string(c.file) + " names " + folder + ", of " + std::to_string(len) +
                               " bytes: " + c.under + " under it would pass the limit of 127 bytes (a folder of at most " +
                               std::to_string(c.fits) + " bytes fits)";
      const std::string last = "VELM_Tool: failed with err = 0x00000150 (" + said + ")\n";
      EXPECT_TRUE(r.err.size() >= last.size() && r.err.compare(r.err.size() - last.size(), last.size(), last) == 0)
          << r.err;
      EXPECT_EQ(created_id(r), "");
      EXPECT_EQ(tree({".", folder}), before) << "made or changed";
    }
  }
}

}  // namespace
}  // namespace zt
