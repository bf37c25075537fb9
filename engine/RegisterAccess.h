// Controller register access: exactly one 32-bit MMIO load or store at
// NvmeBarOffset + offset. Inline, so a register access in the image is a
// single instruction and never a call.
#pragma once
#include "Nvme/Records.h"
#include "core/HardwareSeam.h"

static inline UINT32 ReadController32(const NVME_CONTROLLER_RECORD *Controller, UINT32 Offset) {
  if (Controller == nullptr) {
    return 0;
  }
  return MmioRead32(Controller->NvmeBarOffset + Offset);
}

static inline VOID WriteController32(const NVME_CONTROLLER_RECORD *Controller, UINT32 Offset, UINT32 Value) {
  if (Controller == nullptr) {
    return;
  }
  MmioWrite32(Controller->NvmeBarOffset + Offset, Value);
}
