// A simulated device in a fresh temporary directory, reached in process.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "client.h"
#include "support/workdir.h"

namespace sst {

// The device's serial number, which the simulator is given when it creates the device; it is
// exactly 16 characters, so callers can copy 16 bytes from it without a terminator.
inline constexpr const char* kSn = "SIM0000000000007";
inline constexpr const char* kAdminPin = "admin-1234";
inline constexpr const char* kSoPin = "so-pin-5678";
inline constexpr const char* kUserPin = "user-pin-9012";

class Sim : public ::testing::Test {
 protected:
  // Each test gets a device newly created under its own temporary directory; the assertion on
  // setup.created fails if the directory already held one.
  void SetUp() override {
    dir_ = std::make_unique<zt::WorkDir>();
    se::sim::Setup setup;
    ASSERT_EQ(se::sim::Simulator::open_or_create(dir_->path() + "/dev", kSn, kAdminPin, &sim_, &setup), 0u);
    ASSERT_TRUE(setup.created);
    link_ = std::make_unique<InProcess>(*sim_);
  }
  // The link was built on *sim_, and the simulator's files live in dir_, so they are released in
  // that order: link, simulator, directory.
  void TearDown() override {
    link_.reset();
    sim_.reset();
    dir_.reset();
  }
  // Closes and opens the device again from its directory.
  void reopen() {
    // The link goes before the simulator it was made from.
    link_.reset();
    sim_.reset();
    se::sim::Setup setup;
    // The serial and PIN are empty, so the device must already exist in the directory;
    // setup.created must come back false.
    ASSERT_EQ(se::sim::Simulator::open_or_create(dir_->path() + "/dev", "", "", &sim_, &setup), 0u);
    EXPECT_FALSE(setup.created);
    link_ = std::make_unique<InProcess>(*sim_);
  }
  Link& l() { return *link_; }
  // Each call makes a new Host over the same link.
  Host host() { return Host{*link_}; }

  std::unique_ptr<zt::WorkDir> dir_;
  std::unique_ptr<se::sim::Simulator> sim_;
  std::unique_ptr<Link> link_;
};

}  // namespace sst
