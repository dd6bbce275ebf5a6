// A token's lock file (objlist.lock) as the store finds it: its change stamp
// and its record slot, any bytes, of any length, beside a list of two
// objects, read by a process whose list cache holds that list. Whatever the
// bytes, every object the list names reads its own bytes, and a change that
// succeeds is in the list and leaves no record behind.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "store_fixture.h"

namespace {

bool listed(const STO_SEOBJ_LIST& l, uint32_t index) {
  for (const STO_SEOBJ& e : l.seobj_array) {
    if (e.ObjIndex == index && index != 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  auto [in, e, first, second] = fz::fresh_store_with_two_objects();
  const uint8_t b[] = {'b', 'b'};
  const std::string dir = fz::kTokenDir;
  fz::write_file((dir + "/objlist.lock").c_str(), data, size);

  auto list = std::make_unique<STO_SEOBJ_LIST>();
  if (Sto_LoadObjectList(&in, list.get()) == STO_OK) {
    if (!listed(*list, first) || !listed(*list, second)) fz::fail("an object left the list");
  }
  uint8_t got[8] = {};
  uint32_t len = sizeof got;
  if (Sto_GetObject(&in, second, got, &len) == STO_OK && (len != sizeof b || std::memcmp(got, b, len) != 0)) {
    fz::fail("an object read other bytes");
  }
  uint8_t c[] = {'c', 'c', 'c'};
  uint32_t third = 0;
  if (Sto_CreateObject(&in, &third, c, sizeof c, &e) == STO_OK) {
    if (fz::read_file(dir + "/" + std::to_string(third) + ".obj") != "ccc") fz::fail("a new object's file holds other bytes");
    const std::string lock = fz::read_file(dir + "/objlist.lock");
    if (lock.size() > 8 && lock.substr(8, 8).find_first_not_of('\0') != std::string::npos) {
      fz::fail("a change left its record");
    }
    if (Sto_LoadObjectList(&in, list.get()) != STO_OK || !listed(*list, third)) fz::fail("a new object is not listed");
  }
  if (Sto_DeleteObject(&in, first) == STO_OK && std::filesystem::exists(dir + "/" + std::to_string(first) + ".obj")) {
    fz::fail("a deleted object's file stayed");
  }
  return 0;
}
