// The descriptors of the links a process opened, listed so that a child
// process can let go of its copies of them without reading anything of its
// parent's links.
//
// A child (fork(), _Fork(), a raw fork system call) copies its parent's
// memory at whatever instruction the parent's other threads stand: a record
// may name a link that one of them was releasing, or was still building. So a
// child never follows a record of its parent's to a link: it walks this list
// instead, which holds plain numbers in atomics, in a fixed table. A
// descriptor is listed as soon as it is made, before any record can name it,
// and stays listed until after it is closed, so that whatever instant a
// child was copied at, every descriptor of a link it can hold is listed, but
// those made in the few instructions between the socket's making and its
// listing, and those that found the table full (a child copied then keeps a
// copy until it ends or execs; each is opened close-on-exec).
#pragma once

#include <cstdint>

namespace trix {

// A link's descriptor, owned and listed from its making until it is closed
// (closed first, then unlisted). Moves, never copies.
class LinkDescriptor {
 public:
  LinkDescriptor() noexcept = default;
  // Takes `fd` (a descriptor just made, or -1) and lists it with the file it
  // names. One that cannot be looked at is closed (valid() false then).
  explicit LinkDescriptor(int fd) noexcept;
  ~LinkDescriptor();
  LinkDescriptor(LinkDescriptor&& other) noexcept;
  LinkDescriptor& operator=(LinkDescriptor&& other) noexcept;
  LinkDescriptor(const LinkDescriptor&) = delete;
  LinkDescriptor& operator=(const LinkDescriptor&) = delete;

  // The descriptor, while it is this process's own: -1 when there is none,
  // and in a child that has let go of its parent's (whose numbers may name
  // files of the child's since).
  [[nodiscard]] int fd() const noexcept;
  [[nodiscard]] bool valid() const noexcept { return fd() >= 0; }

 private:
  void reset() noexcept;

  int fd_ = -1;
  void* entry_ = nullptr;    // its place in the list (null: unlisted)
  uint64_t generation_ = 0;  // the process's generation at the listing
};

// In a child process, before it opens a link of its own: closes its copy of
// every descriptor its parent had listed, each only while its number still
// names the file it was listed with (a child may have closed its copies and
// opened files of its own there), and lists none of them any more. The
// LinkDescriptors copied from the parent go inert: they give no descriptor,
// and close nothing when they end. Reads nothing but the list; only fstat
// and close.
void forget_inherited_links() noexcept;

}  // namespace trix
