// Framing of the test-bed console (TCP, 127.0.0.1, port 5566 by default).
//
// The client sends a request frame and waits for one reply frame before it
// sends again. A frame is a 4-byte length, u32 little-endian, followed by
// that many bytes:
//   request frame payload: one raw command (trix.h), TRIX_CMD_HEADER_SIZE
//                          bytes of header then its N data bytes;
//   reply frame payload:   one reply (trix.h), L + 2 bytes.
// A length of 0 or above TRIX_IO_BUF_SIZE is malformed: the receiving side
// drops the connection.
//
// Every wait of the client has an end: the connection is made, and each
// request taken, within TRIX_CONSOLE_CONNECT_MS; a whole reply comes within
// the open's answer limit (TRIX_CONSOLE_TIMEOUT_S for a command, by
// default), else SE_CONSOLE_ERROR_READ_FAILED. The client talks only to a
// listener of its own user or of root: on Linux the owner of the socket a
// connection reached is in /proc/net/tcp (and tcp6).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "trix/trix.h"

inline constexpr int TRIX_CONSOLE_PORT = 5566;
inline constexpr const char* TRIX_CONSOLE_ADDR = "127.0.0.1";
inline constexpr uint32_t TRIX_CONSOLE_FRAME_MAX = 8192;
inline constexpr int TRIX_CONSOLE_CONNECT_MS = 2000;
// The answer to the probe of a listing (the HSM information, which a test
// bed gives at once).
inline constexpr int TRIX_CONSOLE_PROBE_MS = 2000;
// The answer to one command (a key generation on the simulated device).
inline constexpr int TRIX_CONSOLE_TIMEOUT_S = 120;

namespace trix {

// How long an open and the link it makes wait, in milliseconds.
struct ConsoleLimits {
  int connect_ms = TRIX_CONSOLE_CONNECT_MS;  // the connection, and each request taken
  int answer_ms = TRIX_CONSOLE_TIMEOUT_S * 1000;  // one whole reply
};

// Why an open made no link.
enum class ConsoleRefusal {
  none,           // opened
  absent,         // nothing listens there
  silent,         // the connection was not taken within the limit
  foreign,        // the listener is another user's (owner below)
  unknown_owner,  // the owner of the socket reached cannot be read
  failed,         // no socket, no memory, a bad address
};

struct ConsoleOutcome {
  ConsoleRefusal refusal = ConsoleRefusal::none;
  uint32_t owner = 0;  // the foreign listener's user ID
};

// Opens a link to the console at addr:port (dotted IPv4) into `dev`, which
// must hold none. 0; or SE_ERROR_INVALID_ARG, SE_CONSOLE_ERROR_SOCKET_OPEN,
// SE_CONSOLE_ERROR_CONNECT_SERVER (absent, silent, foreign or unknown
// owner: `out` tells which), SE_ERROR_MALLOC. Nothing is sent before the
// socket the connection reached is known to be the calling user's or root's.
[[nodiscard]] int console_open(se_device_t* dev, const char* addr, int port, const ConsoleLimits& limits,
                               ConsoleOutcome* out);

// The users owning the socket at the far end of the connected IPv4 socket
// `fd`, read from this network namespace's tables: the entry whose local
// address and port are the connection's peer and whose remote ones are its
// own (in /proc/net/tcp, or in tcp6 as [::ffff:a.b.c.d] for a listener on
// [::] that takes IPv4 too). A connection still in its listener's queue
// carries the user who made the listening socket; once taken, the user of
// the process that took it. Each user once, in ascending order. False when
// the tables cannot be read or list no such socket.
[[nodiscard]] bool peer_owners(int fd, std::vector<uint32_t>* owners);
// The same from the text of one table (/proc/net/tcp, or tcp6 when `v6`),
// for the connection from `self` to `peer`, appended to `owners`.
void peer_owners_in(std::string_view table, bool v6, const sockaddr_in& peer, const sockaddr_in& self,
                    std::vector<uint32_t>* owners);

}  // namespace trix
