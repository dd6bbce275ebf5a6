// What a call leaves on its stack: the call runs on a thread whose stack the
// test owns, and once the thread is gone the test looks through that stack
// for the secrets the call handled (and what is derived from them). A copy
// the code makes on its stack and does not wipe, or a value the compiler
// spills there, outlives the call; the next calls of the process may or may
// not write over it, so only a stack looked at right after the call shows it.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quarzel/port.h"

namespace zt::stack_residue {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kStack = 1 << 20;

// Runs `fn` on a fresh thread whose stack is `stack` (zeroed first). The
// thread starts with this thread's vector registers, cleared first: they
// hold what the set-up left, and a dynamic linker saves every register on
// the stack of a thread that resolves a symbol lazily (the module clears them
// as each of its calls returns, see clear_vector_registers). Run the code
// once before the run that is looked at, with other secrets, so that its
// symbols are resolved by then.
inline void run_on_stack(Bytes& stack, const std::function<void()>& fn) {
  stack.assign(kStack, 0);
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, stack.data(), stack.size()), 0);
  pthread_t t;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  quarzel::clear_vector_registers();
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// A secret to look for, cut in pieces of one width: a key in 16-byte
// pieces, the words of a hash's schedule one by one. A piece that is all
// zero is not looked for.
struct Pieces {
  std::string name;
  std::vector<Bytes> pieces;
};

inline void add_pieces(Pieces& to, const uint8_t* secret, size_t len, size_t width) {
  for (size_t at = 0; at + width <= len; at += width) {
    Bytes piece(secret + at, secret + at + width);
    const bool zero = std::all_of(piece.begin(), piece.end(), [](uint8_t b) { return b == 0; });
    if (!zero && std::find(to.pieces.begin(), to.pieces.end(), piece) == to.pieces.end()) to.pieces.push_back(piece);
  }
}

// Each secret of which a piece lies in `stack`, with the number of its
// pieces found; empty when none is there.
inline std::string found_in(const Bytes& stack, const std::vector<Pieces>& secrets) {
  std::string found;
  for (const Pieces& s : secrets) {
    size_t n = 0;
    for (const Bytes& p : s.pieces) {
      for (size_t i = 0; i + p.size() <= stack.size(); ++i) {
        if (stack[i] == p[0] && std::memcmp(&stack[i], p.data(), p.size()) == 0) {
          ++n;
          break;
        }
      }
    }
    if (n != 0) found += s.name + ": " + std::to_string(n) + " of " + std::to_string(s.pieces.size()) + " pieces\n";
  }
  return found;
}

}  // namespace zt::stack_residue
