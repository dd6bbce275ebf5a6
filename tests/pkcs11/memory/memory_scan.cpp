/*
 * Finds copies of secret bytes in another process's memory. read_mappings parses the process's
 * smaps into address ranges, each with its read permission and its resident and swapped sizes.
 * scan_process_memory opens /proc/<pid>/mem once and reads each mapping worth reading into one
 * reused buffer through read_range. It then slides a 16-byte window over that buffer, asking
 * Pieces first for a cheap two-byte prefix test and then for an exact compare. Each hit becomes a
 * Finding whose surrounding bytes printable escapes, and describe turns the list into text.
 */
#include "memory_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace zt {
namespace {

// Every compared piece has this length; a secret shorter than this yields no pieces and is never
// searched for.
constexpr size_t kPiece = 16;
// Bytes of context kept on each side of a hit, clipped at the ends of the mapping's buffer.
constexpr size_t kAround = 48;
// Largest single pread (1 MiB), so a larger mapping is read in several calls.
constexpr size_t kChunk = size_t{1} << 20;

// One smaps mapping: [begin, end) comes from its header line, and resident_kb and swapped_kb from
// the Rss: and Swap: lines that follow it.
struct Mapping {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::string line;  // the maps line
  bool readable = false;
  bool special = false;  // [vvar], [vsyscall] and the like: no process data
  uint64_t resident_kb = 0;
  uint64_t swapped_kb = 0;
};

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory on x86-64 (shadow offset 0x7fff8000, low
// shadow to high shadow): bytes that tell which other bytes may be used,
// holding no copy of any, and terabytes wide.
constexpr uint64_t kShadowBegin = 0x00007fff8000ULL;
constexpr uint64_t kShadowEnd = 0x10007fff8000ULL;
// Only a mapping lying wholly inside the shadow range is skipped; one that crosses either edge is
// still read.
bool sanitizer_shadow(const Mapping& m) { return m.begin >= kShadowBegin && m.end <= kShadowEnd; }
#else
bool sanitizer_shadow(const Mapping&) { return false; }
#endif

// A header line starts with "begin-end" in lowercase hex, while field names such as "Rss:" contain
// ':' or letters outside the set and are rejected.
bool is_hex_range(const std::string& word) {
  const size_t dash = word.find('-');
  return dash != std::string::npos && dash > 0 && word.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

// The mappings of /proc/<pid>/smaps with their resident and swapped sizes.
std::vector<Mapping> read_mappings(pid_t pid, std::string* error) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  if (!in) {
    *error = "cannot read /proc/" + std::to_string(pid) + "/smaps";
    return {};
  }
  std::vector<Mapping> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    // Each header opens a new Mapping; the size lines after it attach to out.back().
    if (is_hex_range(first)) {
      Mapping m;
      m.line = line;
      const size_t dash = first.find('-');
      m.begin = std::stoull(first.substr(0, dash), nullptr, 16);
      m.end = std::stoull(first.substr(dash + 1), nullptr, 16);
      std::string perms, offset, dev, inode, path;
      words >> perms >> offset >> dev >> inode;
      // The path is the rest of the line, so names containing spaces stay whole; anonymous
      // mappings leave it empty.
      std::getline(words >> std::ws, path);
      m.readable = !perms.empty() && perms[0] == 'r';
      // Mappings of the kernel's own pages; a process's data lives in the
      // others ([heap], [stack], [anon:...] and the unnamed ones).
      m.special = path == "[vvar]" || path == "[vsyscall]" || path == "[vvar_vclock]";
      out.push_back(m);
    } else if (!out.empty() && (first == "Rss:" || first == "Swap:")) {
      uint64_t kb = 0;
      words >> kb;
      (first == "Rss:" ? out.back().resident_kb : out.back().swapped_kb) = kb;
    }
  }
  return out;
}

// The pieces looked for, indexed by their first two bytes.
class Pieces {
 public:
  // A reversed secret is added as a second secret named "<name> reversed". by_prefix_ is built
  // only after every piece exists, so its indices into pieces_ stay valid.
  explicit Pieces(const std::vector<Secret>& secrets) {
    for (const Secret& s : secrets) {
      add(s.name, s.value);
      if (s.reversed) add(s.name + " reversed", Bytes(s.value.rbegin(), s.value.rend()));
    }
    for (size_t i = 0; i < pieces_.size(); ++i) by_prefix_[prefix(pieces_[i].bytes.data())].push_back(i);
  }

  // Every piece that starts at `p` (which has kPiece bytes).
  template <class Fn>
  void match(const uint8_t* p, Fn&& fn) const {
    // The prefix only narrows the search; the full 16 bytes are compared, and every piece equal to
    // these bytes is reported, so duplicate secrets give one finding each.
    const auto it = by_prefix_.find(prefix(p));
    if (it == by_prefix_.end()) return;
    for (size_t i : it->second) {
      if (std::memcmp(p, pieces_[i].bytes.data(), kPiece) == 0) fn(pieces_[i].name);
    }
  }
  // A 65536-entry bit table indexed by prefix, which lets most offsets skip the hash lookup.
  bool may_start(const uint8_t* p) const { return seen_[prefix(p)]; }

