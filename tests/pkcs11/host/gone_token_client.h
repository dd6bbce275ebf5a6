// What the tests of a token gone under a client share: the client's calls
// under a watchdog of its own, in the child process the client runs in (a
// call that never returns ends the child with "hung at <call>" as its
// report, within seconds, instead of holding the suite), and the tool's
// changes to the tokens, made by the test process while the client waits.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkcs11/host/kept_host.h"
#include "support/p11_module.h"
#include "support/sanitizer.h"

namespace zt::gone {

// A call of the module takes milliseconds; one that has not returned after
// this long waits for ever.
inline constexpr auto kCallLimit = std::chrono::seconds(kThreadSanitizer || kAllocatorForkUnsafe ? 60 : 20);

// The threads of a client, and the calls each of them is in. A thread of
// its own looks at them; when one has been in its call for kCallLimit, the
// child reports "hung at <call> (thread <i>)" to the test (HostChild's end
// line) and exits.
class Watchdog {
 public:
  static constexpr size_t kThreads = 16;  // the client's threads, its main thread included

  Watchdog() : watcher_([this] { watch(); }) {}
  ~Watchdog() {
    stop_.store(true);
    watcher_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Runs `fn`, a call of the module named `name`, as one of thread `t`.
  template <class Fn>
  CK_RV call(size_t t, const char* name, Fn&& fn) {
    at_[t].since.store(now_ns());
    at_[t].name.store(name);
    const CK_RV rv = fn();
    at_[t].name.store(nullptr);
    return rv;
  }

 private:
  struct At {
    std::atomic<const char*> name{nullptr};
    std::atomic<int64_t> since{0};
  };

  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void watch() {
    const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kCallLimit).count();
    while (!stop_.load()) {
      std::string hung;
      for (size_t t = 0; t < kThreads; ++t) {
        const char* name = at_[t].name.load();
        if (name != nullptr && now_ns() - at_[t].since.load() > limit) {
          hung += (hung.empty() ? "hung at " : ", ") + std::string(name) + " (thread " + std::to_string(t) + ")";
        }
      }
      if (!hung.empty()) {
        const std::string line = "end:" + hung;
        (void)!write(kept::HostChild::kUp, line.data(), line.size());
        _exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::array<At, kThreads> at_{};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// "" when `got` is `want`, else what `what` answered.
inline std::string expect(CK_RV got, CK_RV want, const std::string& what) {
  return got == want ? "" : what + " answered " + kept::rv_text(got) + ", not " + kept::rv_text(want);
}

// ---- The tool's changes, made by the test process --------------------------------

inline constexpr char kSoPin[] = "so-pin-12345678";

// The tokens of the HSM as the tool lists them, in the order of the slots,
// and the administrator PIN it takes now (a reset makes it the HSM's serial
// number).
struct Tokens {
  std::vector<std::string> ids;
  std::string admin_pin = kP11AdminPin;

  // "" or what failed.
  std::string remove(size_t at) {
    if (at >= ids.size()) return "no token at " + std::to_string(at);
    const int status = run_velm_tool({"delete", "token", admin_pin, ids[at]});
    if (status != 0) return "delete token " + ids[at] + ": exit " + std::to_string(status);
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
    return "";
  }
  // A new token, user PIN kP11UserPin, last in the list.
  std::string create() {
    std::string out;
    const int status = run_velm_tool({"create", "token", admin_pin, kSoPin, kP11UserPin}, &out);
    std::smatch m;
    if (status != 0 || !std::regex_search(out, m, std::regex("token id : *([A-Za-z0-9]+)"))) {
      return "create token: exit " + std::to_string(status) + ": " + out;
    }
    ids.push_back(m[1].str());
    return "";
  }
  // Every token removed and a default one made (Tkn01).
  std::string reset() {
    const int status = run_velm_tool({"reset"});
    if (status != 0) return "reset: exit " + std::to_string(status);
    ids = {"Tkn01"};
    admin_pin = kP11HsmSn;
    return "";
  }
};

// ---- A threaded client, and the slots its threads saw without a token ------

// The slots the client's threads have seen without their token.
class GoneSlots {
 public:
  void add(CK_SLOT_ID slot) {
    std::lock_guard lock(mutex_);
    slots_.insert(slot);
  }
  bool has(CK_SLOT_ID slot) {
    std::lock_guard lock(mutex_);
    return slots_.count(slot) != 0;
  }
  std::set<CK_SLOT_ID> now() {
    std::lock_guard lock(mutex_);
    return slots_;
  }

 private:
  std::mutex mutex_;
  std::set<CK_SLOT_ID> slots_;
};

// The body of a client child: the module initialised, `workers` threads
// each running work(p11, dog, t, stop, gone) until the test lets the child
// go on from its step "working", then finalised. "" or the first thing a
// thread or call said.
template <class Work>
std::string threaded_client(CK_FUNCTION_LIST_3_0* p11, kept::HostChild& me, size_t workers, Work work) {
  Watchdog dog;
  const size_t main = workers;
  if (std::string e = expect(dog.call(main, "C_Initialize", [&] { return p11->C_Initialize(nullptr); }), CKR_OK,
                             "C_Initialize");
      !e.empty()) {
    return e;
  }
  std::atomic<bool> stop{false};
  GoneSlots gone;
  std::vector<std::string> said(workers);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < workers; ++t) {
    threads.emplace_back([&, t] { said[t] = work(p11, dog, t, stop, gone); });
  }
  const bool told = me.step("working");
  stop.store(true);
  for (std::thread& w : threads) w.join();
  if (!told) return "not let go on";
  for (size_t t = 0; t < workers; ++t) {
    if (!said[t].empty()) return "thread " + std::to_string(t) + ": " + said[t];
  }
  return expect(dog.call(main, "C_Finalize", [&] { return p11->C_Finalize(nullptr); }), CKR_OK, "C_Finalize");
}

// Two tokens made on one back end: the secure element's test bed, or the
// software HSM.
class TwoTokens : public P11Test {
 protected:
  void start(bool secure_element) {
    if (secure_element) {
      setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1);
    } else {
      unsetenv("ZEB_TESTBED");
    }
    P11Test::SetUp();
    for (int i = 0; i < 2; ++i) tokens_.ids.push_back(add_token());
  }
  void TearDown() override {
    P11Test::TearDown();
    unsetenv("ZEB_TESTBED");
  }

  Tokens tokens_;
};

// The same on the back end the parameter names (true: the secure element).
class TwoTokensOnEachBackend : public TwoTokens, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { start(GetParam()); }
};

}  // namespace zt::gone
