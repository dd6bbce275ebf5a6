// A listener of another user (uid 65534, "nobody") in a child process, for
// the tests of whose socket a connection to 127.0.0.1 reached: on 127.0.0.1,
// on [::] for IPv6 alone, or on [::] for IPv4 too. It takes a connection from
// its queue when told, and tells how many bytes came over the connections
// that reached it. The child is ended by its process ID (and ends with the
// test's process).
//
//   zt::ForeignListener other(zt::ForeignListener::ipv6_only, 5566);
//   other.port(); other.take_one(); other.bytes_received();
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/as_other_user.h"

namespace zt {

class ForeignListener {
 public:
  enum Kind { ipv4_loopback, ipv6_only, dual_stack };

  // On `port` (0: a free one). With `made_by_root` the socket is made and set
  // listening as root, and the process becomes the other user only then.
  ForeignListener(Kind kind, int port, bool made_by_root = false) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(down, O_CLOEXEC) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      ::_exit(serve(kind, port, made_by_root, down[0], up[1]));
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    to_ = down[1];
    int bound = 0;
    if (pid_ < 0 || !receive(&bound) || bound <= 0) {
      end();
      throw std::runtime_error("the other user's listener did not start");
    }
    port_ = bound;
  }
  ~ForeignListener() { end(); }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  int port() const { return port_; }
  // Takes the oldest connection of its queue (one must be there); true once
  // taken.
  bool take_one() {
    int taken = 0;
    return ask('t', &taken) && taken == 1;
  }
  // Takes every connection still queued and reads what came over all of
  // them: the bytes so far; -1 when it cannot tell.
  int bytes_received() {
    int n = -1;
    return ask('c', &n) ? n : -1;
  }

 private:
  static constexpr int kMostConnections = 64;

  // A listening socket of `kind` on `port`; its port, or -1.
  static int listen_as(Kind kind, int port, int* fd) {
    *fd = ::socket(kind == ipv4_loopback ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (*fd < 0 || ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return -1;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (kind == ipv4_loopback) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      a->sin6_addr = in6addr_any;
      len = sizeof *a;
      const int v6only = kind == ipv6_only ? 1 : 0;
      if (::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) return -1;
    }
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(*fd, kMostConnections) != 0 ||
        ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return -1;
    }
    return kind == ipv4_loopback ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }

  // The child: listens, gives its port (or -1), then answers the parent's
  // requests until the pipe closes. Only system calls: the parent may have
  // other threads.
  static int serve(Kind kind, int port, bool made_by_root, int in, int out) {
    int fd = -1;
    int got = !made_by_root && !drop_to_other_user() ? -1 : listen_as(kind, port, &fd);
    if (got > 0 && made_by_root && !drop_to_other_user()) got = -1;
    if (::write(out, &got, sizeof got) != static_cast<ssize_t>(sizeof got) || got <= 0) return 1;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // after the change of user, which clears it
    int held[kMostConnections];
    int count = 0;
    int bytes = 0;
    for (char c = 0; ::read(in, &c, 1) == 1;) {
      int answer = 0;
      if (c == 't') {
        const int conn = count < kMostConnections ? ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (conn >= 0) held[count++] = conn;
        answer = conn >= 0 ? 1 : 0;
      } else {
        for (pollfd p{fd, POLLIN, 0}; count < kMostConnections && ::poll(&p, 1, 0) == 1;) {
          const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (conn < 0) break;
          held[count++] = conn;
        }
        for (int i = 0; i < count; ++i) {
          char b[256];
          for (ssize_t n; (n = ::recv(held[i], b, sizeof b, MSG_DONTWAIT)) > 0;) bytes += static_cast<int>(n);
        }
        answer = bytes;
      }
      if (::write(out, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) return 1;
    }
    return 0;
  }

  bool receive(int* v) {
    ssize_t n;
    while ((n = ::read(from_, v, sizeof *v)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof *v);
  }
  bool ask(char what, int* answer) { return ::write(to_, &what, 1) == 1 && receive(answer); }

  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (from_ >= 0) ::close(from_);
    if (to_ >= 0) ::close(to_);
    from_ = to_ = -1;
  }

  pid_t pid_ = -1;
  int from_ = -1, to_ = -1;
  int port_ = 0;
};

}  // namespace zt
