// A token's store folder moved away is refused like a missing token file:
// the folder named, nothing made in its place. It used to be made afresh,
// empty, with nothing said: the token showed no object, and the new folder
// stood in the way of putting the original back.
#include <gtest/gtest.h>

#include <filesystem>

#include "swhsm/store/store_fixture.h"

namespace stt {
namespace {

using StoreFolders = StoreWithTwo;

TEST_F(StoreFolders, MissingFolderIsNamedAndNothingIsMade) {
  const std::string hsm = "./Store/HSM0000000000042";
  const struct {
    const char* name;
    std::string moved;    // the folder moved away
    std::string missing;  // the folder named
  } cases[] = {
      {"the token's folder", hsm + "/Tkn01", hsm + "/Tkn01"},
      {"the HSM's folder", hsm, hsm},
      {"the store's folder", "./Store", "./Store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::rename(c.moved, "moved");
    ASSERT_EQ(restart(), 0u);
    oxlu_clear_file_error();
    const std::string why = "cannot find " + c.missing +
                            ": No such file or directory (the token's objects are served again once it is put back; "
                            "no store is made in its place)";
    testing::internal::CaptureStderr();
    STO_SEOBJ_LIST l;
    EXPECT_EQ(Sto_LoadObjectList(&in_, &l), STO_ERR_FAILED);  // as a login loads it
    EXPECT_EQ(testing::internal::GetCapturedStderr(), why + "\n");
    EXPECT_EQ(file_error(), why);
    uint32_t i = 0;
    EXPECT_EQ(create("third", "c", &i), STO_ERR_FAILED);
    EXPECT_EQ(file_error(), why);
    EXPECT_EQ(update(1, "changed", "a2"), STO_ERR_FAILED);
    EXPECT_EQ(Sto_DeleteObject(&in_, 1), STO_ERR_FAILED);
    EXPECT_EQ(Sto_SaveObjectList(&in_, &l), STO_ERR_FAILED);
    EXPECT_EQ(Sto_DeleteObjList(&in_), STO_ERR_FAILED);
    EXPECT_EQ(object(1), "");
    EXPECT_FALSE(std::filesystem::exists(c.missing));
    // Put back, every object reads.
    std::filesystem::rename("moved", c.moved);
    EXPECT_EQ(load().ObjNum, 2u);
    EXPECT_EQ(object(1), "first");
    EXPECT_EQ(object(2), "second");
  }
}

// A file where a folder of the tree should be: named, left as it is.
TEST_F(StoreFolders, FileInPlaceOfTheFolderIsNamed) {
  std::filesystem::rename(dir(), "moved");
  zt::write_file("./Store/HSM0000000000042/Tkn01", "the operator's");
  ASSERT_EQ(restart(), 0u);
  STO_SEOBJ_LIST l;
  EXPECT_EQ(Sto_LoadObjectList(&in_, &l), STO_ERR_FAILED);
  EXPECT_EQ(file_error(), "./Store/HSM0000000000042/Tkn01 is in the way of the object store: it is not a folder");
  EXPECT_EQ(zt::read_file("./Store/HSM0000000000042/Tkn01"), "the operator's");
}

// Only a new token's store makes the folders.
TEST_F(StoreFolders, NewTokenStorageMakesTheFolders) {
  std::filesystem::remove_all("./Store");
  make_store(in_);
  EXPECT_EQ(load().ObjNum, 0u);
  uint32_t i = 0;
  EXPECT_EQ(create("first", "a", &i), STO_OK);
  EXPECT_EQ(i, 1u);
}

}  // namespace
}  // namespace stt
