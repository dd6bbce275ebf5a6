// The calls of the file layer that take a file's lock by its path, each on
// one file, for the tests of what they meet at the lock's companion.
#pragma once

#include <cstdio>
#include <functional>

#include "oxlu/file.h"

namespace zt {

struct LockingCall {
  const char* name;
  std::function<bool()> call;  // true when it succeeded
};

// The calls on `file` (a string literal: the table keeps it), reads first.
template <const char* file>
const LockingCall kLockingCalls[] = {
    {"read", [] {
       char buf[64];
       size_t len = 0;
       return oxlu_read_file(file, buf, sizeof buf, &len) == OXLU_OK;
     }},
    {"read stream", [] {
       FILE* f = fopen_safe(file, "r");
       if (f == nullptr) return false;
       char buf[512];
       while (std::fread(buf, 1, sizeof buf, f) > 0) {
       }
       return fclose_safe(f) == 0;
     }},
    {"write", [] { return oxlu_write_file_atomic(file, "new\n", 4, OXLU_PERM_SECRET) == OXLU_OK; }},
    {"write stream", [] {
       FILE* f = fopen_safe(file, "w");
       if (f == nullptr) return false;
       std::fputs("new\n", f);
       return fclose_safe(f) == 0;
     }},
    {"writer's lock", [] {
       oxlu::WriteLock lock;
       return lock.acquire(file) == OXLU_OK;
     }},
    {"writer's lock, tried", [] {
       oxlu::WriteLock lock;
       return lock.try_acquire(file) == OXLU_OK;
     }},
    {"removal", [] { return remove_safe(file) == 0; }},
};

}  // namespace zt
