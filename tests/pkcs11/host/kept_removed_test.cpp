// A reader process that keeps the files of the objects it read (and the
// folders and lock of their token) while another process destroys those
// objects, or the administration tool deletes the whole token: at the
// reader's next call on that token, or at any call that sees the token
// files' stamp moved, it holds no descriptor of a file or folder removed
// from the HSM's or the store's folders (a removed file held open keeps its
// disk space, on a network file system a name in its folder), and it goes on
// reading what is left right.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkcs11/host/kept_host.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
using kept::HostChild;

constexpr CK_SLOT_ID kSlots = 2;
constexpr int kDestroyed = 8;  // objects of token 0 another process destroys
const std::string kLeft = "left";  // the one object of each token that stays

std::string label_of(CK_SLOT_ID slot, const std::string& which) { return "t" + std::to_string(slot) + "-" + which; }
Bytes value_of_label(const std::string& label) { return ascii("the value of " + label); }

std::vector<std::string> labels_of(CK_SLOT_ID slot) {
  std::vector<std::string> out = {label_of(slot, kLeft)};
  for (int i = 0; i < kDestroyed; ++i) out.push_back(label_of(slot, std::to_string(i)));
  return out;
}

// The reader: a session on each token, and the objects it found there.
struct Reader {
  CK_FUNCTION_LIST_3_0* p11;
  std::string work;
  CK_SESSION_HANDLE s[kSlots] = {};
  std::map<std::string, CK_OBJECT_HANDLE> objects;

  std::string read(const std::string& label) {
    Bytes got;
    const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(label[1] - '0');
    if (const CK_RV rv = kept::value_of(p11, s[slot], objects[label], &got); rv != CKR_OK) {
      return "reading " + label + ": " + kept::rv_text(rv);
    }
    return got == value_of_label(label) ? "" : label + " read as \"" + std::string(got.begin(), got.end()) + "\"";
  }

  // Starts the module, finds every object and reads each twice (the second
  // time through what it keeps).
  std::string start() {
    if (const CK_RV rv = p11->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize: " + kept::rv_text(rv);
    for (CK_SLOT_ID slot = 0; slot < kSlots; ++slot) {
      if (std::string e = kept::open_user_session(p11, slot, &s[slot]); !e.empty()) return e;
      for (const std::string& label : labels_of(slot)) {
        CK_RV rv = CKR_OK;
        const std::vector<CK_OBJECT_HANDLE> found = kept::find(p11, s[slot], label, &rv);
        if (rv != CKR_OK || found.size() != 1) return "finding " + label + ": " + kept::rv_text(rv);
        objects[label] = found[0];
      }
    }
    for (int round = 0; round < 2; ++round) {
      for (const auto& [label, h] : objects) {
        if (std::string e = read(label); !e.empty()) return e;
      }
    }
    return "";
  }

  // What it holds of files and folders removed from the HSM's folders.
  std::vector<kept::Link> removed_held() const {
    std::vector<kept::Link> out = kept::links_into_hsm(work);
    out.erase(std::remove_if(out.begin(), out.end(), [](const kept::Link& l) { return !kept::deleted(l); }), out.end());
    return out;
  }

  // Stops for the test to remove what it removes, checks that it then
  // holds some of it (or the case shows nothing), makes `next`, and holds
  // none of it after.
  std::string around_removal(HostChild& me, const std::function<std::string(Reader&)>& next) {
    if (!me.step("read")) return "not let go on";
    if (removed_held().empty()) {
      return "nothing removed is held before the next call (nothing to show):" +
             kept::shown(kept::links_into_hsm(work));
    }
    if (std::string e = next(*this); !e.empty()) return "the next call: " + e;
    if (const std::vector<kept::Link> held = removed_held(); !held.empty()) {
      return "removed, still held after the next call:" + kept::shown(held);
    }
    return "";
  }
};

class KeptOfRemoved : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    for (CK_SLOT_ID i = 0; i < kSlots; ++i) ids_.push_back(add_token());
    work_ = fs::current_path().string();
    // The objects, made by a process of their own (this one, ended).
    initialize();
    for (CK_SLOT_ID slot = 0; slot < kSlots; ++slot) {
      CK_SESSION_HANDLE s = 0;
      ASSERT_EQ(kept::open_user_session(p11, slot, &s), "");
      for (const std::string& label : labels_of(slot)) {
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(kept::create_data(p11, s, label, value_of_label(label), &h), CKR_OK) << label;
      }
    }
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  }

  // Runs the reader, `remove` while it waits, then `next` in it.
  void run(const std::function<void()>& remove, const std::function<std::string(Reader&)>& next) {
    HostChild reader([&](HostChild& me) {
      Reader r{p11, work_, {}, {}};
      if (std::string e = r.start(); !e.empty()) return e;
      if (std::string e = r.around_removal(me, next); !e.empty()) return e;
      // And it goes on: what is left reads right.
      for (CK_SLOT_ID slot = 0; slot < kSlots; ++slot) {
        const std::string left = label_of(slot, kLeft);
        if (r.objects.count(left) != 0 && removed_slot_ != static_cast<int>(slot)) {
          if (std::string e = r.read(left); !e.empty()) return "after: " + e;
        }
      }
      if (const CK_RV rv = p11->C_Finalize(nullptr); rv != CKR_OK) return "C_Finalize: " + kept::rv_text(rv);
      return std::string();
    });
    ASSERT_TRUE(reader.reached("read")) << reader.finish().report;
    remove();
    reader.go();
    const HostChild::End end = reader.finish();
    ASSERT_FALSE(end.hung) << "the reader did not end";
    EXPECT_EQ(end.report, "");
    EXPECT_EQ(end.status, 0);
  }

  std::vector<std::string> ids_;
  std::string work_;
  int removed_slot_ = -1;  // the slot whose token is deleted
};

