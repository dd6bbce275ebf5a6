// A host that keeps the files of the token objects it read answers, through
// the module, what a fresh process answers after the token's store folder
// was moved aside and made anew with a link to the old lock (and another
// value at an object's file), after a hard-link snapshot of it was put back
// over what the host did since (an object destroyed, another created), and
// after two objects' files were exchanged by hand: each object's value and
// size, or that its handle names none, and the objects found.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "pkcs11/host/kept_host.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
using kept::HostChild;

constexpr char kAnswers[] = "answers:";

// Which call a host makes first after the change: the read of a value, or
// the look at a size (each takes its own way to the object's file).
enum class First { Value, Size };

// What a host answers of the handles `handles` (value and size, in the
// order `first` says) and of a search for every object.
std::string answers(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const std::vector<CK_OBJECT_HANDLE>& handles,
                    First first) {
  std::string out;
  for (const CK_OBJECT_HANDLE h : handles) {
    std::string value_text, size_text;
    const auto value = [&] {
      Bytes got;
      const CK_RV rv = kept::value_of(p11, s, h, &got);
      value_text = rv == CKR_OK ? std::string(got.begin(), got.end()) : kept::rv_text(rv);
    };
    const auto size = [&] {
      CK_ULONG n = 0;
      const CK_RV rv = p11->C_GetObjectSize(s, h, &n);
      size_text = rv == CKR_OK ? std::to_string(n) : kept::rv_text(rv);
    };
    if (first == First::Value) {
      value();
      size();
    } else {
      size();
      value();
    }
    out += std::to_string(h) + "=" + value_text + " size " + size_text + "; ";
  }
  CK_RV rv = CKR_OK;
  std::vector<CK_OBJECT_HANDLE> found = kept::find(p11, s, "", &rv);
  std::sort(found.begin(), found.end());
  out += "found:";
  if (rv != CKR_OK) return out + " " + kept::rv_text(rv);
  for (const CK_OBJECT_HANDLE h : found) out += " " + std::to_string(h);
  return out;
}

// The files of the folder `from` in a new folder `to`: each a hard link (as
// `cp -al` makes), or a copy but for the names in `linked`.
void copy_folder(const std::string& from, const std::string& to, bool all_linked,
                 const std::vector<std::string>& linked = {}) {
  struct stat st {};
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  ASSERT_EQ(::mkdir(to.c_str(), st.st_mode & 07777), 0);
  for (const auto& e : fs::directory_iterator(from)) {
    const std::string name = e.path().filename().string();
    if (all_linked || std::find(linked.begin(), linked.end(), name) != linked.end()) {
      fs::create_hard_link(e.path(), to + "/" + name);
    } else {
      fs::copy_file(e.path(), to + "/" + name);
      fs::permissions(to + "/" + name, e.status().permissions());
    }
  }
}

