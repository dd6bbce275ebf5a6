// The store after a writer is killed: updates commit at one write, and the
// next start-up removes what the killed writer left behind.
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

uint32_t update(PERSISTENCY_INPUT& in, uint32_t index, const std::string& bytes, const char* id) {
  STO_SEOBJ e = entry(id, "lab", 1, 0, static_cast<uint32_t>(bytes.size()));
  return Sto_UpdateObject(&in, index, reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                          static_cast<uint32_t>(bytes.size()), &e);
}

const STO_SEOBJ* listed(const STO_SEOBJ_LIST& l, uint32_t index) {
  for (const auto& e : l.seobj_array) {
    if (e.ObjIndex == index) return &e;
  }
  return nullptr;
}

// Restarts the store as a fresh process would.
void restart() {
  swhsm::testing::clear_store_cache();
  STO_TKN_OBJECT_CONFIG_PATH cfg{};
  ASSERT_EQ(Sto_Initialize(&cfg), 0u);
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
                update(in_, idx, "new-contents!", "new-id");
                return 0;
              }),
              42);
    restart();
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
              update(in_, idx, "new-contents!", "new-id");
              return 0;
            }),
            42);
  uint8_t buf[64];
  uint32_t len = sizeof buf;
  ASSERT_EQ(Sto_GetObject(&in_, idx, buf, &len), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "new-contents!");
  EXPECT_EQ(names(dir()).count("update.pending"), 0u);
}

TEST_F(Store, StartUpRemovesDeadTemporaryFilesAndUnlistedObjects) {
  uint32_t idx = 0;
  ASSERT_EQ(create("kept", "a", &idx), 0u);
  ASSERT_EQ(create("doomed", "b", &idx), 0u);
  // A delete killed after the list was saved leaves 2.obj unlisted.
  g_crash_at = "object list saved";
  EXPECT_EQ(in_child([&] {
              swhsm::testing::set_step_hook(crash_hook);
              (void)Sto_DeleteObject(&in_, 2);  // not what this test checks
              return 0;
            }),
            42);
  // A create killed before its list was saved leaves 3.obj unlisted; writers
  // killed mid-write leave temporary files.
  zt::write_file(dir() + "3.obj", "never listed");
  zt::write_file(dir() + "objlist.cfg.tmp.999999.7", std::string(40968, 'x'));
  zt::write_file(dir() + "1.obj.tmp.999998.2", "half");
  zt::write_file(dir() + "notes.txt", "not ours");
  restart();
  const std::set<std::string> left = names(dir());
  EXPECT_EQ(left.count("1.obj"), 1u);
  EXPECT_EQ(left.count("2.obj"), 0u);
  EXPECT_EQ(left.count("3.obj"), 0u);
  EXPECT_EQ(left.count("objlist.cfg.tmp.999999.7"), 0u);
  EXPECT_EQ(left.count("1.obj.tmp.999998.2"), 0u);
  EXPECT_EQ(left.count("notes.txt"), 1u);
  EXPECT_EQ(zt::read_file(dir() + "1.obj"), "kept");
  EXPECT_EQ(load().ObjNum, 1u);
}

TEST_F(Store, StartUpNeverRemovesObjectsOfADamagedList) {
  uint32_t idx = 0;
  ASSERT_EQ(create("kept", "a", &idx), 0u);
  zt::write_file(dir() + "objlist.cfg", "short");
  restart();
  EXPECT_EQ(zt::read_file(dir() + "1.obj"), "kept");
  std::filesystem::remove(dir() + "objlist.cfg");
  restart();
  EXPECT_EQ(zt::read_file(dir() + "1.obj"), "kept");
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
          update(in_, found, body, id.c_str());
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 20000)(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);

    const int bad = in_child([&] {
      restart();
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
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".obj") == 0 && want.count(n) == 0) return 4;  // unlisted
      }
      return 0;
    });
    ASSERT_EQ(bad, 0) << "after kill " << k;
  }
}

}  // namespace
}  // namespace stt
