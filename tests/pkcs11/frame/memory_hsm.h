// The module over a software HSM made afresh in a working directory in
// memory, for the tests that place faults in its files or take its
// descriptors (none of which the test bed has): a synced write costs
// nothing there.
#pragma once

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "support/p11_module.h"
#include "support/swapped_folder.h"

namespace zt {

class MemoryHsmTest : public ::testing::Test {
 protected:
  // A fixture that adds to it calls this first and goes on only where
  // neither IsSkipped() nor HasFatalFailure().
  void SetUp() override {
    if (std::getenv("ZEB_TESTBED") != nullptr) GTEST_SKIP() << "the faults are placed in the software HSM's files";
    p11_ = P11Module::get().list();
    p11_set_log_level(5);
    dir_ = std::make_unique<MemoryWorkDir>();
    make_software_hsm(".");
  }
  void TearDown() override { dir_.reset(); }

  CK_FUNCTION_LIST_3_0* p11_ = nullptr;
  std::unique_ptr<MemoryWorkDir> dir_;
};

}  // namespace zt
