// The store's root from "./sto_filepath.cfg": as an editor of any system
// leaves it, or refused, named, when it names no folder. An emptied, cut or
// random file used to move the store silently to "/Store" at the
// filesystem's root.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "swhsm/store/store_fixture.h"

namespace stt {
namespace {

// No token's store yet: the tests choose where it goes.
class StoreRoot : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    std::filesystem::remove_all("Store");
  }
};

TEST_F(StoreRoot, EditorsLineEndsAndTrailingBlanksAreNotPartOfTheFolder) {
  std::filesystem::create_directory("objects");
  const char* texts[] = {
      "tknobj_config_path=./objects/\n",
      "tknobj_config_path=./objects/\r\n",
      "tknobj_config_path=./objects/  \t\r\n",
      "# moved\r\ntknobj_config_path=./objects/ \r\n",
      "tknobj_config_path=./objects/",  // no line end
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    zt::write_file("sto_filepath.cfg", text);
    ASSERT_EQ(restart(), 0u);
    EXPECT_STREQ(sto::root(), "./objects/");
    // Made once, with the token: every text leads to the same store.
    if (!std::filesystem::exists("./objects/Store/HSM0000000000042/Tkn01")) make_store(in_);
    uint32_t i = 0;
    ASSERT_EQ(create("o", "a", &i), 0u);
    EXPECT_EQ(zt::read_file("./objects/Store/HSM0000000000042/Tkn01/" + std::to_string(i) + ".obj"), "o");
  }
}

// Refused, the file named; nothing is made anywhere, and no store
// operation runs until a root is accepted.
TEST_F(StoreRoot, FilesThatNameNoFolderAreRefused) {
  std::mt19937 rng(5);
  std::string random(300, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  const struct {
    const char* name;
    std::string text;
    std::string why;
  } cases[] = {
      {"emptied", "", "./sto_filepath.cfg names no store folder (it has no tknobj_config_path= line)"},
      {"cut in the key", "tknobj_config_pa", "./sto_filepath.cfg names no store folder (it has no "
                                             "tknobj_config_path= line)"},
      {"random", random, "./sto_filepath.cfg names no store folder (it has no tknobj_config_path= line)"},
      {"empty value", "tknobj_config_path=\r\n",
       "./sto_filepath.cfg names no store folder (its tknobj_config_path= line is empty)"},
      {"blank value", "tknobj_config_path=   \n",
       "./sto_filepath.cfg names no store folder (its tknobj_config_path= line is empty)"},
      {"cut in the value", "tknobj_config_path=./obj",
       "./sto_filepath.cfg names ./obj as the store folder, and there is no such folder"},
      {"a file for a folder", "tknobj_config_path=./sto_filepath.cfg",
       "./sto_filepath.cfg names ./sto_filepath.cfg as the store folder, and there is no such folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::write_file("sto_filepath.cfg", c.text);
    oxlu_clear_file_error();
    STO_TKN_OBJECT_CONFIG_PATH cfg{};
    EXPECT_EQ(Sto_Initialize(&cfg), STO_ERR_FAILED);
    EXPECT_EQ(file_error(), c.why);
    STO_SEOBJ_LIST l;
    EXPECT_EQ(Sto_LoadObjectList(&in_, &l), STO_ERR_FAILED);
    EXPECT_EQ(zt::read_file("sto_filepath.cfg"), c.text);
    EXPECT_EQ(zt::dir_entries(), (std::set<std::string>{"sto_filepath.cfg", "sto_filepath.cfg.lock"}));
  }
}

}  // namespace
}  // namespace stt
