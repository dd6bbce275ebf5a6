// se_testbed: one simulated secure element served on 127.0.0.1 through the
// console framing (trix/console.h) to several clients at once (a process and
// its children each have their own connection), one command at a time,
// until SIGTERM or SIGINT. The device sessions a client leaves open end with
// its connection.
//
//   se_testbed --state DIR [--sn SN] [--admin-pin PIN] [--port 5566] [--ready-file F]
//              [--refuse-default-token]
//
// Prints "se_testbed: created HSM sn=SN admin-pin=PIN" on a first start, then
// "se_testbed: ready port=P sn=SN" once it accepts connections (and writes the
// port to F, atomically, when asked). A client that sends a malformed frame,
// or does not take its reply, is dropped; the device's state is untouched by
// it. --refuse-default-token, for tests: the device refuses every default
// token creation (a reset's second step) at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oxlu/file.h"
#include "se_sim/simulator.h"
#include "trix/console.h"
#include "trix/trix.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Clients served at once; more wait in the listening queue.
constexpr size_t kMaxClients = 64;
// How long a client may leave its reply untaken before it is dropped.
constexpr int kReplyTakenMs = 5000;
// How often the loop looks for a stop.
constexpr int kStopCheckMs = 200;

int usage() {
  std::fprintf(stderr,
               "usage: se_testbed --state DIR [--sn SN] [--admin-pin PIN] [--port 5566] [--ready-file FILE]\n"
               "                  [--refuse-default-token]\n");
  return 2;
}

// Sends all of `len` bytes within kReplyTakenMs; false when the client does
// not take them.
bool write_all(int fd, const uint8_t* p, size_t len) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTakenMs);
  while (len > 0) {
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd pf{fd, POLLOUT, 0};
      if (left <= 0 || g_stop || (::poll(&pf, 1, static_cast<int>(left)) < 0 && errno != EINTR)) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// One connection: the bytes of the request frame that has begun to arrive.
struct Client {
  int fd;
  uint64_t id;
  std::vector<uint8_t> in;
};

// Reads what the client sent and answers each whole request in it; false
// when the client left or misbehaved (it is dropped).
bool serve(Client& c, se::sim::Simulator& sim, std::vector<uint8_t>& rsp) {
  uint8_t chunk[4096];
  const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  if (got == 0) return false;
  c.in.insert(c.in.end(), chunk, chunk + got);
  for (;;) {
    if (c.in.size() < 4) return true;
    const uint32_t n = c.in[0] | (uint32_t{c.in[1]} << 8) | (uint32_t{c.in[2]} << 16) | (uint32_t{c.in[3]} << 24);
    if (n < TRIX_CMD_HEADER_SIZE || n > TRIX_CONSOLE_FRAME_MAX) return false;  // malformed: drop
    if (c.in.size() < 4 + size_t{n}) return true;
    const uint8_t* req = c.in.data() + 4;
    const size_t data = req[8] | (size_t{req[9]} << 8);
    if (data != n - TRIX_CMD_HEADER_SIZE) return false;  // the header disagrees with the frame: drop
    sim.set_client(c.id);
    const size_t len = sim.execute({req, n}, {rsp.data() + 4, TRIX_IO_BUF_SIZE});
    rsp[0] = static_cast<uint8_t>(len);
    rsp[1] = static_cast<uint8_t>(len >> 8);
    rsp[2] = rsp[3] = 0;
    if (!write_all(c.fd, rsp.data(), 4 + len)) return false;
    c.in.erase(c.in.begin(), c.in.begin() + 4 + n);
  }
}

// Serves the listening socket's clients until a stop is asked for.
void serve_all(int ls, se::sim::Simulator& sim) {
  std::vector<Client> clients;
  std::vector<uint8_t> rsp(4 + TRIX_IO_BUF_SIZE);
  uint64_t next_id = 1;
  auto drop = [&](size_t i) {
    ::close(clients[i].fd);
    sim.end_connection(clients[i].id);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  };
  std::vector<pollfd> fds;
  while (!g_stop) {
    fds.clear();
    // A full table leaves newcomers in the queue until a client leaves.
    fds.push_back({clients.size() < kMaxClients ? ls : -1, POLLIN, 0});
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), kStopCheckMs);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    // Clients first, from the last, so that a drop leaves the indexes of
    // those still to be looked at as they were.
    for (size_t i = clients.size(); i-- > 0;) {
      if (fds[i + 1].revents == 0) continue;
      if (!serve(clients[i], sim, rsp)) drop(i);
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) clients.push_back(Client{fd, next_id++, {}});
    }
  }
  while (!clients.empty()) drop(clients.size() - 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string state, sn, pin, ready_file;
  long port = TRIX_CONSOLE_PORT;
  bool refuse_default_tokens = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--refuse-default-token") {
      refuse_default_tokens = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--state") state = v;
    else if (a == "--sn") sn = v;
    else if (a == "--admin-pin") pin = v;
    else if (a == "--ready-file") ready_file = v;
    else if (a == "--port") {
      char* end = nullptr;
      port = std::strtol(v, &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
    } else {
      return usage();
    }
  }
  if (state.empty() || sn.size() > 16) return usage();

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<se::sim::Simulator> sim;
  se::sim::Setup setup;
  if (const uint32_t rc = se::sim::Simulator::open_or_create(state, sn, pin, &sim, &setup); rc != 0) {
    std::fprintf(stderr, "se_testbed: cannot open the device in %s (0x%x)\n", state.c_str(), rc);
    return 1;
  }
  if (refuse_default_tokens) sim->refuse_default_tokens();
  if (setup.created) {
    std::printf("se_testbed: created HSM sn=%s admin-pin=%s\n", setup.sn.c_str(), setup.admin_pin.c_str());
  }

  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) return 1;
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    std::fprintf(stderr, "se_testbed: cannot listen on 127.0.0.1:%ld: %s\n", port, std::strerror(errno));
    return 1;
  }
  const int bound = ntohs(addr.sin_port);
  if (!ready_file.empty()) {
    const std::string text = std::to_string(bound) + "\n";
    if (oxlu_write_file_atomic(ready_file.c_str(), text.data(), text.size(), 0644) != OXLU_OK) return 1;
  }
  std::printf("se_testbed: ready port=%d sn=%s\n", bound, sim->sn().c_str());
  std::fflush(stdout);

  serve_all(ls, *sim);
  ::close(ls);
  sim.reset();
  return 0;
}
