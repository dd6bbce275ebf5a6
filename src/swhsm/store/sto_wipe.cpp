// Object store: every object of a token deleted as one recorded change whose
// commit its caller places among commits of its own (a token initialised
// anew, sto::Wipe in swhsm/sto.h).
#include <cstring>
#include <memory>
#include <vector>

#include "oxlu/file.h"
#include "quarzel/secure.h"
#include "steps.h"
#include "sto_record.h"
#include "sto_rules.h"

namespace sto {

struct Wipe::State {
  PERSISTENCY_INPUT in{};
  Opened o;
  FolderSync folder;
  std::unique_ptr<STO_SEOBJ_LIST> emptied_list;  // no entry, the sequence kept
  uint8_t emptied_digest[32] = {};
  Staged emptied;
  Staged found;  // the list as found, to put back
  std::vector<RecordItem> items;
  bool recorded = false;  // the record is this wipe's to drop
  bool committed = false;
};

Wipe::Wipe() = default;

Wipe::~Wipe() {
  // Prepared and never committed: nothing changed but the record, which
  // goes (the staged lists go with their holders).
  if (s_ && s_->recorded && !s_->committed) drop_record(s_->o.lock);
}

uint32_t Wipe::prepare(const PERSISTENCY_INPUT& in) {
  return guarded([&]() -> uint32_t {
    auto s = std::make_unique<State>();
    s->in = in;
    uint32_t rv = open_list(in, &s->o, Intent::Change);
    if (rv != STO_OK) return rv;
    // Everything that can fail for want of a descriptor or of room, before
    // the list changes: the folder to sync, the record, both lists written
    // beside the list.
    if (!s->folder.open(s->o.paths)) return STO_ERR_FAILED;
    const STO_SEOBJ_LIST& list = *s->o.list;
    s->emptied_list = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
    if (!s->emptied_list) return STO_ERR_HOST_MEMORY;
    s->emptied_list->ObjSeq = list.ObjSeq;  // no index is handed out twice
    for (const STO_SEOBJ& e : list.seobj_array) {
      if (!entry_free(e)) s->items.push_back(RecordItem{e.ObjIndex, e, nullptr, 0});
    }
    if (s->items.empty()) {
      s_ = std::move(s);
      return STO_OK;  // nothing to delete: nothing changes
    }
    ChangeRecord r{Change::Delete, s->items.data(), static_cast<uint32_t>(s->items.size()), {}, {}};
    std::memcpy(r.list_before, s->o.list_digest, sizeof r.list_before);
    if (!list_digest(*s->emptied_list, r.list_after)) return STO_ERR_FAILED;
    std::memcpy(s->emptied_digest, r.list_after, sizeof s->emptied_digest);
    if ((rv = write_record(in, s->o.paths, s->o.lock, r, false)) != STO_OK) return rv;
    s->recorded = true;
    swhsm::step("delete recorded");
    if (!stage_list(s->o.paths, *s->emptied_list, &s->emptied, s->o.list_as_found()) || !stage_list(s->o.paths, list, &s->found)) {
      drop_record(s->o.lock);
      return STO_ERR_FAILED;
    }
    s_ = std::move(s);
    return STO_OK;
  });
}

uint32_t Wipe::commit() {
  if (!s_ || s_->items.empty()) return STO_OK;  // never prepared, or nothing to delete
  cache_drop(s_->in);
  if (!s_->emptied.commit()) {
    drop_record(s_->o.lock);  // the list as it was: nothing done
    s_->recorded = false;
    return STO_ERR_FAILED;
  }
  s_->committed = true;
  swhsm::step("object list saved");
  return STO_OK;
}

uint32_t Wipe::take_back() {
  if (!s_ || !s_->committed) return STO_OK;
  // A rename, like the commit: no descriptor wanted. Put back, the record
  // goes once that is synced (else the token's next opening settles it
  // back); not put back, the deletion stands, finished by the next opening.
  if (!s_->found.commit()) return STO_ERR_FAILED;
  s_->committed = false;
  s_->recorded = false;
  if (s_->folder.sync()) drop_record(s_->o.lock);
  return STO_OK;
}

bool Wipe::finish() {
  if (!s_ || !s_->committed) return true;
  // The list in place for good before a file goes; a file that cannot be
  // removed yet, or a folder that cannot be synced, leaves the record for
  // the token's next opening to finish (each named).
  s_->recorded = false;
  if (!s_->folder.sync()) return false;
  cache_saved(s_->in, *s_->emptied_list, s_->o.lock.stamp(), s_->emptied_digest);
  for (const RecordItem& item : s_->items) {
    char path[STO_PATH_LEN];
    if (object_path(s_->o.paths, item.index, path) != STO_OK || remove_store_file(s_->o.paths, path) != STO_OK) {
      return false;
    }
  }
  swhsm::step("object removed");
  return s_->folder.sync() && drop_record(s_->o.paths, s_->o.lock);
}

bool Wipe::wipes() const { return s_ && !s_->items.empty(); }
const uint8_t* Wipe::found_digest() const { return s_ ? s_->o.list_digest : nullptr; }
const uint8_t* Wipe::wrote_digest() const { return s_ ? s_->emptied_digest : nullptr; }

uint32_t finish_wipe(const uint8_t (&hsm_sn)[16], const char* id, const uint8_t (&found)[32],
                     const uint8_t (&wrote)[32]) {
  // A settling at the device's start-up comes before the core reads the
  // store's root.
  if (root()[0] == '\0') {
    STO_TKN_OBJECT_CONFIG_PATH unused{};
    if (const uint32_t rv = Sto_Initialize(&unused); rv != STO_OK) return rv;
  }
  PERSISTENCY_INPUT in{};
  std::memcpy(in.HsmSn, hsm_sn, sizeof in.HsmSn);
  std::memcpy(in.TknId, id, strnlen(id, sizeof in.TknId));
  // Prepared anew on the list as it stands, the store's own record settled
  // on the way: the same emptied list, for the sequence is kept.
  Wipe again;
  uint32_t rv = again.prepare(in);
  if (rv != STO_OK) return rv;
  const uint8_t* now = again.found_digest();
  if (std::memcmp(now, wrote, 32) == 0) return STO_OK;
  if (std::memcmp(now, found, 32) != 0) {
    TokenPaths p{};
    const bool named = token_paths(in, &p) == STO_OK;
    oxlu_note_problem("%s%s is neither the object list the initialisation of %.16s found nor the one it wrote: its "
                      "objects are left as they are",
                      named ? p.dir : "the object list of ", named ? "/objlist.cfg" : id, id);
    return STO_ERR_LEFT;
  }
  if ((rv = again.commit()) != STO_OK) return rv;
  (void)again.finish();  // what is left the store's record finishes: the wipe stands
  return STO_OK;
}

}  // namespace sto