 private:
  struct Piece {
    std::string name;
    Bytes bytes;
  };
  // The first two bytes read as a little-endian word: p[0]=0x12, p[1]=0x34 gives 0x3412.
  static uint16_t prefix(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
  void add(const std::string& name, const Bytes& v) {
    if (v.size() < kPiece) return;
    std::vector<size_t> starts;
    for (size_t at = 0; at + kPiece <= v.size(); at += kPiece) starts.push_back(at);
    // For a 40-byte value the starts are 0 and 16, then 24 for the last 16 bytes, so [16,32) and
    // [24,40) overlap. A 32-byte value gives only 0 and 16.
    if (v.size() % kPiece != 0) starts.push_back(v.size() - kPiece);
    for (size_t at : starts) {
      Piece p{name + "[" + std::to_string(at) + "," + std::to_string(at + kPiece) + ")",
              Bytes(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + kPiece))};
      seen_[prefix(p.bytes.data())] = true;
      pieces_.push_back(std::move(p));
    }
  }
  std::vector<Piece> pieces_;
  std::vector<bool> seen_ = std::vector<bool>(65536, false);
  std::unordered_map<uint16_t, std::vector<size_t>> by_prefix_;
};

// Printable ASCII other than backslash is kept as is, newline becomes \n, and every other byte
// becomes \xHH, so a literal backslash shows as \x5c and the output reads back unambiguously.
std::string printable(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c == '\n') {
      s += "\\n";
    } else if (c >= 0x20 && c < 0x7f && c != '\\') {
      s += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      s += "\\x";
      s += kHex[c >> 4];
      s += kHex[c & 15];
    }
  }
  return s;
}

// Reads [begin, end) of the process into `out`; pages that cannot be read
// are left zero and counted in `unread`.
void read_range(int mem, uint64_t begin, uint64_t end, Bytes* out, uint64_t* unread) {
  // The buffer is zero-filled first, so pages that are skipped stay zero.
  out->assign(end - begin, 0);
  const long page = sysconf(_SC_PAGESIZE);
  for (uint64_t at = begin; at < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, end - at));
    // In /proc/<pid>/mem the file offset is the virtual address itself.
    const ssize_t n = pread(mem, out->data() + (at - begin), want, static_cast<off_t>(at));
    if (n > 0) {
      at += static_cast<uint64_t>(n);
      continue;
    }
    // A page that cannot be read (a hole the kernel refuses): skip it.
    const uint64_t next = (at / static_cast<uint64_t>(page) + 1) * static_cast<uint64_t>(page);
    *unread += std::min(next, end) - at;
    at = std::min(next, end);
  }
}

}  // namespace

ScanResult scan_process_memory(pid_t pid, const std::vector<Secret>& secrets) {
  ScanResult r;
  const std::vector<Mapping> maps = read_mappings(pid, &r.error);
  // An empty list means either read_mappings set the error or smaps had no header lines.
  if (maps.empty()) {
    if (r.error.empty()) r.error = "no mappings found";
    return r;
  }
  const std::string mem_path = "/proc/" + std::to_string(pid) + "/mem";
  const int mem = open(mem_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    r.error = "cannot open " + mem_path + ": " + std::strerror(errno);
    return r;
  }
  const Pieces pieces(secrets);
  uint64_t unread = 0;
  Bytes buf;
  for (const Mapping& m : maps) {
    // Pages never touched (or given back) hold nothing.
    if (!m.readable || m.special || sanitizer_shadow(m) || m.resident_kb + m.swapped_kb == 0) continue;
    read_range(mem, m.begin, m.end, &buf, &unread);
    r.bytes_read += buf.size();
    // Every byte offset is tried, so copies at any alignment are found; a copy that crosses from
    // one mapping into the next is not, since each mapping is scanned alone.
    for (size_t i = 0; i + kPiece <= buf.size(); ++i) {
      if (!pieces.may_start(buf.data() + i)) continue;
      pieces.match(buf.data() + i, [&](const std::string& name) {
        // With i=10, from=0 and only 10 bytes come before the hit; with i=100, from=52.
        const size_t from = i >= kAround ? i - kAround : 0;
        const size_t to = std::min(buf.size(), i + kPiece + kAround);
        r.findings.push_back(Finding{name, m.begin + i, m.line,
                                     printable(buf.data() + from, i - from) + " <<here>> " +
                                         printable(buf.data() + i + kPiece, to - i - kPiece)});
      });
    }
  }
  close(mem);
  r.bytes_unread = unread;
  // bytes_read includes the zero-filled unread bytes, so equality means nothing real was read.
  // This also holds when every mapping was skipped and both are 0.
  if (r.bytes_read == unread) {
    r.error = "nothing could be read from " + mem_path;
    return r;
  }
  r.ok = true;
  return r;
}

// Once max findings are shown, a single line gives the count of the rest; max=0 prints only that
// line when findings is non-empty.
std::string describe(const std::vector<Finding>& findings, size_t max) {
  std::ostringstream out;
  size_t shown = 0;
  for (const Finding& f : findings) {
    if (shown++ == max) {
      out << "... and " << (findings.size() - max) << " more\n";
      break;
    }
    out << f.secret << " at 0x" << std::hex << f.address << std::dec << " in {" << f.mapping << "}: " << f.around
        << "\n";
  }
  return out.str();
}

}  // namespace zt
