// Test-bed console client: raw commands and replies in length-prefixed frames
// over TCP (framing in trix/console.h), every wait bounded, and only to a
// listener of the calling user or of root.
#include "trix/console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "trix/inherited.h"
#include "trix/transport.h"

namespace trix {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_in(int ms) { return Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms); }

// Waits until `fd` is ready for `events` (or has an error to report);
// false once the deadline has passed.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Writes all of `len` bytes before the deadline; false on any failure.
bool write_all(int fd, const uint8_t* p, size_t len, Clock::time_point deadline) {
  while (len > 0) {
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `len` bytes before the deadline; false on end of stream,
// time-out or error.
bool read_all(int fd, uint8_t* p, size_t len, Clock::time_point deadline) {
  while (len > 0) {
    const ssize_t n = ::recv(fd, p, len, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLIN, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

class ConsoleTransport final : public Transport {
 public:
  // Takes `sock` only when made (a failed allocation leaves it).
  ConsoleTransport(LinkDescriptor&& sock, const ConsoleLimits& limits) : sock_(std::move(sock)), limits_(limits) {}
  ConsoleTransport(const ConsoleTransport&) = delete;
  ConsoleTransport& operator=(const ConsoleTransport&) = delete;

  // A child's copy of its parent's link has no descriptor (trix/inherited.h):
  // it sends and receives nothing.
  int send(const uint8_t* data, size_t len) override {
    const int fd = sock_.fd();
    if (broken_ || fd < 0) return SE_CONSOLE_ERROR_WRITE_FAILED;
    if (len == 0 || len > TRIX_CONSOLE_FRAME_MAX) return SE_CONSOLE_ERROR_ILL_IO_SIZE;
    uint8_t frame[4 + TRIX_CONSOLE_FRAME_MAX];
    const uint32_t n = static_cast<uint32_t>(len);
    frame[0] = static_cast<uint8_t>(n);
    frame[1] = static_cast<uint8_t>(n >> 8);
    frame[2] = static_cast<uint8_t>(n >> 16);
    frame[3] = static_cast<uint8_t>(n >> 24);
    std::memcpy(frame + 4, data, len);
    if (write_all(fd, frame, 4 + len, deadline_in(limits_.connect_ms))) return 0;
    broken_ = true;
    return SE_CONSOLE_ERROR_WRITE_FAILED;
  }

  int receive(uint8_t* buf, size_t cap, size_t* len) override {
    const int rv = receive_frame(buf, cap, len);
    // Out of step with the server (a reply late or cut short would be taken
    // for the next one's): nothing more can be read on this stream.
    if (rv != 0) broken_ = true;
    return rv;
  }

  int set_answer_limit(int ms) override {
    const int before = limits_.answer_ms;
    limits_.answer_ms = ms;
    return before;
  }

 private:
  int receive_frame(uint8_t* buf, size_t cap, size_t* len) {
    const int fd = sock_.fd();
    if (broken_ || fd < 0) return SE_CONSOLE_ERROR_READ_FAILED;
    // One limit for the whole reply: a peer that trickles bytes does not
    // stretch it.
    const Clock::time_point deadline = deadline_in(limits_.answer_ms);
    uint8_t hdr[4];
    if (!read_all(fd, hdr, sizeof hdr, deadline)) return SE_CONSOLE_ERROR_READ_FAILED;
    const uint32_t n = hdr[0] | (uint32_t{hdr[1]} << 8) | (uint32_t{hdr[2]} << 16) | (uint32_t{hdr[3]} << 24);
    if (n == 0 || n > TRIX_CONSOLE_FRAME_MAX || n > cap) return SE_CONSOLE_ERROR_ILL_IO_SIZE;
    if (!read_all(fd, buf, n, deadline)) return SE_CONSOLE_ERROR_READ_FAILED;
    *len = n;
    return 0;
  }

  LinkDescriptor sock_;  // closed as the transport ends
  ConsoleLimits limits_;
  bool broken_ = false;
};

// ---- Owners of the sockets connections reach (/proc/net/tcp) ----

// A closed connection's remains: listed with uid 0 whoever owned it.
constexpr unsigned kTimeWait = 0x06;  // TCP_TIME_WAIT in the tables' "st" column
// How often the tables are read before a socket not found in them is taken
// for unlisted: a table is read in pieces, and a connection its listener
// takes between two of them changes places in it and may be passed over.
constexpr int kTableReads = 3;

// A hex number of exactly `digits` digits, as the tables print them.
bool hex_field(std::string_view s, size_t digits, uint32_t* out) {
  if (s.size() != digits || digits > 8) return false;
  uint32_t v = 0;
  for (const char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

bool decimal_field(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The first `n` fields of a line split at blanks; false when it has fewer.
bool split(std::string_view line, std::string_view* fields, size_t n) {
  size_t i = 0;
  size_t at = 0;
  while (i < n) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) return false;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    fields[i++] = line.substr(at, end - at);
    at = end;
  }
  return true;
}

// Whether a table's address:port field names `end`. The kernel prints each
// 32-bit word of the address as the number it reads in memory, and the port
// as a number; tcp6 lists an IPv4 end as [::ffff:a.b.c.d].
bool names(std::string_view field, bool v6, const sockaddr_in& end) {
  const size_t colon = field.rfind(':');
  uint32_t port = 0;
  if (colon == std::string_view::npos || !hex_field(field.substr(colon + 1), 4, &port) ||
      port != ntohs(end.sin_port)) {
    return false;
  }
  const std::string_view addr = field.substr(0, colon);
  uint32_t w[4] = {};
  const size_t words = v6 ? 4 : 1;
  if (addr.size() != words * 8) return false;
  for (size_t i = 0; i < words; ++i) {
    if (!hex_field(addr.substr(i * 8, 8), 8, &w[i])) return false;
  }
  if (v6 && (w[0] != 0 || w[1] != 0 || w[2] != htonl(0xFFFF))) return false;
  return w[words - 1] == end.sin_addr.s_addr;
}

// Appends the owners a table lists from the file at `path`; false when it
// cannot be read.
bool read_table(const char* path, bool v6, const sockaddr_in& peer, const sockaddr_in& self,
                std::vector<uint32_t>* owners) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  std::string text;
  char chunk[4096];
  size_t n;
  // Line by line: a busy host lists many thousands of sockets.
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    text.append(chunk, n);
    const size_t last = text.rfind('\n');
    if (last == std::string::npos) continue;
    peer_owners_in(std::string_view(text).substr(0, last + 1), v6, peer, self, owners);
    text.erase(0, last + 1);
  }
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  if (ok && !text.empty()) peer_owners_in(text, v6, peer, self, owners);
  return ok;
}

}  // namespace

void peer_owners_in(std::string_view table, bool v6, const sockaddr_in& peer, const sockaddr_in& self,
                    std::vector<uint32_t>* owners) {
  while (!table.empty()) {
    const size_t eol = table.find('\n');
    const std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view{} : table.substr(eol + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view f[8];
    if (!split(line, f, 8)) continue;
    uint32_t st = 0, uid = 0;
    if (!names(f[1], v6, peer) || !names(f[2], v6, self)) continue;
    if (!hex_field(f[3], 2, &st) || st == kTimeWait || !decimal_field(f[7], &uid)) continue;
    owners->push_back(uid);
  }
}

bool peer_owners(int fd, std::vector<uint32_t>* owners) {
  sockaddr_in self{}, peer{};
  socklen_t n = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0 || n != sizeof self ||
      self.sin_family != AF_INET) {
    return false;
  }
  n = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 || n != sizeof peer ||
      peer.sin_family != AF_INET) {
    return false;
  }
  owners->clear();
  for (int pass = 0; pass < kTableReads && owners->empty(); ++pass) {
    if (!read_table("/proc/net/tcp", false, peer, self, owners)) return false;
    (void)read_table("/proc/net/tcp6", true, peer, self, owners);  // absent where IPv6 is off
  }
  // Each user once: a table read in pieces while other sockets come and go
  // may list the same entry twice.
  std::sort(owners->begin(), owners->end());
  owners->erase(std::unique(owners->begin(), owners->end()), owners->end());
  return !owners->empty();
}

int console_open(se_device_t* dev, const char* addr, int port, const ConsoleLimits& limits, ConsoleOutcome* out) {
  ConsoleOutcome none;
  ConsoleOutcome& o = out != nullptr ? *out : none;
  o = ConsoleOutcome{ConsoleRefusal::failed, 0};
  if (dev == nullptr || addr == nullptr || port <= 0 || port > 0xFFFF) return SE_ERROR_INVALID_ARG;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) return SE_ERROR_INVALID_ARG;
  // Listed as it is made: a child copied from here on lets go of it.
  LinkDescriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return SE_CONSOLE_ERROR_SOCKET_OPEN;
  const int fd = sock.fd();
  auto refuse = [&](ConsoleRefusal why, int rv) {
    sock = LinkDescriptor{};
    o.refusal = why;
    return rv;
  };
  int rv;
  do {
    rv = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rv != 0 && errno == EINTR);
  if (rv != 0 && errno != EINPROGRESS) return refuse(ConsoleRefusal::absent, SE_CONSOLE_ERROR_CONNECT_SERVER);
  if (rv != 0) {
    // A listener whose queue is full leaves the connection waiting.
    if (!wait_ready(fd, POLLOUT, deadline_in(limits.connect_ms))) {
      return refuse(ConsoleRefusal::silent, SE_CONSOLE_ERROR_CONNECT_SERVER);
    }
    int err = 0;
    socklen_t n = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0 || err != 0) {
      return refuse(ConsoleRefusal::absent, SE_CONSOLE_ERROR_CONNECT_SERVER);
    }
  }
  // Connected, nothing sent: the socket the connection reached (of all
  // that listen on the port) must be this user's or root's.
  std::vector<uint32_t> owners;
  if (!peer_owners(fd, &owners)) {
    return refuse(ConsoleRefusal::unknown_owner, SE_CONSOLE_ERROR_CONNECT_SERVER);
  }
  const uid_t self = ::geteuid();
  for (const uint32_t uid : owners) {
    if (uid != self && uid != 0) {
      o.owner = uid;
      return refuse(ConsoleRefusal::foreign, SE_CONSOLE_ERROR_CONNECT_SERVER);
    }
  }
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto t = std::unique_ptr<Transport>(new (std::nothrow) ConsoleTransport(std::move(sock), limits));
  if (t == nullptr) return refuse(ConsoleRefusal::failed, SE_ERROR_MALLOC);
  *dev = se_device_t{};
  // Short of memory only (the transport closes the socket then).
  if (const int a = attach(dev, std::move(t)); a != 0) {
    o.refusal = ConsoleRefusal::failed;
    return a;
  }
  o.refusal = ConsoleRefusal::none;
  return 0;
}

}  // namespace trix

extern "C" {

int zeb_console_client_open(se_device_t* dev, const char* addr, int port) {
  return trix::console_open(dev, addr, port, trix::ConsoleLimits{}, nullptr);
}

int zeb_console_client_close(se_device_t* dev) { return trix::detach(dev) == 0 ? 0 : SE_ERROR_CLOSE; }

}  // extern "C"