struct NextCall {
  const char* name;
  std::function<std::string(Reader&)> call;
};
void PrintTo(const NextCall& c, std::ostream* os) { *os << c.name; }

// ---- Objects destroyed by another process ----------------------------------------

class ObjectsDestroyedByAnotherProcess : public KeptOfRemoved, public ::testing::WithParamInterface<NextCall> {};

TEST_P(ObjectsDestroyedByAnotherProcess, AreLetGoOfAtTheReadersNextCallOnTheToken) {
  run(
      [&] {
        HostChild destroyer([&](HostChild&) -> std::string {
          if (const CK_RV rv = p11->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize: " + kept::rv_text(rv);
          CK_SESSION_HANDLE s = 0;
          if (std::string e = kept::open_user_session(p11, 0, &s); !e.empty()) return e;
          for (int i = 0; i < kDestroyed; ++i) {
            CK_RV rv = CKR_OK;
            const std::vector<CK_OBJECT_HANDLE> found = kept::find(p11, s, label_of(0, std::to_string(i)), &rv);
            if (found.size() != 1) return "finding object " + std::to_string(i) + ": " + kept::rv_text(rv);
            if ((rv = p11->C_DestroyObject(s, found[0])) != CKR_OK) return "C_DestroyObject: " + kept::rv_text(rv);
          }
          const CK_RV rv = p11->C_Finalize(nullptr);
          return rv == CKR_OK ? "" : "C_Finalize: " + kept::rv_text(rv);
        });
        const HostChild::End end = destroyer.finish();
        EXPECT_FALSE(end.hung);
        EXPECT_EQ(end.report, "") << "the destroyer";
      },
      GetParam().call);
}

INSTANTIATE_TEST_SUITE_P(
    NextCalls, ObjectsDestroyedByAnotherProcess,
    ::testing::Values(NextCall{"find_on_the_token",
                               [](Reader& r) -> std::string {
                                 CK_RV rv = CKR_OK;
                                 const auto found = kept::find(r.p11, r.s[0], "", &rv);
                                 if (rv != CKR_OK) return "C_FindObjects: " + kept::rv_text(rv);
                                 return found == std::vector<CK_OBJECT_HANDLE>{r.objects[label_of(0, kLeft)]}
                                            ? ""
                                            : std::to_string(found.size()) + " objects found, not the one left";
                               }},
                      NextCall{"read_of_a_destroyed_object",
                               [](Reader& r) -> std::string {
                                 Bytes got;
                                 const CK_RV rv = kept::value_of(r.p11, r.s[0], r.objects[label_of(0, "3")], &got);
                                 return rv == CKR_OBJECT_HANDLE_INVALID ? "" : "answered " + kept::rv_text(rv);
                               }},
                      NextCall{"read_of_the_object_left",
                               [](Reader& r) { return r.read(label_of(0, kLeft)); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A token deleted by the administration tool ------------------------------------

class TokenDeletedByTheTool : public KeptOfRemoved, public ::testing::WithParamInterface<NextCall> {};

TEST_P(TokenDeletedByTheTool, IsLetGoOfAtTheReadersNextCallInProcess) {
  removed_slot_ = 1;
  run(
      [&] {
        std::string out;
        EXPECT_EQ(run_program({VELM_TOOL_PATH, "delete", "token", kP11AdminPin, ids_[1]}, &out), 0) << out;
        ASSERT_FALSE(fs::exists("Store/" + std::string(kP11HsmSn) + "/" + ids_[1]));
      },
      GetParam().call);
}

INSTANTIATE_TEST_SUITE_P(
    NextCalls, TokenDeletedByTheTool,
    ::testing::Values(NextCall{"read_on_the_deleted_token",
                               [](Reader& r) -> std::string {
                                 Bytes got;
                                 const CK_RV rv = kept::value_of(r.p11, r.s[1], r.objects[label_of(1, "0")], &got);
                                 return rv != CKR_OK ? "" : "the deleted token's object read";
                               }},
                      NextCall{"token_info_of_the_deleted_token",
                               [](Reader& r) -> std::string {
                                 CK_TOKEN_INFO info{};
                                 (void)r.p11->C_GetTokenInfo(1, &info);
                                 return "";
                               }},
                      NextCall{"read_on_the_other_token",
                               [](Reader& r) { return r.read(label_of(0, "0")); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt
