// Searching another process's memory for secrets: every readable mapping of
// the process (stack, heap, static data, thread stacks, anonymous memory),
// read from outside through /proc/<pid>/mem while the process is stopped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/hex.h"

namespace zt {

// A secret to look for. A copy that is only partly left counts too: the
// search is for every 16-byte piece of the value (at 16-byte steps, and the
// last 16 bytes), and with `reversed` also of its bytes in reverse order (a
// big number held as little-endian words).
struct Secret {
  std::string name;
  Bytes value;  // at least 16 bytes
  bool reversed = false;
};

// Where a piece of a secret lies.
struct Finding {
  std::string secret;  // its name, and which piece: "MK[0,16)", "RSA d reversed[16,32)"
  uint64_t address = 0;
  std::string mapping;  // the maps line of the mapping it lies in
  std::string around;   // the bytes before and after it, printable text as is
};

struct ScanResult {
  bool ok = false;      // false: the memory could not be read at all
  std::string error;    // why, when not ok
  uint64_t bytes_read = 0;
  uint64_t bytes_unread = 0;  // of those, in pages the kernel would not give
  std::vector<Finding> findings;
};

// Reads every readable mapping of `pid` with resident or swapped pages and
// reports each place a piece of a secret lies. The caller may read the
// process's memory (its parent, or with the right to trace it) and keeps it
// stopped meanwhile.
ScanResult scan_process_memory(pid_t pid, const std::vector<Secret>& secrets);

// The findings as text, one per line, at most `max` of them.
std::string describe(const std::vector<Finding>& findings, size_t max = 20);

}  // namespace zt
