// HSM discovery: the attached HID secure elements, then the test bed, each
// listed with its type, 16-byte serial number and 32-byte label.
#pragma once

#include <cstdint>

#include "trix/console.h"
#include "trix/trix.h"

// Result of the test-bed probe when the list is full.
inline constexpr uint32_t SE_ERR_HSM_LIST_FULL = 0x503;
// Times a device's close is tried before the walk moves on without it.
inline constexpr int SE_DISCOVERY_CLOSE_TRIES = 3;

// The access-library routines discovery goes through; tests put their own
// devices behind them.
struct SeDiscoveryOps {
  io_info_list* (*list_new)(void);
  int (*list_init)(io_info_list*);
  int (*list_is_end)(io_info_list*);
  void (*list_next)(io_info_list*);
  void (*list_free)(io_info_list*);
  int (*hid_open)(se_device_t*, const char*);
  int (*hid_close)(se_device_t*);
  int (*console_open)(se_device_t*, const char*, int, const trix::ConsoleLimits&, trix::ConsoleOutcome*);
  int (*console_close)(se_device_t*);
};

// Replaces the routines (null: the access library's again).
void se_discovery_set_ops(const SeDiscoveryOps* ops);

// Says on standard error (a notice: once until the next start-up) why the
// test bed on the console's port is not used: it does not answer, another
// user runs it, or its owner cannot be read. Nothing when none listens.
void se_name_testbed_refusal(trix::ConsoleRefusal why, uint32_t owner);

extern "C" {
// The test bed is the device in use by this process (discovery asks it
// through the open record rather than over a second connection).
int se_current_device_is_testbed(void);
// In a child process: the device the parent opened is not this process's.
void se_device_open_forget_parent(void);
}
