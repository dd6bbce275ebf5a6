// The wipe of an initialisation's record settled forward (sto::finish_wipe)
// takes only the object list the initialisation found or the one it wrote.
// Here the initialisation is killed once committed, before its wipe; the
// store opened first settles its own record of the wipe back, and an object
// is created since: the list is neither. The settling must leave that list
// and its objects as they are, named, never empty a list written since (3
// objects to 0).
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "swhsm/device/kill_fixture.h"

namespace swt {
namespace {

class WipeSettling : public StoredKillDevice {
 protected:
  void SetUp() override {
    StoredKillDevice::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    id_ = create();
    std::memcpy(in_.HsmSn, kHsmSn, 16);
    std::memcpy(in_.TknId, id_.data(), id_.size());
    for (const char* value : {"first", "second"}) ASSERT_EQ(add(value), 0u) << value;
  }
  uint32_t add(const char* value) {
    STO_SEOBJ e{};
    std::memcpy(e.TknId, id_.data(), id_.size());
    std::memcpy(e.ObjId, value, std::strlen(value));
    e.ObjType = 1;
    e.u32DataLen = static_cast<uint32_t>(std::strlen(value));
    uint32_t index = 0;
    return Sto_CreateObject(&in_, &index, u8(value), e.u32DataLen, &e);
  }
  uint32_t objects() {
    STO_SEOBJ_LIST list{};
    EXPECT_EQ(Sto_LoadObjectList(&in_, &list), 0u);
    return list.ObjNum;
  }

  std::string id_;
  PERSISTENCY_INPUT in_{};
};

TEST_F(WipeSettling, AListWrittenSinceKeepsItsObjects) {
  ASSERT_EQ(killed_at("init list saved",
                      [&] {
                        const ZEB_DEVICE_HANDLE su = open_token(id_);
                        if (SWD_LoginTokenSuperUserByPin(su, u8(kPin), std::strlen(kPin)) != 0) return 1;
                        return static_cast<int>(SWD_InitToken(su, nullptr, 0, u8("anew"), 4, &in_));
                      }),
            42);
  ASSERT_EQ(objects(), 2u);  // the store first: its record of the wipe settles back
  ASSERT_EQ(add("third"), 0u);
  ASSERT_EQ(objects(), 3u);
  restart();  // the initialisation's record, settled forward
  EXPECT_EQ(objects(), 3u);
  struct stat st {};
  EXPECT_EQ(::lstat("./SwHsm/TknUser.pending", &st), 0) << "the record is left, for the operator";
  for (const char* kept : {"1.obj", "2.obj", "3.obj"}) {
    EXPECT_EQ(::lstat((store_dir() + "/" + id_ + "/" + kept).c_str(), &st), 0) << kept;
  }
}

}  // namespace
}  // namespace swt
