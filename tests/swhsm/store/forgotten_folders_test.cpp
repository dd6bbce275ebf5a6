// A child forgets the token folders its parent held without touching them.
// A thread of the parent that puts a token's folder, held anew (the folder
// was replaced), in the place of the one kept for that token lets go of the
// old one, whose last holder the place was, before the place names the new
// one: a child copied in between has a place naming a folder whose memory
// its parent gave back. The child's forgetting must not write to it.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/sto_internal.h"
#include "store_fixture.h"
#include "support/fail_alloc.h"

namespace stt {
namespace {

namespace fs = std::filesystem;

// What the child, copied as the freed folder's memory is given back, found.
int g_child_status = -1;

void copy_the_process_here(const unsigned char* block) {
  g_child_status = in_child([&] {
    Sto_ForgetParentState();
    return zt::HoldFreedBlock::untouched(block) ? 0 : 1;
  });
}

TEST_F(StoreWithTwo, AChildCopiedAsAHeldFolderIsReplacedLeavesItsMemoryAlone) {
  ASSERT_EQ(object(1), "first");  // the folder is held, and kept
  sto::TokenPaths p;
  ASSERT_EQ(sto::token_paths(in_, &p), STO_OK);
  const void* held = nullptr;
  {
    const std::shared_ptr<const sto::HeldFolder> kept = sto::find_held(p.dir);
    ASSERT_NE(kept, nullptr) << "the token's folder is not kept";
    held = kept.get();
  }
  // The token's folder replaced by a copy: the next use holds the copy, and
  // puts it in the place of the folder kept.
  const std::string token = dir().substr(0, dir().size() - 1);
  fs::rename(token, token + ".old");
  fs::copy(token + ".old", token, fs::copy_options::recursive);

  g_child_status = -1;
  zt::HoldFreedBlock stand_in(held, copy_the_process_here);
  EXPECT_EQ(object(1), "first");
  ASSERT_TRUE(stand_in.freed()) << "the folder kept was not let go of";
  EXPECT_EQ(g_child_status, 0) << "the child wrote to the freed folder's memory";
}

}  // namespace
}  // namespace stt
