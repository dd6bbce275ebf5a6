// Lists moved away and put back: no object file is ever written over or
// removed because a list does not name it. A missing list used to be made
// afresh beside the objects (and the next start-up removed them all), and an
// older list put back cost the newer objects their files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "swhsm/store/store_fixture.h"
#include "swhsm/testing.h"

namespace stt {
namespace {

class StoreSequence : public Store {
 protected:
  void make_two() {
    uint32_t i = 0;
    ASSERT_EQ(create("first", "a", &i), STO_OK);
    ASSERT_EQ(create("second", "b", &i), STO_OK);
    ASSERT_EQ(i, 2u);
  }
  void expect_kept() {
    EXPECT_EQ(zt::read_file(dir() + "1.obj"), "first");
    EXPECT_EQ(zt::read_file(dir() + "2.obj"), "second");
  }
};

TEST_F(StoreSequence, MissingListBesideObjectsIsRefusedNotMadeAfresh) {
  make_two();
  std::filesystem::rename(dir() + "objlist.cfg", "objlist.cfg.moved");
  ASSERT_EQ(restart(), 0u);
  const auto before = snapshot();
  STO_SEOBJ_LIST l;
  EXPECT_EQ(Sto_LoadObjectList(&in_, &l), STO_ERR_FAILED);
  EXPECT_EQ(file_error(),
            "./Store/HSM0000000000042/Tkn01/objlist.cfg is missing, and its folder holds object files (1.obj, "
            "2.obj): no list is made in its place");
  uint32_t i = 0;
  EXPECT_EQ(create("third", "c", &i), STO_ERR_FAILED);
  EXPECT_EQ(snapshot(), before);
  expect_kept();
  // Put back, it serves again.
  std::filesystem::rename("objlist.cfg.moved", dir() + "objlist.cfg");
  EXPECT_EQ(load().ObjNum, 2u);
  EXPECT_EQ(object(2), "second");
}

TEST_F(StoreSequence, MissingListInAFolderWithoutObjectsIsMadeAfresh) {
  load();
  ASSERT_EQ(std::remove((dir() + "objlist.cfg").c_str()), 0);
  // Names that only look like object files are the operator's and no object.
  for (const char* name : {"01.obj", "7.obj.tmp", "x9.obj", "99999999999.obj", "0.obj", "-1.obj", "+3.obj"}) {
    std::ofstream(dir() + name) << "foreign";
  }
  const auto foreign = snapshot();
  ASSERT_EQ(restart(), 0u);
  EXPECT_EQ(load().ObjNum, 0u);
  EXPECT_EQ(zt::read_file(dir() + "objlist.cfg"), std::string(40968, '\0'));
  uint32_t i = 0;
  ASSERT_EQ(create("first", "a", &i), STO_OK);
  EXPECT_EQ(i, 1u);
  const auto after = snapshot();
  for (const auto& [path, bytes] : foreign) EXPECT_EQ(after.at(path), bytes) << path;
}

// An older list put back from a backup: served as it is; the files of the
// objects created since stay as they are, named once per start-up, and
// numbering goes on above them.
TEST_F(StoreSequence, OlderListPutBackIsServedAndTheNewerFilesStay) {
  make_two();
  const std::string older = zt::read_file(dir() + "objlist.cfg");
  uint32_t i = 0;
  ASSERT_EQ(create("third", "c", &i), STO_OK);
  ASSERT_EQ(create("fourth", "d", &i), STO_OK);
  zt::write_file(dir() + "objlist.cfg", older);
  ASSERT_EQ(restart(), 0u);
  testing::internal::CaptureStderr();
  const STO_SEOBJ_LIST l = load();
  EXPECT_EQ(restart(), 0u);
  EXPECT_EQ(load().ObjNum, 2u);
  const std::string named =
      "./Store/HSM0000000000042/Tkn01 holds object files that objlist.cfg does not name, left as they are: 3.obj, "
      "4.obj\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), named + named);  // once per start-up
  EXPECT_EQ(l.ObjNum, 2u);
  expect_kept();
  EXPECT_EQ(object(1), "first");
  EXPECT_EQ(zt::read_file(dir() + "3.obj"), "third");
  EXPECT_EQ(zt::read_file(dir() + "4.obj"), "fourth");
  ASSERT_EQ(create("fifth", "e", &i), STO_OK);
  EXPECT_EQ(i, 5u);
  EXPECT_EQ(zt::read_file(dir() + "3.obj"), "third");
}

// A newer list put back beside older files (objects deleted since the list
// was saved): every object the list names and has a file reads; the missing
// ones are named.
TEST_F(StoreSequence, ListNamingMissingFilesNamesThem) {
  make_two();
  const std::string newer = zt::read_file(dir() + "objlist.cfg");
  ASSERT_EQ(Sto_DeleteObject(&in_, 2), STO_OK);
  zt::write_file(dir() + "objlist.cfg", newer);
  ASSERT_EQ(restart(), 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(load().ObjNum, 2u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "./Store/HSM0000000000042/Tkn01/objlist.cfg names objects whose files are missing: 2.obj\n");
  EXPECT_EQ(object(1), "first");
}

}  // namespace
}  // namespace stt
