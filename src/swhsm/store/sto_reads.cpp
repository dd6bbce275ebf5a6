// Object store: reads of single objects between changes, through the
// descriptors a process keeps in a token's folder (sto_internal.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "oxlu/held_locks.h"
#include "oxlu/kept.h"
#include "oxlu/process.h"
#include "sto_internal.h"

namespace sto {

OpenedFile::~OpenedFile() { oxlu::close_held_lock(fd); }

uint32_t read_object(int fd, const struct stat& st, uint8_t* out, uint32_t* len) {
  if (st.st_size > static_cast<off_t>(STO_MAX_OBJECT_LEN)) return STO_ERR_NOT_FOUND;
  const auto size = static_cast<uint32_t>(st.st_size);
  if (size > *len) {
    *len = size;
    return STO_ERR_TOO_SMALL;
  }
  uint32_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return STO_ERR_NOT_FOUND;
    got += static_cast<uint32_t>(n);
  }
  *len = size;
  return STO_OK;
}

namespace {

// A file made into a kept one, its descriptor taken from `file` (left to it
// when there is no room for it: the share of kept descriptors spent, or no
// memory).
std::shared_ptr<const HeldFile> held(OpenedFile& file) {
  std::shared_ptr<HeldFile> h;
  try {
    h = std::make_shared<HeldFile>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!h->kept.adopt(file.fd, file.st)) return nullptr;
  file.fd = -1;
  return h;
}

// The object name this thread last proved, and in which call: a call that
// asks an object's size and then its bytes (a destroy, a read of an
// attribute) proves the name once. Only a read takes a proof made earlier in
// its call, since it looks at the stamp after it: another process's change
// since the proof moved the stamp, and sends the read to the lock. A size is
// looked up afresh each time (a check that the object still stands after a
// read is meant to see a destruction meanwhile).
struct Proven {
  uint64_t call = 0;
  const void* reads = nullptr;
  uint32_t index = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
};
thread_local Proven t_proven;

// The name in the token's folder of object `index`'s file.
void object_name(uint32_t index, char (&out)[24]) { std::snprintf(out, sizeof out, "%d.obj", static_cast<int>(index)); }

}  // namespace

std::shared_ptr<const HeldFile> FolderReads::kept_file(uint32_t index) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Kept& k : objects_) {
    if (k.file && k.index == index) return k.file;
  }
  return nullptr;
}

bool FolderReads::named(const TokenPaths& p, uint32_t index, const std::shared_ptr<const HeldFile>& file,
                        bool after_stamp, struct stat* st) {
  // Its name looked up by path, the folder's descriptor left unused: it
  // must lead to the very file kept (a file moved or exchanged by hand, a
  // copy put in its place, the folder moved aside or put back from a
  // snapshot lead it elsewhere, or nowhere). Its descriptor still the file
  // kept: the host may have closed and reused the number. What the name
  // leads to then is the file held open, so the look at the name tells its
  // size.
  const uint64_t call = oxlu::this_call();
  Proven& proven = t_proven;
  if (after_stamp && call != 0 && proven.call == call && proven.reads == this && proven.index == index &&
      proven.dev == file->kept.dev() && proven.ino == file->kept.ino() && file->kept.fd() >= 0) {
    st->st_dev = proven.dev;
    st->st_ino = proven.ino;
    st->st_size = proven.size;
    return true;
  }
  char path[STO_PATH_LEN];
  if (object_path(p, index, path) != STO_OK || ::stat(path, st) != 0 || !file->is(*st) || file->kept.fd() < 0) {
    let_go(file);
    return false;
  }
  proven = Proven{call, this, index, st->st_dev, st->st_ino, st->st_size};
  return true;
}

bool FolderReads::read(const TokenPaths& p, uint32_t index, uint8_t* out, uint32_t* len,
                       uint32_t* rv) {
  std::shared_ptr<const HeldFile> lock, object;
  uint64_t clear = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    lock = lock_;
    clear = clear_stamp_;
    for (const Kept& k : objects_) {
      if (k.file && k.index == index) object = k.file;
    }
  }
  if (!lock || !object || clear == 0) return false;
  // The lock first: a change that began after it was read finds the object
  // as it stood before (a file the store never writes in place). Its name
  // is looked up by path, the folder's descriptor left unused: what it leads
  // to must be the very file kept, so a path that leads elsewhere now (the
  // folder moved, a link put on the way) only sends the read under the lock.
  struct stat st {};
  if (::lstat(p.lock, &st) != 0 || !lock->is(st)) {
    let_go(lock);
    return false;
  }
  // Its descriptor still the file kept: the host may have closed and
  // reused the number.
  const int lock_fd = lock->kept.fd();
  if (lock_fd < 0) {
    let_go(lock);
    return false;
  }
  uint8_t head[kRecordSlotAt + 8] = {};
  const ssize_t n = ::pread(lock_fd, head, sizeof head, 0);
  if (n < static_cast<ssize_t>(kRecordSlotAt)) return false;
  uint64_t stamp = 0;
  std::memcpy(&stamp, head, sizeof stamp);
  if (stamp != clear) return false;
  for (ssize_t i = static_cast<ssize_t>(kRecordSlotAt); i < n; ++i) {
    if (head[i] != 0) return false;
  }
  // Then the object, by its name as the lock.
  if (!named(p, index, object, true, &st)) return false;
  // A file that reads short now (cut short meanwhile) is the locked read's
  // to report.
  const uint32_t r = read_object(object->kept.number(), st, out, len);
  if (r != STO_OK && r != STO_ERR_TOO_SMALL) return false;
  *rv = r;
  return true;
}

