// Change records of a token's store as tests put them in place: the
// "update.pending" files earlier versions of the store wrote (built here
// from their layout, sealed with OpenSSL's SHA-256), and the record slot of
// the token's lock ("objlist.lock" after its 8-byte stamp).
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/workdir.h"
#include "swhsm/sto.h"

namespace stt {

inline std::string sha256(const std::string& bytes) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

template <class T>
std::string raw(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// One object a record of the sealed form names: index, entry, and the
// SHA-256 of the bytes its change wrote (empty for a delete or an update).
struct SealedItem {
  uint32_t index;
  STO_SEOBJ entry;
  std::string written;
};

// A sealed record as earlier versions wrote it: kind (1 create, 2 update,
// 3 delete), items, an update's new object, then the seal ("ZEBSEAL1", the
// length sealed, SHA-256 of both).
inline std::string sealed_record(uint32_t kind, const std::vector<SealedItem>& items,
                                 const std::string& payload = "") {
  std::string r("\xFF\xFF\xFF\xFFPEND", 8);
  r += raw(kind);
  r += raw(static_cast<uint32_t>(items.size()));
  for (const SealedItem& i : items) {
    r += raw(i.index);
    r += raw(i.entry);
    r += i.written.empty() ? std::string(32, '\0') : sha256(i.written);
  }
  r += payload;
  r += std::string("ZEBSEAL1") + raw(static_cast<uint64_t>(r.size()));
  return r + sha256(r);
}

// The unsealed record of still earlier versions: an update's index, entry
// and new object.
inline std::string earlier_record(uint32_t index, const STO_SEOBJ& entry, const std::string& object) {
  return raw(index) + raw(entry) + object;
}

// A record of the lock's record slot as the store writes it: kind (1
// create, 2 update, 3 delete), the token, the SHA-256 of the list its change
// found and of the list it writes, one item per object (index, the length
// of the bytes it writes, entry), those bytes, then the seal.
struct SlotItem {
  uint32_t index;
  STO_SEOBJ entry;
  std::string bytes;
};
inline std::string slot_record(uint32_t kind, const PERSISTENCY_INPUT& in, const std::string& list_found,
                               const std::string& list_wrote, const std::vector<SlotItem>& items) {
  std::string body;
  for (const SlotItem& i : items) body += raw(i.index) + raw(static_cast<uint32_t>(i.bytes.size())) + raw(i.entry);
  for (const SlotItem& i : items) body += i.bytes;
  const uint64_t whole = 120 + body.size() + 48;
  std::string r("\xFF\xFF\xFF\xFFPEN2", 8);
  r += raw(kind) + raw(static_cast<uint32_t>(items.size())) + raw(whole);
  r += std::string(reinterpret_cast<const char*>(in.HsmSn), 16) + std::string(reinterpret_cast<const char*>(in.TknId), 16);
  r += list_found + list_wrote + body;
  r += std::string("ZEBSEAL1") + raw(static_cast<uint64_t>(r.size()));
  return r + sha256(r);
}

// The token lock's bytes after its stamp: the record slot ("" for a lock
// file that holds the stamp alone).
inline std::string record_slot(const std::string& lock_path) {
  const std::string bytes = zt::read_file(lock_path);
  return bytes.size() > 8 ? bytes.substr(8) : "";
}

// Whether the slot holds a record (its first bytes are not blank).
inline bool slot_used(const std::string& lock_path) {
  const std::string slot = record_slot(lock_path).substr(0, 8);
  return slot.find_first_not_of('\0') != std::string::npos;
}

}  // namespace stt
