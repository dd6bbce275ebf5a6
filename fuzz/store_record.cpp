// The record of a change under way as the store finds it: in
// update.pending (as earlier versions wrote it) or in the record slot of the
// token's lock, beside a list of two objects. Parsed, unsealed and settled
// by the token's next opening. The first byte picks where it lies, whether
// the harness seals it (so that what lies behind the seal is reached), and
// whether it names this token and the list as it stands (so that settling
// acts on it). The store may then remove or write only object files:
// never an operator's file beside them; and a record that stays refuses
// every change.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quarzel/hash.h"
#include "store_fixture.h"

namespace {

constexpr uint8_t kSlotMagic[8] = {0xFF, 0xFF, 0xFF, 0xFF, 'P', 'E', 'N', '2'};
constexpr size_t kSlotHeadLen = 120;

std::vector<uint8_t> sha256(const uint8_t* p, size_t n) {
  static const uint8_t kNothing[1] = {};
  std::vector<uint8_t> d(32);
  uint32_t len = 32;
  if (hash_onestep(HASH_TYPE_SHA2_256, static_cast<uint32_t>(n), n == 0 ? kNothing : p, &len, d.data()) != 0) {
    fz::fail("no SHA-256");
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  auto [in, e, first, index] = fz::fresh_store_with_two_objects();
  (void)first;
  const std::string dir = fz::kTokenDir;
  fz::write_file((dir + "/notes.txt").c_str(), reinterpret_cast<const uint8_t*>("mine"), 4);

  fz::Input input(data, size);
  const uint8_t how = input.byte();
  std::vector<uint8_t> record(input.data(), input.data() + input.size());
  const bool in_slot = how & 1;
  if ((how & 4) && record.size() >= kSlotHeadLen) {
    // A record of the slot's form naming this token and the list as it is.
    std::memcpy(record.data(), kSlotMagic, sizeof kSlotMagic);
    std::memcpy(record.data() + 24, in.HsmSn, 16);
    std::memcpy(record.data() + 40, in.TknId, 16);
    const std::string list = fz::read_file(dir + "/objlist.cfg");
    const auto d = sha256(reinterpret_cast<const uint8_t*>(list.data()), list.size());
    std::memcpy(record.data() + ((how & 8) ? 56 : 88), d.data(), d.size());
  }
  if (how & 2) {
    // Sealed: the length sealed, then the SHA-256 of all before it.
    if (record.size() >= kSlotHeadLen && std::memcmp(record.data(), kSlotMagic, sizeof kSlotMagic) == 0) {
      const uint64_t whole = record.size() + 48;
      std::memcpy(record.data() + 16, &whole, sizeof whole);
    }
    const uint64_t n = record.size();
    record.insert(record.end(), {'Z', 'E', 'B', 'S', 'E', 'A', 'L', '1'});
    record.insert(record.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 8);
    const auto d = sha256(record.data(), record.size());
    record.insert(record.end(), d.begin(), d.end());
  }
  if (in_slot) {
    std::string lock = fz::read_file(dir + "/objlist.lock");
    lock.resize(8);
    lock.append(reinterpret_cast<const char*>(record.data()), record.size());
    fz::write_file((dir + "/objlist.lock").c_str(), reinterpret_cast<const uint8_t*>(lock.data()), lock.size());
  } else {
    fz::write_file((dir + "/update.pending").c_str(), record.data(), record.size());
  }

  // A fresh process's first opening: the list loaded, as a login loads it.
  STO_TKN_OBJECT_CONFIG_PATH p{};
  (void)Sto_Initialize(&p);
  auto list = std::make_unique<STO_SEOBJ_LIST>();
  (void)Sto_LoadObjectList(&in, list.get());
  const bool stays = in_slot ? fz::read_file(dir + "/objlist.lock").substr(8, 8).find_first_not_of('\0') != std::string::npos
                             : std::filesystem::exists(dir + "/update.pending");
  uint8_t c[] = {'c'};
  const uint32_t created = Sto_CreateObject(&in, &index, c, sizeof c, &e);
  if (stays && created == STO_OK) fz::fail("a change went ahead beside a record left for the operator");
  if (fz::read_file(dir + "/notes.txt") != "mine") fz::fail("an operator's file was touched");
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    const std::string name = f.path().filename().string();
    if (name.find(".tmp.") != std::string::npos && !stays) fz::fail("a temporary file stayed");
  }
  return 0;
}
