// An operator's copy of an earlier object list put back in place over the
// one the store last wrote: written over it by `cp` or by `dd conv=notrunc`
// in the second of that write, or by `cp -p` of a copy taken in that second,
// a second later. The copy keeps the list's inode and size, and on a file
// system with change times in whole seconds every time a look shows too. A
// process that had the list in its cache (read again since its own write)
// answers what a fresh process answers, the list put back, and its next
// creation, whether it looked at the list first or not, starts from that
// list: the object the operator's list leaves out is not listed again. On an ext4 with change times in whole seconds, on one
// with times in nanoseconds and on a tmpfs, each mounted in a child's own
// mount namespace.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "places.h"
#include "store_fixture.h"

namespace stt {
namespace {

PERSISTENCY_INPUT token(const std::string& id) { return input("HSM0000000000042", id.c_str()); }
std::string list_of(const std::string& id) { return "Store/HSM0000000000042/" + id + "/objlist.cfg"; }

// The indices the list names as this process loads it ("1 2 3"), or the
// failure's code.
std::string listed(const std::string& id) {
  PERSISTENCY_INPUT in = token(id);
  STO_SEOBJ_LIST list{};
  if (const uint32_t rv = Sto_LoadObjectList(&in, &list); rv != STO_OK) {
    char text[24];
    std::snprintf(text, sizeof text, "(0x%x)", static_cast<unsigned>(rv));
    return text;
  }
  std::vector<uint32_t> indices;
  for (const STO_SEOBJ& e : list.seobj_array) {
    if (e.ObjIndex != 0) indices.push_back(e.ObjIndex);
  }
  std::sort(indices.begin(), indices.end());
  std::string out;
  for (const uint32_t i : indices) {
    if (!out.empty()) out += ' ';
    out += std::to_string(i);
  }
  return out;
}

// A new object on the token: its index, 0 when it could not be made.
uint32_t create(const std::string& id, const char* object_id) {
  PERSISTENCY_INPUT in = token(id);
  STO_SEOBJ e = entry(object_id, "lab", 1, 0, 1);
  uint8_t byte = static_cast<uint8_t>(object_id[0]);
  uint32_t index = 0;
  return Sto_CreateObject(&in, &index, &byte, 1, &e) == STO_OK ? index : 0;
}

// Runs a command (a base system's): whether it exited 0.
bool run(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Waits until the clock has just passed a whole second: what follows falls
// in one second.
void at_a_new_second() {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  usleep(static_cast<useconds_t>((1'000'000'000L - now.tv_nsec) / 1000 + 20'000));
}

long mtime_second(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtim.tv_sec) : -1;
}

struct Case {
  const char* name;
  // Puts `kept` (objects 1 to 3) back over `list` (1 to 4), in the second
  // the store wrote `list`: false when the command failed.
  std::function<bool(const std::string& list, const std::string& kept)> put_back;
};

const Case kCases[] = {
    {"cp_in_the_second_of_the_last_write", [](const std::string& list, const std::string& kept) {
       return run({"cp", kept, list});
     }},
    {"dd_conv_notrunc_in_that_second", [](const std::string& list, const std::string& kept) {
       return run({"dd", "if=" + kept, "of=" + list, "conv=notrunc", "status=none"});
     }},
    {"cp_p_of_a_copy_taken_in_that_second_a_second_later",
     [](const std::string& list, const std::string& kept) {
       if (!run({"cp", kept, kept + ".copy"})) return false;
       at_a_new_second();
       return run({"cp", "-p", kept + ".copy", list});
     }},
};

// What the process does first once the list is put back: a look at the
// list, or a creation (which must start from the list as it stands).
enum class First { Look, Creation };

// One case on token `id`: "" or what differs from a fresh process.
// "again" when the put-back could not be done in the second of the store's
// last write (a machine slowed down).
std::string run_case(const Case& c, First first, const std::string& id) {
  PERSISTENCY_INPUT in = token(id);
  if (Sto_CreateTokenStorage(&in) != STO_OK) return "the token's store was not made";
  if (create(id, "x") != 1 || create(id, "y") != 2 || create(id, "z") != 3) return "the objects were not made";
  const std::string list = list_of(id), kept = id + "-objlist.cfg";
  if (!run({"cp", list, kept})) return "the operator's copy was not taken";
  at_a_new_second();
  if (create(id, "w") != 4) return "the fourth object was not made";
  const long written = mtime_second(list);
  // Read back by the process that wrote it, again once its write is well
  // past (where a look at the file can prove it unchanged).
  if (listed(id) != "1 2 3 4") return "the process did not list its fourth object";
  usleep(150'000);
  if (listed(id) != "1 2 3 4") return "the process did not list its fourth object again";
  if (!c.put_back(list, kept)) return "the operator's command failed";
  if (mtime_second(list) != written) return "again";
  std::string report;
  if (first == First::Look) {
    const std::string now = listed(id);
    const std::string fresh = fresh_process([&] { return listed(id); });
    if (now != fresh || now != "1 2 3") report += " lists \"" + now + "\", a fresh process \"" + fresh + "\";";
  }
  const uint32_t v = create(id, "v");
  const std::string after = listed(id);
  const std::string fresh_after = fresh_process([&] { return listed(id); });
  if (v == 0) report += " the creation after it failed;";
  if (after != fresh_after || after != "1 2 3 " + std::to_string(v)) {
    report += " after a creation lists \"" + after + "\", a fresh process \"" + fresh_after + "\";";
  }
  return report;
}

std::string run_cases() {
  std::string report;
  int n = 0;
  for (const First first : {First::Look, First::Creation}) {
    for (const Case& c : kCases) {
      std::string e = "again";
      for (int attempt = 0; e == "again" && attempt < 3; ++attempt) {
        e = run_case(c, first, "Tkn" + std::to_string(++n));
      }
      if (e == "again") e = " could not put the list back in the second of its last write";
      if (!e.empty()) {
        report += std::string("\n") + c.name + (first == First::Look ? ", looked at first:" : ", a creation first:") + e;
      }
    }
  }
  return report;
}

class ListPutBack : public zt::WorkDirTest, public ::testing::WithParamInterface<Place> {
 protected:
  void TearDown() override {
    swhsm::testing::clear_store_cache();
    WorkDirTest::TearDown();
  }
};

TEST_P(ListPutBack, ARunningStoreAnswersAsAFreshOneAndCreatesFromThePutBackList) {
  const std::string report = run_in(GetParam(), run_cases);
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << name_of(GetParam()) << " cannot be had here: " << report.substr(5);
  EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(Places, ListPutBack,
                         ::testing::Values(Place::Ext4WholeSeconds, Place::Ext4Nanoseconds, Place::Tmpfs),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace stt
