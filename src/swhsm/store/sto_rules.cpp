// The object store's file rules (see sto_rules.h).
#include "sto_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "oxlu/file.h"
#include "digest.h"
#include "oxlu/kept.h"
#include "oxlu/notice.h"
#include "quarzel/port.h"

namespace sto {
namespace {

// The magic that opens every seal; the static_assert below keeps kSealLen equal to this magic, the
// 8-byte length and the 32-byte digest.
constexpr uint8_t kSealMagic[8] = {'Z', 'E', 'B', 'S', 'E', 'A', 'L', '1'};
static_assert(kSealLen == sizeof kSealMagic + sizeof(uint64_t) + 32);

// How many file names a notice or refusal spells out before "and N more".
constexpr size_t kNamesShown = 4;

// "1.obj, 2.obj, 5.obj, 9.obj and 3 more".
struct Names {
  // Fixed room for the joined names; if a name would not fit, the loop stops and the text keeps
  // what fitted before it, still terminated by snprintf.
  char text[160] = {};
  explicit Names(const std::vector<uint32_t>& indexes) {
    size_t at = 0;
    for (size_t i = 0; i < indexes.size() && i < kNamesShown; ++i) {
      const int n = std::snprintf(text + at, sizeof text - at, "%s%d.obj", i == 0 ? "" : ", ",
                                  static_cast<int>(indexes[i]));
      if (n < 0 || static_cast<size_t>(n) >= sizeof text - at) return;
      at += static_cast<size_t>(n);
    }
    if (indexes.size() > kNamesShown) {
      std::snprintf(text + at, sizeof text - at, " and %zu more", indexes.size() - kNamesShown);
    }
  }
};

bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

// Whether an entry is in use, as every writer and reader of lists tells it.
bool in_use(const STO_SEOBJ& e) { return !(e.ObjIndex == 0 && e.ObjId[0] == 0); }

}  // namespace

// Formats into a 1024-byte buffer, so a longer refusal is cut short there; on a formatting error
// the refusal is empty text.
uint32_t refuse(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) text[0] = '\0';
  return refuse_text(text);
}

uint32_t refuse_text(const char* text) {
  oxlu_note_problem("%s", text);
  oxlu_notice("%s", text);
  return STO_ERR_FAILED;
}

// Accepts 5 to 15 characters: at least one digit before ".obj", and room for any int's decimal
// form.
bool object_index_of(const char* name, uint32_t* index) {
  const size_t n = std::strlen(name);
  if (n < 5 || n > 15 || std::strcmp(name + n - 4, ".obj") != 0) return false;
  char* end = nullptr;
  const long v = std::strtol(name, &end, 10);
  // strtol must stop exactly at ".obj"; otherwise, for example, "7x.obj" would pass as 7.
  if (end != name + n - 4 || v < INT_MIN || v > INT_MAX) return false;
  // Going through int lets a negative name such as "-1.obj" wrap to a large uint32_t, which the
  // range check below then judges.
  const auto idx = static_cast<uint32_t>(static_cast<int>(v));
  // Exactly as object_path prints it: no sign, blank or leading zero more.
  char again[16];
  std::snprintf(again, sizeof again, "%d", static_cast<int>(idx));
  // Printing the value again and comparing turns away "012.obj", which prints as "12", and
  // "+5.obj", which prints as "5".
  if (std::strlen(again) != n - 4 || std::memcmp(again, name, n - 4) != 0) return false;
  if (idx == 0 || idx > STO_LAST_INDEX) return false;
  *index = idx;
  return true;
}

namespace {

// The files whose dead writers' temporary files the store may remove: its
// own, never one of the operator's that happens to sit beside them.
bool store_file(const char* name) {
  // object_index_of is called only for its answer; the index it finds is dropped.
  uint32_t index = 0;
  return std::strcmp(name, kListFile) == 0 || std::strcmp(name, kLockFile) == 0 ||
         std::strcmp(name, kPendingFile) == 0 || object_index_of(name, &index);
}

}  // namespace

