// --fault KIND[=VALUE]@[QUEUE:]N[+]: a fault of the controller model, on the
// N-th command of a queue counted from the end of the hand-off.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Uefi/BaseTypes.h"
#include "engine/CommandEngine.h"
#include "sim/NvmeController.h"

namespace tool {

struct FaultSpec {
  std::string text;     // as given
  std::string kind;     // its name: dropped, delayed, ...
  uint16_t queue = 1;   // 0: admin, 1: I/O queue pair 1
  uint32_t command = 1; // 1-based, counted on that queue from the end of the hand-off
  bool persistent = false;
  sim::NvmeFault fault; // what the model is given
};

// Parses one --fault value; on failure `error` says what was wrong and what is allowed.
bool ParseFault(const std::string &text, FaultSpec &spec, std::string &error);

// What a fault does, in words, for the report.
std::string DescribeFault(const FaultSpec &spec);

// A time: 250ms, 1500us, or a number of PM-timer ticks.
bool ParseTicks(const std::string &text, uint64_t &ticks);

// The help text of --fault.
const char *FaultHelp();

// The time-out the driver gives each INT13 command (kSmmCommandTimeoutMs),
// and the one this tool's Identify asks for: a completion later than this is
// given up on. As text, for the expectations: "1 s".
std::string CommandTimeoutText();

// What a fault makes of the command it takes and of the controller after it:
// the outcome expected of the driver (an explicit :expect= still decides a
// request's result).
struct FaultOutcome {
  bool commandFails = false;      // the command is answered with an error
  EFI_STATUS status = EFI_SUCCESS;  // what ExecuteNvmeCommand answers for it
  bool failsController = false;   // the driver marks the controller failed: later commands are refused untouched
  bool fatalAfter = false;        // the controller is fatal after the command: the next one fails, then as above
  std::string effect;             // in words
};
// `latencyTicks` is the model's latency for every command (--latency).
FaultOutcome OutcomeOf(const FaultSpec &spec, uint64_t latencyTicks);

// Whether `spec` takes the command that is `index`-th (1-based) on its queue.
inline bool FaultTakes(const FaultSpec &spec, uint16_t queue, uint64_t index) {
  return spec.queue == queue && (spec.persistent ? index >= spec.command : index == spec.command);
}

}  // namespace tool
