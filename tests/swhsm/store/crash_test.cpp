// The store after a writer is killed: each change commits at one write, and
// the next opening of the token's store finishes or undoes what the killed
// writer left, and removes nothing else.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <chrono>

#include "swhsm/store/records.h"
#include "swhsm/store/store_fixture.h"
#include "swhsm/testing.h"

namespace stt {
namespace {

const char* g_crash_at = nullptr;
void crash_hook(const char* step) {
  if (std::strcmp(step, g_crash_at) == 0) _exit(42);
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

const STO_SEOBJ* listed(const STO_SEOBJ_LIST& l, uint32_t index) {
  for (const auto& e : l.seobj_array) {
    if (e.ObjIndex == index) return &e;
  }
  return nullptr;
}

// An update killed at each of its steps: list and file always agree, on
// the old version or on the new one (the old one until the list is saved).
TEST_F(Store, UpdateKilledAtAnyStepLeavesListAndFileAgreeing) {
  const struct {
    const char* step;
    bool committed;
  } cases[] = {{"update recorded", false}, {"object list saved", true}, {"object written", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    uint32_t idx = 0;
    ASSERT_EQ(create("old-contents", "old-id", &idx), 0u);
    g_crash_at = c.step;
    EXPECT_EQ(in_child([&] {
                swhsm::testing::set_step_hook(crash_hook);
                update(idx, "new-contents!", "new-id");
                return 0;
              }),
              42);
    ASSERT_EQ(restart(), 0u);
    const STO_SEOBJ_LIST l = load();
    const STO_SEOBJ* e = listed(l, idx);
    ASSERT_NE(e, nullptr);
    uint8_t buf[64];
    uint32_t len = sizeof buf;
    ASSERT_EQ(Sto_GetObject(&in_, idx, buf, &len), 0u);
    const std::string got(reinterpret_cast<char*>(buf), len);
    EXPECT_EQ(got, c.committed ? "new-contents!" : "old-contents");
    EXPECT_STREQ(reinterpret_cast<const char*>(e->ObjId), c.committed ? "new-id" : "old-id");
    EXPECT_EQ(e->u32DataLen, got.size());
    EXPECT_EQ(names(dir()).count("update.pending"), 0u);
  }
}

// A read in the same process after a writer was killed past its commit
// point (no restart between): the read settles the update first and gets
// the new version.
TEST_F(Store, ReadAfterAWriterKilledPastItsCommitGetsTheNewVersion) {
  uint32_t idx = 0;
  ASSERT_EQ(create("old-contents", "old-id", &idx), 0u);
  g_crash_at = "object list saved";
  EXPECT_EQ(in_child([&] {
              swhsm::testing::set_step_hook(crash_hook);
              update(idx, "new-contents!", "new-id");
              return 0;
            }),
            42);
  uint8_t buf[64];
  uint32_t len = sizeof buf;
  ASSERT_EQ(Sto_GetObject(&in_, idx, buf, &len), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "new-contents!");
  EXPECT_EQ(names(dir()).count("update.pending"), 0u);
}

// What a kill at each step of each change leaves, and what the next opening
// makes of it: the change finished when its list was saved, else undone;
// list and folder agreeing; no record or temporary file left; and the
// operator's files in the folder (one named like an object) as they were.
TEST_F(Store, EveryChangeKilledAtEachStepIsFinishedOrUndone) {
  // SameEntry: an update that keeps the object's list entry (one rename).
  enum Kind { Create, Pair, Update, SameEntry, Delete };
  const struct {
    Kind kind;
    const char* step;
    bool committed;
  } cases[] = {
      {Create, "create recorded", false},      {Create, "object written", false},
      {Create, "object list saved", true},     {Pair, "create recorded", false},
      {Pair, "first object written", false},   {Pair, "object written", false},
      {Pair, "object list saved", true},       {Update, "update recorded", false},
      {Update, "object list saved", true},     {Update, "object written", true},
      {SameEntry, "object written", true},
      {Delete, "delete recorded", false},      {Delete, "object list saved", true},
      {Delete, "object removed", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " killed at " + c.step);
    const std::string id = "K" + std::to_string(n++);
    in_ = input("HSM0000000000042", id.c_str());
    make_store(in_);
    const std::string folder = "./Store/HSM0000000000042/" + id + "/";
    uint32_t idx = 0;
    ASSERT_EQ(create("a-bytes", "a", &idx), 0u);
    ASSERT_EQ(create("b-bytes", "b", &idx), 0u);
    zt::write_file(folder + "notes.txt", "the operator's");
    zt::write_file(folder + "90.obj", "the operator's object");
    const auto before = snapshot(folder);
    g_crash_at = c.step;
    EXPECT_EQ(in_child([&] {
                swhsm::testing::set_step_hook(crash_hook);
                uint32_t i = 0, j = 0;
                STO_SEOBJ p = entry("p"), q = entry("q");
                uint8_t pb[] = {'P'}, qb[] = {'Q'};
                switch (c.kind) {
                  case Create: return static_cast<int>(create("new-bytes", "n", &i));
                  case Pair: return static_cast<int>(Sto_CreateObjectPair(&in_, pb, 1, &p, qb, 1, &q, &i, &j));
                  case Update: return static_cast<int>(update(2, "b-updated", "b2"));
                  case SameEntry: return static_cast<int>(update(2, "B-BYTES", "b"));
                  case Delete: return static_cast<int>(Sto_DeleteObject(&in_, 2));
                }
                return 0;
              }),
              42);
    ASSERT_EQ(restart(), 0u);
    const STO_SEOBJ_LIST l = load();
    std::map<uint32_t, std::string> want = {{1, "a-bytes"}, {2, "b-bytes"}};
    if (c.committed) {
      // Numbered past the files there (the operator's 90.obj never written over).
      if (c.kind == Create) want[3] = "new-bytes";
      if (c.kind == Pair) {
        want[3] = "P";
        want[4] = "Q";
      }
      if (c.kind == Update) want[2] = "b-updated";
      if (c.kind == SameEntry) want[2] = "B-BYTES";
      if (c.kind == Delete) want.erase(2);
    }
    std::map<uint32_t, std::string> got;
    for (const STO_SEOBJ& e : l.seobj_array) {
      if (e.ObjIndex != 0) got[e.ObjIndex] = object(e.ObjIndex);
    }
    EXPECT_EQ(got, want);
    const STO_SEOBJ* b = listed(l, 2);
    if (b != nullptr) {
      EXPECT_STREQ(reinterpret_cast<const char*>(b->ObjId), c.committed && c.kind == Update ? "b2" : "b");
    }
    std::set<std::string> files;
    for (const auto& [i, bytes] : want) files.insert(std::to_string(i) + ".obj");
    files.insert("90.obj");
    files.insert("notes.txt");
    files.insert("objlist.cfg");
    std::set<std::string> left;
    for (const std::string& f : names(folder)) {
      if (f.size() < 5 || f.compare(f.size() - 5, 5, ".lock") != 0) left.insert(f);
    }
    EXPECT_EQ(left, files);  // no record, no temporary file, no unlisted object of ours
    const auto after = snapshot(folder);
    EXPECT_EQ(after.at(folder + "90.obj"), before.at(folder + "90.obj"));
    EXPECT_EQ(after.at(folder + "notes.txt"), before.at(folder + "notes.txt"));
  }
}

// A create undone by the next opening (killed before its list was saved)
// removes the file it wrote only while that file holds what it wrote, or a
// part of it from the start (a write the kill cut short); other bytes put in
// its place stay, named.
TEST_F(Store, UndoneCreateRemovesOnlyTheBytesItWrote) {
  const std::string written = "new object bytes";
  const struct {
    const char* name;
    std::string in_place;  // "-": left as the kill left it
    bool removed;
  } cases[] = {
      {"as written", "-", true},
      {"cut short by the kill", written.substr(0, 5), true},
      {"emptied by the kill", "", true},
      {"other bytes of the same length", std::string(written.size(), 'x'), false},
      {"what it wrote and more", written + " and more", false},
  };
  uint32_t kept = 0;
  ASSERT_EQ(create("kept", "a", &kept), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t seq = load().ObjSeq;
    g_crash_at = "object written";
    EXPECT_EQ(in_child([&] {
                swhsm::testing::set_step_hook(crash_hook);
                uint32_t i = 0;
                return static_cast<int>(create(written, "b", &i));
              }),
              42);
    const std::string path = dir() + std::to_string(seq + 1) + ".obj";
    ASSERT_EQ(zt::read_file(path), written);
    if (std::string(c.in_place) != "-") zt::write_file(path, c.in_place);
    ASSERT_EQ(restart(), 0u);
    testing::internal::CaptureStderr();
    uint32_t i = 0;
    ASSERT_EQ(create("next", "c", &i), 0u);
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.removed) {
      EXPECT_EQ(i, seq + 1);  // the index its list never gave out
      EXPECT_EQ(zt::read_file(path), "next");
    } else {
      EXPECT_EQ(zt::read_file(path), c.in_place);
      EXPECT_NE(said.find(path + " is left as it is"), std::string::npos) << said;
      EXPECT_GT(i, seq + 1);  // numbered above the file that stays
    }
    EXPECT_EQ(object(kept), "kept");
    ASSERT_EQ(Sto_DeleteObject(&in_, i), 0u);
  }
}

// The next opening removes the temporary files of killed writers and
// nothing else: an object file no list or record names stays, named once.
TEST_F(Store, OpeningRemovesDeadTemporaryFilesAndNamesUnlistedObjects) {
  uint32_t idx = 0;
  ASSERT_EQ(create("kept", "a", &idx), 0u);
  zt::write_file(dir() + "3.obj", "never listed");
  zt::write_file(dir() + "objlist.cfg.tmp.999999.7", std::string(40968, 'x'));
  zt::write_file(dir() + "1.obj.tmp.999998.2", "half");
  // Files of the operator's whose names only look like a writer's: kept.
  zt::write_file(dir() + "notes.txt.tmp.999997.1", "the operator's");
  zt::write_file(dir() + "objlist.cfg.bak", "the operator's");
  ASSERT_EQ(restart(), 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(load().ObjNum, 1u);
  swhsm::testing::clear_store_cache();
  EXPECT_EQ(load().ObjNum, 1u);  // read again, named no more this start-up
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "./Store/HSM0000000000042/Tkn01 holds object files that objlist.cfg does not name, left as they are: "
            "3.obj\n");
  const std::set<std::string> left = names(dir());
  EXPECT_EQ(left.count("objlist.cfg.tmp.999999.7"), 0u);
  EXPECT_EQ(left.count("1.obj.tmp.999998.2"), 0u);
  EXPECT_EQ(zt::read_file(dir() + "3.obj"), "never listed");
  EXPECT_EQ(zt::read_file(dir() + "1.obj"), "kept");
  EXPECT_EQ(zt::read_file(dir() + "notes.txt.tmp.999997.1"), "the operator's");
  EXPECT_EQ(zt::read_file(dir() + "objlist.cfg.bak"), "the operator's");
  ASSERT_EQ(create("next", "b", &idx), 0u);
  ASSERT_EQ(create("after", "c", &idx), 0u);
  EXPECT_EQ(idx, 4u);  // numbered past the file it found
  EXPECT_EQ(zt::read_file(dir() + "3.obj"), "never listed");
}

// A copy of a token's folder beside it (a backup the operator made, with a
// killed writer's record and a file of its own) is no token's store: no
// start-up and no operation on the token touches it.
TEST_F(Store, CopiedTokenFolderIsNeverTouched) {
  uint32_t idx = 0;
  ASSERT_EQ(create("kept", "a", &idx), 0u);
  g_crash_at = "object written";
  EXPECT_EQ(in_child([&] {
              swhsm::testing::set_step_hook(crash_hook);
              uint32_t i = 0;
              return static_cast<int>(create("half-made", "b", &i));
            }),
            42);
  const std::string copy = "./Store/HSM0000000000042/Tkn01.bak";
  std::filesystem::copy(dir(), copy, std::filesystem::copy_options::recursive);
  zt::write_file(copy + "/77.obj", "the operator's");
  const auto before = snapshot(copy);
  const std::string lock = zt::read_file(copy + "/objlist.lock");
  ASSERT_TRUE(slot_used(copy + "/objlist.lock"));
  ASSERT_EQ(restart(), 0u);
  EXPECT_EQ(load().ObjNum, 1u);
  ASSERT_EQ(create("next", "c", &idx), 0u);
  ASSERT_EQ(Sto_DeleteObject(&in_, idx), 0u);
  EXPECT_EQ(snapshot(copy), before);
  EXPECT_EQ(zt::read_file(copy + "/objlist.lock"), lock);
}

// A writer process that creates, updates and deletes objects is killed at a
// random moment, again and again; after each kill a fresh process starts
// the store and checks it. ZEB_CRASH_KILLS sets the number of kills (a
// longer run: ZEB_CRASH_KILLS=1000 ctest -R KilledWriter).
TEST_F(Store, KilledWriterNeverLeavesListAndFilesDisagreeing) {
  const char* env = std::getenv("ZEB_CRASH_KILLS");
  const int kills = env != nullptr ? std::atoi(env) : 12;
  std::mt19937 rng(1234);
  for (int k = 0; k < kills; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Objects hold their own id, so any file can be checked on its own.
      uint32_t idx = 0;
      for (int n = 0;; ++n) {
        std::string id = "o";
        id += std::to_string(n % 40);
        std::string body = id;
        body.push_back(':');
        body.append(static_cast<size_t>(n % 300), 'v');
        const STO_SEOBJ_LIST l = load();
        uint32_t found = 0;
        for (const auto& e : l.seobj_array) {
          if (e.ObjIndex != 0 && id == reinterpret_cast<const char*>(e.ObjId)) found = e.ObjIndex;
        }
        if (found == 0) {
          create(body, id.c_str(), &idx);
        } else if (n % 3 == 0) {
          (void)Sto_DeleteObject(&in_, found);  // not what this test checks
        } else {
          update(found, body, id.c_str());
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 20000)(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);

    const int bad = in_child([&] {
      if (restart() != 0) return 5;
      const STO_SEOBJ_LIST l = load();
      std::set<std::string> want;
      for (const auto& e : l.seobj_array) {
        if (e.ObjIndex == 0) continue;
        uint8_t buf[512];
        uint32_t len = sizeof buf;
        if (Sto_GetObject(&in_, e.ObjIndex, buf, &len) != 0) return 1;
        const std::string body(reinterpret_cast<char*>(buf), len);
        const std::string id = reinterpret_cast<const char*>(e.ObjId);
        const bool own = body.size() > id.size() && body.compare(0, id.size(), id) == 0 && body[id.size()] == ':';
        if (!own || e.u32DataLen != len) return 2;  // list and file disagree
        want.insert(std::to_string(e.ObjIndex) + ".obj");
      }
      for (const std::string& n : names(dir())) {
        if (n.find(".tmp.") != std::string::npos || n == "update.pending") return 3;  // a leftover survived
        if (slot_used(dir() + "objlist.lock")) return 6;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".obj") == 0 && want.count(n) == 0) return 4;  // unlisted
      }
      return 0;
    });
    ASSERT_EQ(bad, 0) << "after kill " << k;
  }
}

}  // namespace
}  // namespace stt
