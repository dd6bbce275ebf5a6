// A token's initialisation (SWD_InitToken, the token made anew with its
// objects in the software store) killed at its steps, as its record
// settles: one end or the other by the states it names, the wipe winning
// over the store's own record where the change went forward, and a record
// whose states do not hold named and left.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/lock_holder.h"
#include "swhsm/device/kill_fixture.h"

namespace swt {
namespace {

constexpr const char* kLabel = "anew";

class InitRecord : public StoredKillDevice {
 protected:
  void SetUp() override {
    StoredKillDevice::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    id_ = create();
    std::memcpy(in_.HsmSn, kHsmSn, 16);
    std::memcpy(in_.TknId, id_.data(), id_.size());
    for (const char* value : {"first", "second"}) {
      STO_SEOBJ e{};
      std::memcpy(e.TknId, id_.data(), id_.size());
      std::memcpy(e.ObjId, value, std::strlen(value));
      e.ObjType = 1;
      e.u32DataLen = static_cast<uint32_t>(std::strlen(value));
      uint32_t index = 0;
      ASSERT_EQ(Sto_CreateObject(&in_, &index, u8(value), e.u32DataLen, &e), 0u);
    }
    ASSERT_EQ(objects(), 2u);
    before_ = token_cfg(id_);
  }
  // The token initialised anew by its super user, in this process: the
  // device's answer.
  uint32_t init(const char* label = kLabel) {
    const ZEB_DEVICE_HANDLE su = open_token(id_);
    if (SWD_LoginTokenSuperUserByPin(su, u8(kPin), static_cast<uint32_t>(std::strlen(kPin))) != 0) return 0xFFFF;
    return SWD_InitToken(su, nullptr, 0, u8(label), static_cast<uint32_t>(std::strlen(label)), &in_);
  }
  int init_killed_at(const char* step, const char* label = kLabel) {
    return killed_at(step, [&] { return static_cast<int>(init(label)); });
  }
  // The objects the token's list names, as the store reads it.
  uint32_t objects() {
    STO_SEOBJ_LIST list{};
    EXPECT_EQ(Sto_LoadObjectList(&in_, &list), 0u);
    return list.ObjNum;
  }
  bool initialised(const char* label = kLabel) {
    const TKN_USER_CFG now = token_cfg(id_);
    return std::memcmp(now.MK, before_.MK, sizeof now.MK) != 0 &&
           std::string(reinterpret_cast<const char*>(now.Label), now.u32LabelLen) == label;
  }
  bool as_it_was() {
    const TKN_USER_CFG now = token_cfg(id_);
    return std::memcmp(&now, &before_, sizeof now) == 0;
  }
  std::string token_dir() const { return "./SwHsm/" + id_; }
  static bool there(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::string id_;
  PERSISTENCY_INPUT in_{};
  TKN_USER_CFG before_{};
};

// Killed at each step before its list is saved, a fresh start-up finds the
// token as it was; the record and the token file's second name are gone.
TEST_F(InitRecord, KilledBeforeTheListIsSavedSettlesBack) {
  for (const char* step : {"init recorded", "token init prepared", "token file written"}) {
    SCOPED_TRACE(step);
    ASSERT_EQ(init_killed_at(step), 42);
    restart();
    EXPECT_TRUE(as_it_was());
    EXPECT_EQ(objects(), 2u);
    EXPECT_FALSE(there("./SwHsm/TknUser.pending"));
    EXPECT_FALSE(there(token_dir() + "/TknUser.cfg.found"));
  }
}

// Killed after the emptied object list was saved: initialised, the
// objects' files gone.
TEST_F(InitRecord, KilledAfterTheWipeSettlesForward) {
  ASSERT_EQ(init_killed_at("object list saved"), 42);
  restart();
  EXPECT_TRUE(initialised());
  EXPECT_EQ(objects(), 0u);
  EXPECT_FALSE(there("./SwHsm/TknUser.pending"));
  EXPECT_FALSE(there(token_dir() + "/TknUser.cfg.found"));
}

// Killed once the list was saved, before the emptied object list was: a
// process that opens the store first settles the store's own record back
// (its list is still the one found), and the initialisation's record,
// settled forward next, does the wipe anew: the objects go, never stay
// with the new keys and label.
TEST_F(InitRecord, TheStoreOpenedFirstCannotUndoAWipeThatWentForward) {
  ASSERT_EQ(init_killed_at("init list saved"), 42);
  STO_SEOBJ_LIST list{};
  ASSERT_EQ(Sto_LoadObjectList(&in_, &list), 0u);  // the store first: its record settles back
  EXPECT_EQ(list.ObjNum, 2u);
  restart();
  EXPECT_TRUE(initialised());
  EXPECT_EQ(objects(), 0u);
  for (const auto& e : std::filesystem::directory_iterator(store_dir() + "/" + id_)) {
    EXPECT_NE(e.path().extension(), ".obj") << e.path();
  }
  EXPECT_FALSE(there("./SwHsm/TknUser.pending"));
}

// A label the list already holds leaves the list's text as it is: the
// token file's rename is then the commit, before it the token as it was,
// after it initialised.
TEST_F(InitRecord, AnUnchangedListMakesTheTokenFileTheCommit) {
  const TKN_USER_CFG cfg = token_cfg(id_);
  const std::string same(reinterpret_cast<const char*>(cfg.Label), cfg.u32LabelLen);
  ASSERT_FALSE(same.empty());
  const std::string list = zt::read_file("./SwHsm/TknUser.list");
  ASSERT_NE(list.find(same), std::string::npos) << list;
  ASSERT_EQ(init_killed_at("token init prepared", same.c_str()), 42);
  restart();
  EXPECT_TRUE(as_it_was());
  EXPECT_EQ(objects(), 2u);
  ASSERT_EQ(init_killed_at("token file written", same.c_str()), 42);
  EXPECT_EQ(zt::read_file("./SwHsm/TknUser.list"), list);
  restart();
  EXPECT_TRUE(initialised(same.c_str()));
  EXPECT_EQ(objects(), 0u);
  EXPECT_FALSE(there("./SwHsm/TknUser.pending"));
}

// A running process's next look (a session's check, with the stamp left
// announced) settles the record as a fresh start-up does.
TEST_F(InitRecord, ARunningProcessSettlesAtItsNextLook) {
  const ZEB_DEVICE_HANDLE s = open_token(id_);
  ASSERT_EQ(SWD_LoginTokenByPin(s, u8(kPin), std::strlen(kPin)), 0u);
  ASSERT_EQ(SWD_CheckTokenSession(s), 0u);
  ASSERT_EQ(init_killed_at("token file written"), 42);
  ASSERT_TRUE(there("./SwHsm/TknUser.pending"));
  EXPECT_EQ(SWD_CheckTokenSession(s), 0u);  // the token as it was: the session goes on
  EXPECT_FALSE(there("./SwHsm/TknUser.pending"));
  EXPECT_TRUE(as_it_was());
  ASSERT_EQ(init_killed_at("init list saved"), 42);
  EXPECT_EQ(SWD_CheckTokenSession(s), SWD_ERR_SESSION_HANDLE);  // initialised: new keys
  EXPECT_FALSE(there("./SwHsm/TknUser.pending"));
  EXPECT_TRUE(initialised());
  EXPECT_EQ(objects(), 0u);
}

// The token file written stands and the one found is no longer at its
// second name (an operator's file there): the record cannot be settled
// back. It is named and left, and no file is touched; nothing changes a
// token meanwhile.
TEST_F(InitRecord, ARecordWhoseStatesDoNotHoldIsNamedAndLeft) {
  ASSERT_EQ(init_killed_at("token file written"), 42);
  const std::string found = token_dir() + "/TknUser.cfg.found";
  ASSERT_TRUE(there(found));
  std::filesystem::remove(found);
  zt::write_file(found, "an operator's file\n");
  const std::string written = zt::read_file(token_dir() + "/TknUser.cfg");
  restart();
  EXPECT_TRUE(there("./SwHsm/TknUser.pending"));
  EXPECT_EQ(zt::read_file(found), "an operator's file\n");
  EXPECT_EQ(zt::read_file(token_dir() + "/TknUser.cfg"), written);
  EXPECT_EQ(objects(), 2u);
  EXPECT_EQ(remove(id_), SWD_ERR_FAILED);
  EXPECT_NE(file_error().find("TknUser.pending cannot be settled"), std::string::npos) << file_error();
}

// A killed initialisation's record waits, and another token's PIN change
// settles the change stamp it left announced: a look at the stamp alone
// would then settle nothing, and read the token file the change left. The
// session logged in before meets the record all the same: with the list's
// lock held by another process it fails (6), kept, and nothing of the
// token is read, counted or written (a login with the serial-number PIN of
// the token that never was, a session opened); once the lock is free its
// next check settles the record back and it goes on. Used to end the
// session (0xB3), and to log the serial-number PIN in.
TEST_F(InitRecord, ARecordThatWaitsIsMetWhateverTheStampSays) {
  const std::string other = create();
  const ZEB_DEVICE_HANDLE them = open_token(other);
  ASSERT_EQ(SWD_LoginTokenByPin(them, u8(kPin), std::strlen(kPin)), 0u);
  const ZEB_DEVICE_HANDLE s = open_token(id_);
  ASSERT_EQ(SWD_LoginTokenByPin(s, u8(kPin), std::strlen(kPin)), 0u);
  const ZEB_DEVICE_HANDLE idle = open_token(id_);
  ASSERT_EQ(SWD_CheckTokenSession(s), 0u);
  const std::string serial(reinterpret_cast<const char*>(before_.Sn), 16);
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the list's lock held by another process" : "the list's lock free");
    ASSERT_EQ(init_killed_at("token file written"), 42);
    ASSERT_TRUE(there("./SwHsm/TknUser.pending"));
    const std::string pin = held ? "other-pin-1" : "other-pin-2";
    ASSERT_EQ(SWD_SetTokenPin(them, u8(pin.c_str()), static_cast<uint32_t>(pin.size())), 0u);  // the stamp settled
    zt::LockHolder lock("./SwHsm/TknUser.list", "x");
    if (!held) lock.release();
    ASSERT_TRUE(!held || lock.ok());
    if (held) {
      EXPECT_EQ(SWD_CheckTokenSession(s), static_cast<uint32_t>(SWD_ERR_FAILED));
      EXPECT_EQ(SWD_LoginTokenByPin(idle, u8(serial.c_str()), 16), static_cast<uint32_t>(SWD_ERR_FAILED));
      uint8_t tid[16] = {};
      std::memcpy(tid, id_.data(), id_.size());
      ZEB_DEVICE_HANDLE fresh = 0;
      EXPECT_EQ(SWD_OpenTokenSession(hsm_, tid, &fresh), static_cast<uint32_t>(SWD_ERR_FAILED));
      EXPECT_NE(file_error().find("TknUser.pending: the initialisation of " + id_ + " it records waits to be settled"),
                std::string::npos)
          << file_error();
      EXPECT_TRUE(there("./SwHsm/TknUser.pending"));
      lock.release();
    }
    EXPECT_EQ(SWD_CheckTokenSession(s), 0u);  // settled back: the session goes on
    EXPECT_FALSE(there("./SwHsm/TknUser.pending"));
    EXPECT_TRUE(as_it_was());  // nothing counted
    EXPECT_EQ(objects(), 2u);
    EXPECT_EQ(SWD_CheckTokenSession(idle), 0u);
  }
}

// The token file the change wrote stands and its second name is gone (a
// backup put back without it): the record cannot be settled back, and says
// that the file it would put back is missing.
TEST_F(InitRecord, ASecondNameMissingIsSaidMissing) {
  ASSERT_EQ(init_killed_at("token file written"), 42);
  const std::string found = token_dir() + "/TknUser.cfg.found";
  ASSERT_TRUE(std::filesystem::remove(found));
  restart();
  EXPECT_TRUE(there("./SwHsm/TknUser.pending"));
  EXPECT_EQ(remove(id_), SWD_ERR_FAILED);
  EXPECT_NE(file_error().find(found + " is missing"), std::string::npos) << file_error();
  EXPECT_EQ(file_error().find("is not the one it found"), std::string::npos) << file_error();
}

// An operator's files stay whatever the initialisation meets: one at the
// token file's second name before it starts refuses it, nothing changed;
// one put there while a record waits is left, named, as the record settles
// forward (the name is the change's only while it holds the file found);
// copies beside the token file are never touched, whichever way a killed
// initialisation settles.
TEST_F(InitRecord, OperatorsFilesStayWhereverTheyStand) {
  const std::string found = token_dir() + "/TknUser.cfg.found";
  const std::string copy = token_dir() + "/TknUser.cfg.bak";
  const std::string other = token_dir() + "/TknUser.cfg.found.orig";
  zt::write_file(found, "an operator's file\n");
  EXPECT_EQ(init(), static_cast<uint32_t>(SWD_ERR_TKN_CFG));
  EXPECT_EQ(zt::read_file(found), "an operator's file\n");
  EXPECT_TRUE(as_it_was());
  EXPECT_EQ(objects(), 2u);
  EXPECT_FALSE(there("./SwHsm/TknUser.pending"));
  std::filesystem::remove(found);

  std::filesystem::copy_file(token_dir() + "/TknUser.cfg", copy);
  zt::write_file(other, "kept by hand\n");
  const std::string copied = zt::read_file(copy);
  struct Row {
    const char* step;
    bool forward;
    bool planted;  // the operator's file put at the second name meanwhile
    const char* label;
  };
  // In turn on the one token: back with its objects, forward with them,
  // forward again with none left.
  for (const Row row : {Row{"token file written", false, false, kLabel}, Row{"object list saved", true, true, kLabel},
                        Row{"init list saved", true, false, "again"}}) {
    SCOPED_TRACE(std::string(row.step) + (row.planted ? ", a file planted at the second name" : ""));
    ASSERT_EQ(init_killed_at(row.step, row.label), 42);
    if (row.planted) {
      ASSERT_TRUE(there(found));
      std::filesystem::remove(found);
      zt::write_file(found, "an operator's file\n");
    }
    restart();
    EXPECT_FALSE(there("./SwHsm/TknUser.pending"));
    EXPECT_EQ(row.forward ? initialised(row.label) : as_it_was(), true);
    EXPECT_EQ(zt::read_file(copy), copied);
    EXPECT_EQ(zt::read_file(other), "kept by hand\n");
    if (row.planted) {
      EXPECT_EQ(zt::read_file(found), "an operator's file\n");
      std::filesystem::remove(found);
    } else {
      EXPECT_FALSE(there(found));
    }
    before_ = token_cfg(id_);
  }
}

}  // namespace
}  // namespace swt
