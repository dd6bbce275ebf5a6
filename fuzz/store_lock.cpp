// A token's lock file (objlist.lock) as the store finds it: its change stamp
// and its record slot, any bytes, of any length, beside a list of two
// objects, read by a process whose list cache holds that list. Whatever the
// bytes, every object the list names reads its own bytes, and a change that
// succeeds is in the list and leaves no record behind.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "swhsm/sto.h"

namespace {

constexpr char kTokenDir[] = "./Store/HSM0000000000042/Tkn01";

PERSISTENCY_INPUT token() {
  PERSISTENCY_INPUT in{};
  std::memcpy(in.HsmSn, "HSM0000000000042", 16);
  std::memcpy(in.TknId, "Tkn01", 5);
  return in;
}

std::string read(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

bool listed(const STO_SEOBJ_LIST& l, uint32_t index) {
  for (const STO_SEOBJ& e : l.seobj_array) {
    if (e.ObjIndex == index && index != 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  fz::enter_work_dir();
  static const bool rooted = [] {
    STO_TKN_OBJECT_CONFIG_PATH p{};
    return Sto_Initialize(&p) == STO_OK;
  }();
  if (!rooted) fz::fail("no store root");
  std::error_code ec;
  std::filesystem::remove_all("./Store", ec);
  PERSISTENCY_INPUT in = token();
  if (Sto_CreateTokenStorage(&in) != STO_OK) fz::fail("no token storage");
  uint8_t a[] = {'a'}, b[] = {'b', 'b'};
  STO_SEOBJ e{};
  std::memcpy(e.ObjId, "x", 1);
  uint32_t first = 0, second = 0;
  if (Sto_CreateObject(&in, &first, a, sizeof a, &e) != STO_OK ||
      Sto_CreateObject(&in, &second, b, sizeof b, &e) != STO_OK) {
    fz::fail("no objects");
  }
  const std::string dir = kTokenDir;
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
    if (read(dir + "/" + std::to_string(third) + ".obj") != "ccc") fz::fail("a new object's file holds other bytes");
    const std::string lock = read(dir + "/objlist.lock");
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
