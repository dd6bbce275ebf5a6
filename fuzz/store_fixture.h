// Shared by the object store's fuzz targets: one token's store, made afresh
// for each input in the target's private working directory.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_util.h"
#include "swhsm/sto.h"

namespace fz {

inline constexpr char kTokenDir[] = "./Store/HSM0000000000042/Tkn01";

inline PERSISTENCY_INPUT token() {
  PERSISTENCY_INPUT in{};
  std::memcpy(in.HsmSn, "HSM0000000000042", 16);
  std::memcpy(in.TknId, "Tkn01", 5);
  return in;
}

// The token's store as its creation leaves it, nothing else under the root.
inline PERSISTENCY_INPUT fresh_token_store() {
  enter_work_dir();
  static const bool rooted = [] {
    STO_TKN_OBJECT_CONFIG_PATH p{};
    return Sto_Initialize(&p) == STO_OK;
  }();
  if (!rooted) fail("no store root");
  std::error_code ec;
  std::filesystem::remove_all("./Store", ec);
  PERSISTENCY_INPUT in = token();
  if (Sto_CreateTokenStorage(&in) != STO_OK) fail("no token storage");
  return in;
}

// The same with two objects stored, "a" then "bb", under the ID "x".
struct TwoObjects {
  PERSISTENCY_INPUT in;
  STO_SEOBJ entry;
  uint32_t first = 0, second = 0;
};
inline TwoObjects fresh_store_with_two_objects() {
  TwoObjects t{fresh_token_store(), {}};
  std::memcpy(t.entry.ObjId, "x", 1);
  uint8_t a[] = {'a'}, b[] = {'b', 'b'};
  if (Sto_CreateObject(&t.in, &t.first, a, sizeof a, &t.entry) != STO_OK ||
      Sto_CreateObject(&t.in, &t.second, b, sizeof b, &t.entry) != STO_OK) {
    fail("no objects");
  }
  return t;
}

// A file's bytes ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

}  // namespace fz
