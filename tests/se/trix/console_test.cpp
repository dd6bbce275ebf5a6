// The console client's waits and trust: a peer that never answers, trickles
// its reply or never takes the connection costs the open's limit and no
// more; a listener of another user is refused before a byte goes to it (the
// owner of the socket the connection reached, read from the kernel's socket
// tables), whoever else listens on the port; a child lets go of its copy of
// its parent's link without disturbing it. Each step that could hang runs
// in a child that a watchdog ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "se/channel.h"
#include "support/foreign_listener.h"
#include "support/testbed.h"
#include "trix/console.h"
#include "trix/inherited.h"
#include "trix/transport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Generous: the limits under test are a fraction of a second.
constexpr auto kHangGuard = std::chrono::seconds(20);
constexpr trix::ConsoleLimits kShort{300, 300};

// Runs `body` in a child and gives its exit code; -1 when the watchdog had
// to kill it.
int guarded(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
}

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A listening socket on port *port of 127.0.0.1 (0: a free one, put in
// *port).
int listen_on_loopback(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(*port);
  socklen_t n = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) != 0) {
    throw std::runtime_error("listen failed");
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// A peer that takes connections and reads requests, answering each with
// `reply` bytes at `pace` (all at once when zero), or never.
class Peer {
 public:
  // On `port` of 127.0.0.1 (0: a free one).
  Peer(Bytes reply, std::chrono::milliseconds pace, bool answers = true, int port = 0)
      : reply_(std::move(reply)), pace_(pace), answers_(answers), port_(port) {
    fd_ = listen_on_loopback(4, &port_);
    thread_ = std::thread([this] { serve(); });
    // The tests fork right after: a thread still starting may hold the
    // sanitizers' allocator lock, which the child would then wait on for
    // ever. Once serving, the thread allocates nothing.
    while (!serving_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    serving_ = true;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    uint8_t b[9000];
    while (!stop_) {
      const ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      ++requests_;
      if (!answers_) continue;
      for (size_t i = 0; i < reply_.size() && !stop_;) {
        const size_t step = pace_.count() == 0 ? reply_.size() : 1;
        if (::send(c, reply_.data() + i, step, MSG_NOSIGNAL) <= 0) break;
        i += step;
        std::this_thread::sleep_for(pace_);
      }
    }
    ::close(c);
  }
  Bytes reply_;
  std::chrono::milliseconds pace_;
  bool answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> serving_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A framed reply: a 2-byte data reply with status 90 00.
Bytes framed_reply() {
  const Bytes r = trix::make_reply({0x10, 0x20}, 0x9000);
  // Laid out in one sized buffer (GCC 12 at -O3 misreads inserts that grow
  // a four-byte vector).
  Bytes f(4 + r.size(), 0);
  f[0] = static_cast<uint8_t>(r.size());
  std::copy(r.begin(), r.end(), f.begin() + 4);
  return f;
}

// One command through the channel on `dev`: its result.
int one_command(se_device_t* dev) {
  se_cmd_t cmd;
  se_cmd_init(&cmd, SE_CLA_DEVICE, 0x03);
  cmd.host_dly = 0;
  se_cmd_rsp_t rsp{};
  testing::internal::CaptureStderr();  // the channel's failure dump
  const int rv = transport_normal_cmd_v2(dev, &cmd, &rsp);
  (void)testing::internal::GetCapturedStderr();
  return rv;
}

// A peer that takes the request and never answers, and one that trickles a
// whole reply a byte at a time over much longer than the limit: either
// gives a read failure once the answer limit has passed.
TEST(ConsoleLimits, AnAnswerNeverLongerThanTheLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pace;
    bool answers;
  } cases[] = {{"silent", std::chrono::milliseconds(0), false}, {"trickling", std::chrono::milliseconds(100), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(framed_reply(), c.pace, c.answers);
    const int code = guarded([&] {
      se_device_t dev{};
      trix::ConsoleOutcome o;
      if (trix::console_open(&dev, TRIX_CONSOLE_ADDR, peer.port(), kShort, &o) != 0) return 1;
      if (one_command(&dev) != SE_CONSOLE_ERROR_READ_FAILED) return 2;
      // Out of step: a late reply is never taken for the next one's.
      if (one_command(&dev) != SE_CONSOLE_ERROR_WRITE_FAILED) return 3;
      return zeb_console_client_close(&dev) == 0 ? 0 : 4;
    });
    EXPECT_EQ(code, 0) << (code == -1 ? "the client waited on" : "");
  }
  // The same peer answering at once is heard within the same limit.
  Peer prompt(framed_reply(), std::chrono::milliseconds(0));
  EXPECT_EQ(guarded([&] {
              se_device_t dev{};
              trix::ConsoleOutcome o;
              if (trix::console_open(&dev, TRIX_CONSOLE_ADDR, prompt.port(), kShort, &o) != 0) return 1;
              return one_command(&dev) == 0 && zeb_console_client_close(&dev) == 0 ? 0 : 2;
            }),
            0);
}

// A listener that takes no connection and whose queue is full leaves the
// connection waiting to be set up: the open gives up at its limit and says
// the test bed is silent; one where nothing listens is absent.
TEST(ConsoleLimits, AConnectionNotTakenIsSilentAndNothingListeningIsAbsent) {
  int port = 0;
  const int full = listen_on_loopback(0, &port);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = loopback(port);
  ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  const int code = guarded([&] {
    se_device_t dev{};
    trix::ConsoleOutcome o;
    if (trix::console_open(&dev, TRIX_CONSOLE_ADDR, port, kShort, &o) != SE_CONSOLE_ERROR_CONNECT_SERVER) return 1;
    return o.refusal == trix::ConsoleRefusal::silent && dev.handle == nullptr ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << (code == -1 ? "the open waited on" : "");
  ::close(filler);
  ::close(full);

  se_device_t dev{};
  trix::ConsoleOutcome o;
  EXPECT_EQ(trix::console_open(&dev, TRIX_CONSOLE_ADDR, port, kShort, &o), SE_CONSOLE_ERROR_CONNECT_SERVER);
  EXPECT_EQ(o.refusal, trix::ConsoleRefusal::absent);
}

// The socket the connection reached decides, not the others listening on
// its port: another user's listener is refused, named by its user, and sent
// no byte, on 127.0.0.1 as on [::] taking IPv4 too; beside another user's
// listener on [::] for IPv6 alone (which takes no IPv4 connection), this
// user's on 127.0.0.1 (root's, as the tests run) is taken and answers.
TEST(ConsoleTrust, TheListenerReachedDecides) {
  if (!zt::can_run_as(zt::kOtherUser)) GTEST_SKIP() << "cannot run a listener as user " << zt::kOtherUser;
  using K = zt::ForeignListener;
  const struct Case {
    const char* name;
    K::Kind other;
    bool mine_beside;  // this user's on 127.0.0.1, the same port
  } cases[] = {
      {"another user's on 127.0.0.1", K::ipv4_loopback, false},
      {"another user's on [::] for IPv4 too", K::dual_stack, false},
      {"another user's on [::] for IPv6 alone, mine on 127.0.0.1", K::ipv6_only, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::ForeignListener other(c.other, 0);
    std::unique_ptr<Peer> mine;
    if (c.mine_beside) mine = std::make_unique<Peer>(framed_reply(), std::chrono::milliseconds(0), true, other.port());
    se_device_t dev{};
    trix::ConsoleOutcome o;
    const int rv = trix::console_open(&dev, TRIX_CONSOLE_ADDR, other.port(), kShort, &o);
    if (c.mine_beside) {
      ASSERT_EQ(rv, 0) << "refused: " << static_cast<int>(o.refusal) << ", owner " << o.owner;
      EXPECT_EQ(one_command(&dev), 0);
      EXPECT_EQ(zeb_console_client_close(&dev), 0);
      EXPECT_EQ(mine->requests(), 1);
    } else {
      EXPECT_EQ(rv, SE_CONSOLE_ERROR_CONNECT_SERVER);
      EXPECT_EQ(o.refusal, trix::ConsoleRefusal::foreign);
      EXPECT_EQ(o.owner, zt::kOtherUser);
      EXPECT_EQ(dev.handle, nullptr);
    }
    EXPECT_EQ(other.bytes_received(), 0) << "bytes reached another user's listener";
  }
}

// Whose the far end of a connection is, as the kernel's tables show it: while
// the connection waits in its listener's queue, the user who made the
// listening socket (a process that made it as root and then became another
// user is root's until it takes the connection); once taken, the user of the
// process that took it. An IPv4 connection to [::] is found in tcp6. A socket
// with no connection has no far end.
TEST(ConsoleTrust, TheFarEndIsTheListenersWhileQueuedAndTheTakersOnceTaken) {
  if (!zt::can_run_as(zt::kOtherUser)) GTEST_SKIP() << "cannot run a listener as user " << zt::kOtherUser;
  using K = zt::ForeignListener;
  const struct Case {
    const char* name;
    K::Kind kind;
    bool made_by_root;
    uint32_t queued;  // the owner before the connection is taken
  } cases[] = {
      {"another user's on 127.0.0.1", K::ipv4_loopback, false, zt::kOtherUser},
      {"another user's on [::]", K::dual_stack, false, zt::kOtherUser},
      {"made by root, then another user's", K::ipv4_loopback, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::ForeignListener l(c.kind, 0, c.made_by_root);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = loopback(l.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    std::vector<uint32_t> owners;
    EXPECT_TRUE(trix::peer_owners(fd, &owners));
    EXPECT_EQ(owners, std::vector<uint32_t>{c.queued});
    EXPECT_TRUE(l.take_one());
    EXPECT_TRUE(trix::peer_owners(fd, &owners));
    EXPECT_EQ(owners, std::vector<uint32_t>{zt::kOtherUser});
    ::close(fd);
  }
  const int lone = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<uint32_t> owners;
  EXPECT_FALSE(trix::peer_owners(lone, &owners));
  EXPECT_TRUE(owners.empty());
  ::close(lone);
}

// The kernel's tables: the far end of the connection from 127.0.0.1:40000 to
// 127.0.0.1:5566 is the entry whose local end is 127.0.0.1:5566 and remote
// end 127.0.0.1:40000 (in tcp6 as [::ffff:127.0.0.1]), in any state but
// TIME_WAIT, whose remains are listed as root's; not the listener, not the
// connection's own end, not another connection.
TEST(ConsoleTrust, TheFarEndIsReadFromTheSocketTables) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string v4 = header +
      "   0: 0100007F:15BE 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
      "   1: 0100007F:9C40 0100007F:15BE 01 00000000:00000000 00:00000000 00000000     0        0 12 1\n"
      "   2: 0100007F:15BE 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        0 0 1\n"
      "   3: 0100007F:15BE 0100007F:9C40 06 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
      "   4: 0100007F:15BE 0100007F:9C41 01 00000000:00000000 00:00000000 00000000  1003        0 14 1\n"
      "   5: 0200007F:15BE 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1004        0 15 1\n"
      "   6: 0100007F:15BF 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1005        0 16 1\n"
      "   7: 0100007F:15BE 0100007F:9C40\n"
      "   8: 0100007F:15BE 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  12x4        0 17 1";
  const sockaddr_in peer = loopback(5566), self = loopback(40000);
  std::vector<uint32_t> owners;
  trix::peer_owners_in(v4, false, peer, self, &owners);
  EXPECT_EQ(owners, (std::vector<uint32_t>{1001}));

  const std::string v6 = header +
      "   0: 00000000000000000000000000000000:15BE 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  2000        0 21 1\n"
      "   1: 0000000000000000FFFF00000100007F:15BE 0000000000000000FFFF00000100007F:9C40 03 "
      "00000000:00000000 00:00000000 00000000  2001        0 0 1\n"
      "   2: 00000000000000000000000001000000:15BE 0000000000000000FFFF00000100007F:9C40 01 "
      "00000000:00000000 00:00000000 00000000  2002        0 23 1\n"
      "   3: 0000000000000000FFFF00000100007F:15BE 0000000000000000FFFF00000200007F:9C40 01 "
      "00000000:00000000 00:00000000 00000000  2003        0 24 1\n"
      "   4: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:15BE 01 "
      "00000000:00000000 00:00000000 00000000  2004        0 25 1\n";
  owners.clear();
  trix::peer_owners_in(v6, true, peer, self, &owners);
  EXPECT_EQ(owners, (std::vector<uint32_t>{2001}));
  // A connection not listed has no owner.
  owners.clear();
  trix::peer_owners_in(v4, false, peer, loopback(40002), &owners);
  EXPECT_TRUE(owners.empty());
}

// The sockets among this process's descriptors.
std::vector<int> socket_fds() {
  std::vector<int> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = dirfd(d);
  while (const dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    if (e->d_name[0] != '.' && fd != own && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) out.push_back(fd);
  }
  closedir(d);
  return out;
}

// A child lets go of its copy of its parent's link, found through the
// library's list of link descriptors, never through the record: its
// descriptor of it is closed, and the record it copied goes inert (nothing
// goes over it, and closing it closes nothing of the child's); the parent's
// link, never shut down, works on. A number the child has given to a file
// of its own since is left alone.
TEST(ConsoleChild, TheChildDropsItsCopyAndTheParentGoesOn) {
  Peer peer(framed_reply(), std::chrono::milliseconds(0));
  se_device_t dev{};
  trix::ConsoleOutcome o;
  ASSERT_EQ(trix::console_open(&dev, TRIX_CONSOLE_ADDR, peer.port(), kShort, &o), 0);
  ASSERT_EQ(one_command(&dev), 0);

  EXPECT_EQ(guarded([&] {
              const std::vector<int> before = socket_fds();
              trix::forget_inherited_links();
              const std::vector<int> after = socket_fds();
              if (after.size() + 1 != before.size()) return 1;
              return one_command(&dev) == SE_CONSOLE_ERROR_WRITE_FAILED ? 0 : 2;
            }),
            0);
  EXPECT_EQ(guarded([&] {
              // The child closes every socket it inherited and opens files
              // that take their numbers.
              const std::vector<int> inherited = socket_fds();
              for (const int fd : inherited) close(fd);
              std::vector<int> files;
              for (size_t i = 0; i < inherited.size() + 4; ++i) files.push_back(open("/dev/null", O_RDONLY));
              trix::forget_inherited_links();
              if (one_command(&dev) != SE_CONSOLE_ERROR_WRITE_FAILED) return 2;
              if (zeb_console_client_close(&dev) != 0) return 3;
              for (const int fd : files) {
                if (fcntl(fd, F_GETFD) < 0) return 1;
              }
              return 0;
            }),
            0);
  EXPECT_EQ(one_command(&dev), 0) << "the parent's link was disturbed";
  EXPECT_EQ(peer.requests(), 2);
  EXPECT_EQ(zeb_console_client_close(&dev), 0);
}

// Links opened and closed in turn: a child lets go of exactly the links open
// as it was copied, whichever place of the list each took (a closed link's
// place is taken again), and of none twice; one it opens itself afterwards
// works, and its own child lets go of that one in turn.
TEST(ConsoleChild, TheChildDropsTheLinksOpenAtTheCopy) {
  Peer a(framed_reply(), std::chrono::milliseconds(0));
  Peer b(framed_reply(), std::chrono::milliseconds(0));
  Peer c(framed_reply(), std::chrono::milliseconds(0));
  Peer d(framed_reply(), std::chrono::milliseconds(0));
  se_device_t da{}, db{}, dc{};
  ASSERT_EQ(trix::console_open(&da, TRIX_CONSOLE_ADDR, a.port(), kShort, nullptr), 0);
  ASSERT_EQ(trix::console_open(&db, TRIX_CONSOLE_ADDR, b.port(), kShort, nullptr), 0);
  ASSERT_EQ(zeb_console_client_close(&da), 0);
  ASSERT_EQ(trix::console_open(&dc, TRIX_CONSOLE_ADDR, c.port(), kShort, nullptr), 0);

  EXPECT_EQ(guarded([&] {
              const std::vector<int> before = socket_fds();
              trix::forget_inherited_links();
              if (socket_fds().size() + 2 != before.size()) return 1;
              if (one_command(&db) != SE_CONSOLE_ERROR_WRITE_FAILED) return 2;
              if (one_command(&dc) != SE_CONSOLE_ERROR_WRITE_FAILED) return 3;
              // A link of the child's own, and the grandchild's copy of it.
              se_device_t own{};
              if (trix::console_open(&own, TRIX_CONSOLE_ADDR, d.port(), kShort, nullptr) != 0) return 4;
              if (one_command(&own) != 0) return 5;
              const std::vector<int> with_own = socket_fds();
              const pid_t pid = fork();
              if (pid == 0) {
                trix::forget_inherited_links();
                _exit(socket_fds().size() + 1 == with_own.size() && one_command(&own) != 0 ? 0 : 1);
              }
              int st = 0;
              if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 6;
              if (one_command(&own) != 0) return 7;
              return zeb_console_client_close(&own) == 0 && socket_fds().size() + 1 == with_own.size() ? 0 : 8;
            }),
            0);
  EXPECT_EQ(one_command(&db), 0) << "the parent's link was disturbed";
  EXPECT_EQ(one_command(&dc), 0) << "the parent's link was disturbed";
  EXPECT_EQ(zeb_console_client_close(&db), 0);
  EXPECT_EQ(zeb_console_client_close(&dc), 0);
}

}  // namespace