class KeptNamesOfTheModule : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    folder_ = "Store/" + std::string(kP11HsmSn) + "/" + add_token();
    // The objects, made by a process of their own (this one, ended): X and
    // Y, and a file of X's with another value, kept aside (made as a third
    // object, whose file is copied before it is destroyed).
    initialize();
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(kept::open_user_session(p11, 0, &s), "");
    const std::set<std::string> before = files();
    CK_OBJECT_HANDLE other = 0;
    ASSERT_EQ(kept::create_data(p11, s, "x", ascii("x, another value"), &other), CKR_OK);
    std::vector<std::string> made;
    for (const std::string& f : files()) {
      if (before.count(f) == 0) made.push_back(f);
    }
    ASSERT_EQ(made.size(), 1u) << "one file for the object";
    other_value_ = zt::read_file(folder_ + "/" + made[0]);
    ASSERT_EQ(p11->C_DestroyObject(s, other), CKR_OK);
    ASSERT_EQ(kept::create_data(p11, s, "x", ascii("x, the first value"), &x_), CKR_OK);
    ASSERT_EQ(kept::create_data(p11, s, "y", ascii("y, the first value"), &y_), CKR_OK);
    x_file_ = std::to_string(x_) + ".obj";
    y_file_ = std::to_string(y_) + ".obj";
    ASSERT_TRUE(fs::exists(folder_ + "/" + x_file_) && fs::exists(folder_ + "/" + y_file_)) << "a file per handle";
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  }

  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.insert(e.path().filename().string());
    return out;
  }

  // The host: reads X and Y twice (kept), stops at "kept", runs `own_change`
  // (its own, "" or what failed) and stops at "changed", then answers of
  // X, Y and what `own_change` made, twice.
  std::string host(HostChild& me, const std::function<std::string(CK_SESSION_HANDLE, CK_OBJECT_HANDLE*)>& own_change,
                   First first) {
    if (const CK_RV rv = p11->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize: " + kept::rv_text(rv);
    CK_SESSION_HANDLE s = 0;
    if (std::string e = kept::open_user_session(p11, 0, &s); !e.empty()) return e;
    for (int round = 0; round < 2; ++round) {
      Bytes got;
      if (kept::value_of(p11, s, x_, &got) != CKR_OK || got != ascii("x, the first value")) return "X read wrong";
      if (kept::value_of(p11, s, y_, &got) != CKR_OK || got != ascii("y, the first value")) return "Y read wrong";
    }
    if (!me.step("kept")) return "not let go on";
    CK_OBJECT_HANDLE made = 0;
    if (std::string e = own_change(s, &made); !e.empty()) return e;
    if (!me.step("changed")) return "not let go on";
    std::vector<CK_OBJECT_HANDLE> handles = {x_, y_};
    if (made != 0) handles.insert(handles.begin(), made);
    const std::string at_once = answers(p11, s, handles, first);
    const std::string next = answers(p11, s, handles, first);
    (void)p11->C_Finalize(nullptr);
    return at_once == next ? kAnswers + at_once : "at once \"" + at_once + "\", then \"" + next + "\"";
  }

  // A fresh process's answers of the same handles.
  std::string fresh(const std::vector<CK_OBJECT_HANDLE>& handles) {
    HostChild f([&](HostChild&) -> std::string {
      if (const CK_RV rv = p11->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize: " + kept::rv_text(rv);
      CK_SESSION_HANDLE s = 0;
      if (std::string e = kept::open_user_session(p11, 0, &s); !e.empty()) return e;
      const std::string a = answers(p11, s, handles, First::Value);
      (void)p11->C_Finalize(nullptr);
      return kAnswers + a;
    });
    const HostChild::End end = f.finish();
    return end.hung ? "(the fresh process hung)" : end.report;
  }

 public:
  // What the cases change: the token's store folder, and X's and Y's files.
  std::string folder_;
  std::string other_value_;  // a file of X's with another value
  CK_OBJECT_HANDLE x_ = 0, y_ = 0;
  std::string x_file_, y_file_;
};

struct Case {
  const char* name;
  // What the host does between "kept" and "changed" (nothing: none given).
  std::function<std::string(CK_FUNCTION_LIST_3_0*, CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE x)> own;
  // What is done to the token by hand at "kept" (before the host's own
  // change) and at "changed" (after it).
  std::function<void(KeptNamesOfTheModule&)> at_kept, at_changed;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HandChanges : public KeptNamesOfTheModule, public ::testing::WithParamInterface<std::tuple<Case, First>> {};

TEST_P(HandChanges, EachCallAnswersAsAFreshProcess) {
  const Case& c = std::get<0>(GetParam());
  HostChild h([&](HostChild& me) {
    return host(
        me, [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* made) { return c.own ? c.own(p11, s, made, x_) : ""; },
        std::get<1>(GetParam()));
  });
  ASSERT_TRUE(h.reached("kept")) << h.finish().report;
  if (c.at_kept) c.at_kept(*this);
  h.go();
  ASSERT_TRUE(h.reached("changed")) << h.finish().report;
  if (c.at_changed) c.at_changed(*this);
  h.go();
  const HostChild::End end = h.finish();
  ASSERT_FALSE(end.hung);
  ASSERT_EQ(end.report.rfind(kAnswers, 0), 0u) << end.report;
  // The handles the host answered of, read from its answers.
  std::vector<CK_OBJECT_HANDLE> handles;
  const std::string a = end.report.substr(sizeof kAnswers - 1);
  for (size_t at = 0; at < a.size() && a.compare(at, 6, "found:") != 0;) {
    handles.push_back(std::stoul(a.substr(at)));
    at = a.find("; ", at) + 2;
  }
  EXPECT_EQ(end.report, fresh(handles));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandChanges,
    ::testing::Combine(::testing::Values(
        // The folder moved aside, a new one made in its place with a link to
        // the old lock and copies of the other files, X's with another value.
        Case{"folder_linked_lock", nullptr,
             [](KeptNamesOfTheModule& h) {
               fs::rename(h.folder_, h.folder_ + ".aside");
               copy_folder(h.folder_ + ".aside", h.folder_, false, {"objlist.lock"});
               fs::remove(h.folder_ + "/" + h.x_file_);
               write_file(h.folder_ + "/" + h.x_file_, h.other_value_);
               ASSERT_EQ(::chmod((h.folder_ + "/" + h.x_file_).c_str(), 0600), 0);
             },
             nullptr},
        // A hard-link snapshot, X destroyed and Z created by the host, then
        // the snapshot put back with mv.
        Case{"snapshot_restore",
             [](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* made, CK_OBJECT_HANDLE x) {
               if (const CK_RV rv = p11->C_DestroyObject(s, x); rv != CKR_OK) {
                 return "C_DestroyObject: " + kept::rv_text(rv);
               }
               if (const CK_RV rv = kept::create_data(p11, s, "z", ascii("z"), made); rv != CKR_OK) {
                 return "C_CreateObject: " + kept::rv_text(rv);
               }
               for (int round = 0; round < 2; ++round) {
                 Bytes got;
                 if (kept::value_of(p11, s, *made, &got) != CKR_OK || got != ascii("z")) {
                   return std::string("Z read wrong");
                 }
               }
               return std::string();
             },
             [](KeptNamesOfTheModule& h) {
               copy_folder(h.folder_, h.folder_ + ".snapshot", true);
             },
             [](KeptNamesOfTheModule& h) {
               fs::rename(h.folder_, h.folder_ + ".live");
               fs::rename(h.folder_ + ".snapshot", h.folder_);
             }},
        // X's and Y's files exchanged in one step.
        Case{"exchanged",
             nullptr,
             [](KeptNamesOfTheModule& h) {
               const std::string x = h.folder_ + "/" + h.x_file_, y = h.folder_ + "/" + h.y_file_;
               ASSERT_EQ(::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE), 0);
             },
             nullptr}),
                       ::testing::Values(First::Value, First::Size)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == First::Value ? "_value_read_first" : "_size_looked_at_first");
    });

}  // namespace
}  // namespace zt
