// Where the CMOS checkpoint trace lives in the extended CMOS bank (behind
// index/data ports 0x72/0x73): the driver's trace writes it, and a board tool
// (cmos-decode, the simulated boot's report) reads it back after a hang or a
// reset, so both take the layout from here. Every constant ending in Index is
// a CMOS address; the others are counts.
#pragma once
#include "Uefi/BaseTypes.h"

// Holds 0 while the area was never set up (the first checkpoint of a boot
// sets it to 1 and clears the history).
constexpr UINT8 kCheckpointMarkerIndex = 0x98;
// Holds the earlier checkpoints kept, 0 to kCheckpointHistorySlots.
constexpr UINT8 kCheckpointHistoryCountIndex = 0x99;
// Slot 0 is the current checkpoint, slots 1 to 3 the earlier ones.
constexpr UINT8 kCheckpointHistorySlots = 3;
constexpr UINT8 kCheckpointSlots = kCheckpointHistorySlots + 1;
constexpr UINT8 kCheckpointSlotBytes = 9;

// Slot s occupies eight consecutive bytes from 0xA0 + 8s and one stray byte
// at 0xCF + 0x10 s, at the top of the slot's sixteen-byte line; byte 5 of the
// slot (in the order every move walks it) is that stray byte.
constexpr UINT8 CheckpointSlotIndex(UINT8 Slot, UINT8 Byte) {
  if (Byte < 5) {
    return (UINT8)(0xA0 + Slot * 8 + Byte);
  }
  if (Byte == 5) {
    return (UINT8)(0xCF + Slot * 0x10);
  }
  return (UINT8)(0xA0 + Slot * 8 + Byte - 1);
}
static_assert(CheckpointSlotIndex(0, 6) == 0xA5 && CheckpointSlotIndex(0, 8) == 0xA7, "slot 0 time bytes");
static_assert(CheckpointSlotIndex(3, 5) == 0xFF && CheckpointSlotIndex(3, 8) == 0xBF, "slot 3 layout");