bool FolderReads::size(const TokenPaths& p, uint32_t index, uint32_t* len) {
  const std::shared_ptr<const HeldFile> file = kept_file(index);
  struct stat st {};
  if (!file || !named(p, index, file, false, &st) || st.st_size > static_cast<off_t>(STO_MAX_OBJECT_LEN)) return false;
  *len = static_cast<uint32_t>(st.st_size);
  return true;
}

void FolderReads::note_clear(const TokenPaths& p, const StoreLock& lock) {
  if (!lock.held() || lock.record_slot_used() || lock.stamp() == 0) return;
  std::shared_ptr<const HeldFile> kept;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    kept = lock_;
  }
  if (!kept || !lock.is(*kept)) {
    // Never locked through this descriptor: a child that keeps a copy of it
    // holds no lock by it.
    OpenedFile ro;
    ro.fd = oxlu::open_held_lock(&ro.st, [&](struct stat* st) {
      const int fd = oxlu::open_with_room(
          [&] { return ::openat(p.fd, kLockFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
      if (fd >= 0 && ::fstat(fd, st) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    if (ro.fd < 0 || !lock.is(ro.st)) return;
    if (!(kept = held(ro))) return;
  }
  std::shared_ptr<const HeldFile> dropped;  // closed once the table is let go
  std::lock_guard<std::mutex> guard(mutex_);
  dropped = std::move(lock_);
  lock_ = std::move(kept);
  clear_stamp_ = lock.stamp();
}

void FolderReads::note_found(const TokenPaths& p, const StoreLock& lock) {
  uint64_t was = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    was = clear_stamp_;
  }
  // Changed by another since this process last found it clear: what it
  // keeps of objects removed or replaced meanwhile goes.
  if (was != 0 && was != lock.stamp()) let_go_of(false, p.fd);
}

void FolderReads::let_go_of(bool all, int folder) {
  // Looked at with the table let go: a system call never runs under it.
  std::shared_ptr<const HeldFile> files[kKept];
  uint32_t indices[kKept] = {};
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < kKept; ++i) {
      files[i] = objects_[i].file;
      indices[i] = objects_[i].index;
    }
  }
  for (size_t i = 0; i < kKept; ++i) {
    if (!files[i]) continue;
    char name[24];
    object_name(indices[i], name);
    struct stat st {};
    if (all || ::fstatat(folder, name, &st, 0) != 0 || !files[i]->is(st)) let_go(files[i]);
  }
  if (all) {
    std::shared_ptr<const HeldFile> dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    dropped = std::move(lock_);
    clear_stamp_ = 0;
  }
}

void FolderReads::keep(uint32_t index, OpenedFile& file) {
  std::shared_ptr<const HeldFile> h = held(file);
  if (!h) return;
  std::shared_ptr<const HeldFile> dropped;
  std::lock_guard<std::mutex> guard(mutex_);
  Kept* slot = nullptr;
  for (Kept& k : objects_) {
    if (k.file && k.index == index) slot = &k;
  }
  if (slot == nullptr) {
    slot = &objects_[next_];
    next_ = (next_ + 1) % kKept;
  }
  dropped = std::move(slot->file);
  slot->index = index;
  slot->file = std::move(h);
}

void FolderReads::let_go(const std::shared_ptr<const HeldFile>& stale) {
  std::shared_ptr<const HeldFile> dropped;
  std::lock_guard<std::mutex> guard(mutex_);
  if (lock_ == stale) dropped = std::move(lock_);
  for (Kept& k : objects_) {
    if (k.file == stale) dropped = std::move(k.file);
  }
}

void FolderReads::forget(uint32_t index) {
  std::shared_ptr<const HeldFile> dropped;
  std::lock_guard<std::mutex> guard(mutex_);
  for (Kept& k : objects_) {
    if (k.file && k.index == index) dropped = std::move(k.file);
  }
}

}  // namespace sto
