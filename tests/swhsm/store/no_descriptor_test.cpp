// A change of a token's objects that meets no descriptor (EMFILE, ENFILE) at
// one of its opens, or a folder that cannot be synced, answers what the
// token then holds for a fresh process: a failure leaves it as it was,
// STO_OK means the change stands, and so does STO_ERR_CHANGE_UNFINISHED (a
// step after the commit failed, named). An open that fails once for want of
// descriptors is tried again (after the process let go of what it keeps)
// and the change goes through. The store's folder sync used to open its
// folder past the commit point with no second try: out of descriptors
// there, a create answered a failure while its object was in the token,
// and a destroy while its object was gone.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "swhsm/store/store_fixture.h"
#include "swhsm/testing.h"

namespace stt {
namespace {

// Where a fault is placed: the nth open of the store (counted from 1), that
// one only (`once`) or it and every one after it (the host holds every
// descriptor, and letting go gives none back); or the nth sync of a folder.
enum class At { open_once, open_for_good, sync };

struct Placed {
  At at;
  int err;
  unsigned nth;
};

// The store's opens and folder syncs, counted, and one of them failed as
// `placed` says, while it lives.
class PlacedFault {
 public:
  explicit PlacedFault(const Placed& placed) {
    state() = State{placed, 0, 0};
    swhsm::testing::set_store_calls(&kCalls);
  }
  ~PlacedFault() { swhsm::testing::set_store_calls(nullptr); }
  PlacedFault(const PlacedFault&) = delete;
  PlacedFault& operator=(const PlacedFault&) = delete;
  static unsigned opens() { return state().opens; }
  static unsigned syncs() { return state().syncs; }

 private:
  struct State {
    Placed placed;
    unsigned opens;
    unsigned syncs;
  };
  static State& state() {
    static State s{};
    return s;
  }
  static int open_at(int dir, const char* name, int flags, unsigned mode) {
    State& s = state();
    const unsigned n = ++s.opens;
    if ((s.placed.at == At::open_once && n == s.placed.nth) || (s.placed.at == At::open_for_good && n >= s.placed.nth)) {
      errno = s.placed.err;
      return -1;
    }
    return ::openat(dir, name, flags, static_cast<mode_t>(mode));
  }
  static int sync_folder(int fd, const char*) {
    State& s = state();
    if (s.placed.at == At::sync && ++s.syncs == s.placed.nth) {
      errno = s.placed.err;
      return -1;
    }
    return ::fsync(fd);
  }
  static constexpr swhsm::testing::StoreCalls kCalls{nullptr, nullptr, sync_folder, open_at};
};

// A placement that never falls (each call only counted).
constexpr Placed kNone{At::sync, 0, 0};

using Snapshot = std::map<std::string, std::string>;

class StoreOutOfDescriptors : public StoreWithTwo {
 protected:
  void SetUp() override {
    StoreWithTwo::SetUp();
    swhsm::testing::clear_store_cache();
    std::filesystem::copy("./Store", "./Store.as-found", std::filesystem::copy_options::recursive);
  }
  // The token as each case finds it: objects 1 "first" and 2 "second", in a
  // store a fresh process opens (nothing cached, no folder held).
  void fresh() {
    swhsm::testing::clear_store_cache();
    std::filesystem::remove_all("./Store");
    std::filesystem::copy("./Store.as-found", "./Store", std::filesystem::copy_options::recursive);
    ASSERT_EQ(restart(), 0u);
    oxlu_clear_file_error();
  }
  // The store's files as a fresh process leaves them once it opened the
  // token (and so settled any record left).
  Snapshot as_a_fresh_process_finds_it() {
    EXPECT_EQ(restart(), 0u);
    STO_SEOBJ_LIST l{};
    EXPECT_EQ(Sto_LoadObjectList(&in_, &l), STO_OK) << file_error();
    return snapshot();
  }
};

// Every open and folder sync of a create, an update (its list entry changed
// or not), a destroy and a list saved whole, failed in turn: out of descriptors once (tried
// again: done), for good (EMFILE, ENFILE), or a folder sync that fails
// (EIO). Whatever each answers, a fresh process finds the token as it was
// before (a failure) or as the same change done without a fault leaves it
// (STO_OK), nothing more.
TEST_F(StoreOutOfDescriptors, EachChangeAnswersWhatTheTokenHoldsWhereverAnOpenOrSyncFails) {
  const struct {
    const char* name;
    std::function<uint32_t()> change;
  } changes[] = {
      {"create",
       [&] {
         uint32_t i = 0;
         return create("third", "c", &i);
       }},
      {"update in place", [&] { return update(1, "FIRST", "a"); }},
      {"recorded update", [&] { return update(1, "first, changed", "a2"); }},
      {"destroy", [&] { return Sto_DeleteObject(&in_, 1); }},
      {"list saved whole",
       [&] {
         STO_SEOBJ_LIST l{};
         if (const uint32_t rv = Sto_LoadObjectList(&in_, &l); rv != STO_OK) return rv;
         for (auto& e : l.seobj_array) {
           if (e.ObjIndex == 1) e.ObjLabel[0] = 'F';
         }
         return Sto_SaveObjectList(&in_, &l);
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // Its calls and what it leaves, with no fault.
    fresh();
    const Snapshot before = snapshot();
    unsigned opens = 0, syncs = 0;
    {
      PlacedFault counted(kNone);
      ASSERT_EQ(c.change(), STO_OK) << file_error();
      opens = PlacedFault::opens();
      syncs = PlacedFault::syncs();
    }
    const Snapshot done = as_a_fresh_process_finds_it();
    ASSERT_NE(done, before);
    ASSERT_GE(opens, 3u);  // the lock, a file written, the folder synced at least
    ASSERT_GE(syncs, 1u);
    size_t failed = 0, stood = 0;
    for (const At at : {At::open_once, At::open_for_good, At::sync}) {
      for (const int err : {EMFILE, ENFILE, EIO}) {
        if ((at == At::sync) != (err == EIO)) continue;
        for (unsigned nth = 1; nth <= (at == At::sync ? syncs : opens); ++nth) {
          SCOPED_TRACE(std::string(at == At::open_once ? "once" : at == At::open_for_good ? "for good" : "sync") +
                       " at " + std::to_string(nth) + ", " + std::strerror(err));
          fresh();
          uint32_t rv = 0;
          {
            PlacedFault fault(Placed{at, err, nth});
            rv = c.change();
          }
          if (at == At::open_once) {
            EXPECT_EQ(rv, STO_OK) << file_error();
          }
          const bool stands = rv == STO_OK || rv == STO_ERR_CHANGE_UNFINISHED;
          if (rv != STO_OK) {
            if (!stands) {
              EXPECT_EQ(rv, STO_ERR_FAILED);
            }
            EXPECT_NE(file_error().find(std::strerror(err)), std::string::npos) << file_error();
          }
          (stands ? stood : failed) += 1;
          EXPECT_EQ(as_a_fresh_process_finds_it(), stands ? done : before);
          // And the token serves on.
          uint32_t i = 0;
          EXPECT_EQ(create("next", "n", &i), STO_OK) << file_error();
        }
      }
    }
    EXPECT_GT(failed, 0u);
    EXPECT_GT(stood, 0u);
  }
}

}  // namespace
}  // namespace stt