DIR* open_folder(const TokenPaths& p) {
  // Opens "." relative to the held folder descriptor, so the folder read is the one held, whatever
  // its path now names.
  const int fd = oxlu::open_with_room([&] { return sys_open_at(p.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  // fdopendir owns the descriptor only on success; on failure it is closed here, and errno is
  // restored so the caller reports the open's cause.
  if (d == nullptr && fd >= 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return d;
}

uint32_t scan_objects(const TokenPaths& p, std::vector<uint32_t>* out) {
  // Cleared first, so a failed scan leaves no indexes from an earlier call.
  out->clear();
  DIR* d = open_folder(p);
  if (d == nullptr) {
    oxlu_note_file_error("read", p.dir, errno);
    return STO_ERR_FAILED;
  }
  // Closes the directory on every way out, including a std::bad_alloc thrown by push_back.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  bool temps = false;
  while (const dirent* e = ::readdir(d)) {
    uint32_t index = 0;
    if (object_index_of(e->d_name, &index)) out->push_back(index);
    temps = temps || oxlu::is_temp_name(e->d_name);
  }
  std::sort(out->begin(), out->end());
  // Only a writer that holds a file's lock keeps a temporary file of it.
  if (temps) (void)oxlu::remove_dead_temps(p.dir, store_file);
  return STO_OK;
}

// Checks in order: exact length, ObjNum against the entries in use, ObjSeq in range, then each
// entry and finally duplicates; the first failure is the refusal returned, and entries are
// numbered from 1.
uint32_t check_list(const char* path, const STO_SEOBJ_LIST& list, size_t len) {
  if (len != sizeof(STO_SEOBJ_LIST)) {
    return refuse("%s is damaged: %zu bytes, an object list has %zu", path, len, sizeof(STO_SEOBJ_LIST));
  }
  uint32_t used = 0;
  for (const STO_SEOBJ& e : list.seobj_array) used += in_use(e) ? 1 : 0;
  if (list.ObjNum != used) {
    return refuse("%s is damaged: it counts %u objects and lists %u", path, list.ObjNum, used);
  }
  if (list.ObjSeq > STO_LAST_INDEX) {
    return refuse("%s is damaged: its last index given, %u, is one no object can have", path, list.ObjSeq);
  }
  uint32_t indexes[STO_MAX_OBJECTS];
  size_t n = 0;
  for (size_t i = 0; i < std::size(list.seobj_array); ++i) {
    const STO_SEOBJ& e = list.seobj_array[i];
    if (!in_use(e)) {
      if (!all_zero(&e, sizeof e)) return refuse("%s is damaged: entry %zu is free but not blank", path, i + 1);
      continue;
    }
    // An entry whose ObjId starts nonzero counts as in use even with ObjIndex 0, so it is caught
    // here.
    if (e.ObjIndex == 0) return refuse("%s is damaged: entry %zu is in use but names no object", path, i + 1);
    if (e.ObjIndex > list.ObjSeq) {
      return refuse("%s is damaged: entry %zu names object %u, above the last index given (%u)", path, i + 1,
                    e.ObjIndex, list.ObjSeq);
    }
    indexes[n++] = e.ObjIndex;
  }
  // Sorting brings equal indexes next to each other, so adjacent_find reports the smallest index
  // listed twice.
  std::sort(indexes, indexes + n);
  const uint32_t* twice = std::adjacent_find(indexes, indexes + n);
  if (twice != indexes + n) return refuse("%s is damaged: it lists object %u twice", path, *twice);
  return STO_OK;
}

uint32_t check_against_folder(const TokenPaths& p, const STO_SEOBJ_LIST& list) {
  return guarded([&]() -> uint32_t {
    std::vector<uint32_t> files;
    if (const uint32_t rv = scan_objects(p, &files); rv != STO_OK) return rv;
    // A whole list with sequence 0 names no object and never gave one out.
    if (list.ObjSeq == 0) {
      if (files.empty()) return STO_OK;
      return refuse("%s is damaged: it is blank, yet its folder holds object files (%s)", p.list, Names(files).text);
    }
    std::vector<uint32_t> listed;
    for (const STO_SEOBJ& e : list.seobj_array) {
      if (in_use(e)) listed.push_back(e.ObjIndex);
    }
    std::sort(listed.begin(), listed.end());
    std::vector<uint32_t> unlisted, missing;
    // Both vectors are sorted, as set_difference needs; files minus listed gives the unlisted
    // files, and listed minus files gives the missing ones.
    std::set_difference(files.begin(), files.end(), listed.begin(), listed.end(), std::back_inserter(unlisted));
    std::set_difference(listed.begin(), listed.end(), files.begin(), files.end(), std::back_inserter(missing));
    // Neither difference is a refusal: each is only named, and the check still returns STO_OK.
    if (!unlisted.empty()) {
      oxlu_notice("%s holds object files that %s does not name, left as they are: %s", p.dir, kListFile,
                  Names(unlisted).text);
    }
    if (!missing.empty()) oxlu_notice("%s names objects whose files are missing: %s", p.list, Names(missing).text);
    return STO_OK;
  });
}

uint32_t check_missing_list(const TokenPaths& p) {
  return guarded([&]() -> uint32_t {
    std::vector<uint32_t> files;
    if (const uint32_t rv = scan_objects(p, &files); rv != STO_OK) return rv;
    // No object files means no list can be lost, so a fresh list may be written.
    if (files.empty()) return STO_OK;
    return refuse("%s is missing, and its folder holds object files (%s): no list is made in its place", p.list,
                  Names(files).text);
  });
}

bool seal_from(quarzel::SecretBytes* record, size_t start) {
  // The length is taken before anything is appended, so it counts only the body; a 100-byte body
  // gains 48 bytes of seal and stores 100.
  const uint64_t len = record->size() - start;
  record->insert(record->end(), std::begin(kSealMagic), std::end(kSealMagic));
  // The length is stored in host byte order, which is the same order unseal reads it back in.
  const auto* l = reinterpret_cast<const uint8_t*>(&len);
  record->insert(record->end(), l, l + sizeof len);
  uint8_t d[32];
  // The digest covers the body, the magic and the length, everything from `start` up to where the
  // digest goes.
  if (!swhsm::sha256(record->data() + start, record->size() - start, d)) return false;
  record->insert(record->end(), std::begin(d), std::end(d));
  return true;
}

// Checks run from cheap to costly: size, magic, stored length, then digest; the body is taken to
// start at `bytes`, so its stored length must equal len - kSealLen.
bool unseal(const uint8_t* bytes, size_t len, size_t* body_len, const char** why) {
  if (len < kSealLen) {
    *why = "it is shorter than its seal (cut short)";
    return false;
  }
  const uint8_t* s = bytes + len - kSealLen;
  if (std::memcmp(s, kSealMagic, sizeof kSealMagic) != 0) {
    *why = "it does not end in its seal (cut short or overwritten)";
    return false;
  }
  uint64_t n = 0;
  std::memcpy(&n, s + sizeof kSealMagic, sizeof n);
  if (n != len - kSealLen) {
    *why = "its seal gives another length (cut short or lengthened)";
    return false;
  }
  uint8_t d[32];
  // Digests everything but the last 32 bytes, matching what seal_from digested.
  if (!swhsm::sha256(bytes, len - 32, d) ||
      !quarzel::ct_equal(d, bytes + len - 32, sizeof d)) {
    *why = "its bytes do not match its seal";
    return false;
  }
  *body_len = static_cast<size_t>(n);
  return true;
}

uint32_t remove_object(const TokenPaths& p, uint32_t index, const Written* written) {
  char path[STO_PATH_LEN];
  // An index that gives no path stops here, before any file is read.
  if (const uint32_t rv = object_path(p, index, path); rv != STO_OK) return rv;
  if (written != nullptr) {
    const uint32_t rv = guarded([&]() -> uint32_t {
      quarzel::SecretBytes bytes;
      size_t len = 0;
      const int rc = read_whole(p, path, STO_MAX_OBJECT_LEN, &bytes, &len);
      // Any other read failure, an EFBIG past STO_MAX_OBJECT_LEN for example, leaves `ours` false,
      // so the file is named and left.
      if (rc == ENOENT) return STO_ERR_NOT_FOUND;
      bool ours = false;
      if (rc == 0 && written->bytes != nullptr) {
        // A prefix of the written bytes counts as ours, including an empty file: a writer stopped
        // after 10 of 40 bytes leaves a 10-byte file that matches.
        ours = len <= written->len && (len == 0 || std::memcmp(bytes.data(), written->bytes, len) == 0);
      } else if (rc == 0) {
        uint8_t d[32];
        // With only a digest, the whole file must match it; a partial file is not removed.
        ours = swhsm::sha256(bytes.data(), len, d) && std::memcmp(d, written->digest, sizeof d) == 0;
      }
      if (!ours) {
        oxlu_notice("%s is left as it is: it does not hold the bytes that the interrupted change naming it wrote",
                    path);
        return STO_ERR_NOT_FOUND;
      }
      return STO_OK;
    });
    // STO_ERR_NOT_FOUND means either a missing file or a file that is not ours, and the caller
    // gets STO_OK in both cases.
    if (rv == STO_ERR_NOT_FOUND) return STO_OK;  // gone, or not ours to remove
    if (rv != STO_OK) return rv;
  }
  return remove_store_file(p, path);
}

uint32_t remove_store_file(const TokenPaths& p, const char* path) {
  // A file already gone counts as removed.
  if (sys_unlink(p, path) != 0 && errno != ENOENT) {
    oxlu_note_file_error("remove", path, errno);
    return STO_ERR_FAILED;
  }
  // The lock companion earlier versions kept beside each file goes with it.
  char companion[STO_PATH_LEN + 8];
  // The companion is removed only when its name fits; its removal is best effort and never fails
  // the call.
  if (std::snprintf(companion, sizeof companion, "%s.lock", path) < static_cast<int>(sizeof companion)) {
    (void)sys_unlink(p, companion);
  }
  return STO_OK;
}

int read_whole(const TokenPaths& p, const char* path, size_t cap, quarzel::SecretBytes* out, size_t* len) {
  struct stat st {};
  const int fd = open_regular(p, path, &st);
  if (fd < 0) return errno;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The size is checked against `cap` before any memory is sized for it.
  if (static_cast<uint64_t>(st.st_size) > cap) return EFBIG;
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    // pread with an explicit offset; EINTR is retried, and an end of file reached early stops the
    // loop.
    const ssize_t n = ::pread(fd, out->data() + got, out->size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  *len = got;
  return 0;
}

}  // namespace sto
