// The CMOS checkpoint trace as it stands in the extended CMOS bank: the
// marker, the history count, the current checkpoint (slot 0) and up to three
// earlier ones, decoded into plain words. Shared by cmos-decode and the
// simulated boot's report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Diag/CheckpointArea.h"

namespace cmos {

constexpr size_t kBankSize = 256;
constexpr int kSlots = kCheckpointSlots;

struct Checkpoint {
  uint8_t guidPrefix[4];  // first four bytes of the module's GUID, as its text is written
  uint8_t checksum;       // sum of all sixteen GUID bytes, modulo 256
  uint8_t spare;          // travels with its slot, not written by the trace
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  bool blank;  // all nine bytes 0
};

struct History {
  uint8_t marker;       // 0: trace area never set up
  uint8_t count;        // as stored
  uint8_t earlierUsed;  // count, with anything above 3 taken as 3
  Checkpoint slots[kSlots];
};

// The CMOS indices of a slot (kCheckpointSlotBytes), in the order every move walks them.
const uint8_t *SlotIndices(int slot);
History Decode(const uint8_t *bank);  // bank: kBankSize bytes
// One line per fact: the trace state, then one line per slot.
std::vector<std::string> Describe(const History &history);

}  // namespace cmos
