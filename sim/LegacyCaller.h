// Plays the legacy (CSM) disk code: builds a LEGACY_NVME_REQUEST in memory
// below 4 GiB, publishes its address at EBDA + 0x104 (with the EBDA segment in
// the BIOS data area word at 0x40E) and raises software SMI 0x42.
#pragma once
#include <cstdint>

#include "Legacy/Int13Request.h"
#include "sim/SmmPlatform.h"

namespace sim {

class LegacyCaller {
 public:
  // Sets the EBDA segment when the platform has none yet.
  explicit LegacyCaller(SmmPlatform &platform, uint16_t ebdaSegment = 0x9FC0);

  // The request block (98 bytes, below 4 GiB, in guarded DXE memory).
  LEGACY_NVME_REQUEST *Block() { return block_; }
  // A data buffer below 4 GiB; pageOffset places its start inside a page.
  uint8_t *AllocateBuffer(uint64_t bytes, uint64_t pageOffset = 0);

  struct Outcome {
    EFI_STATUS smiStatus;  // what the SMI dispatch answered
    uint8_t statusCode;    // the block's StatusCode afterwards
  };
  // Copies `request` into the block, publishes the block and raises SMI 0x42.
  Outcome Call(const LEGACY_NVME_REQUEST &request);
  // Publishes an arbitrary address (e.g. one inside SMRAM) and raises the SMI.
  EFI_STATUS RaiseWithAddress(uint32_t requestAddress);

  // Read (sub-function 3) or write (4) of `count` blocks into/from `buffer`.
  // `initialStatus` is what the caller leaves in StatusCode beforehand.
  Outcome Read(uint8_t device, uint64_t lba, uint16_t count, const void *buffer, uint8_t initialStatus = 0xEE);
  Outcome Write(uint8_t device, uint64_t lba, uint16_t count, const void *buffer, uint8_t initialStatus = 0xEE);

 private:
  void Publish(uint32_t address);
  SmmPlatform &platform_;
  LEGACY_NVME_REQUEST *block_;
};

}  // namespace sim
