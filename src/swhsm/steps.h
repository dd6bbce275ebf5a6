// The points between the writes of the software HSM's composite changes
// (token creation and deletion, object writes), named by the step just done:
// "token file written", "token list saved", "object written", "object list
// saved" and the rest. The hook is null in the product; the test seams
// (swhsm/testing.h) set it to end a process there as a crash would, or to
// count the reads a cache saves.
#pragma once

namespace swhsm {

using StepHook = void (*)(const char* step);
extern StepHook g_step_hook;

inline void step(const char* name) {
  if (g_step_hook != nullptr) g_step_hook(name);
}

}  // namespace swhsm
