// Controller register access: exactly one 32-bit MMIO load or store at
// NvmeBarOffset + offset. Inline, so a register access in the image is a
// single instruction and never a call; the register types of
// Nvme/Registers.h are plain values around that one access.
#pragma once
#include "Nvme/Records.h"
#include "Nvme/Registers.h"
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

static inline NVME_CSTS ReadCsts(const NVME_CONTROLLER_RECORD *Controller) {
  return {ReadController32(Controller, NVME_REG_CSTS)};
}

static inline NVME_CC ReadCc(const NVME_CONTROLLER_RECORD *Controller) {
  return {ReadController32(Controller, NVME_REG_CC)};
}

static inline VOID WriteCc(const NVME_CONTROLLER_RECORD *Controller, NVME_CC Cc) {
  WriteController32(Controller, NVME_REG_CC, Cc.Value);
}

// A 64-bit register is read as two halves, the high half first.
static inline NVME_CAP ReadCap(const NVME_CONTROLLER_RECORD *Controller) {
  const UINT32 High = ReadController32(Controller, NVME_REG_CAP_HI);
  const UINT32 Low = ReadController32(Controller, NVME_REG_CAP_LO);
  return {((UINT64)High << 32) + Low};
}

// A 64-bit register is read as two halves, the high half first.
static inline UINT64 ReadController64(const NVME_CONTROLLER_RECORD *Controller, UINT32 LowOffset) {
  const UINT32 High = ReadController32(Controller, LowOffset + 4);
  const UINT32 Low = ReadController32(Controller, LowOffset);
  return ((UINT64)High << 32) + Low;
}

// A 64-bit register is written as two halves, the low half first.
static inline VOID WriteController64(const NVME_CONTROLLER_RECORD *Controller, UINT32 LowOffset, UINT64 Value) {
  WriteController32(Controller, LowOffset, (UINT32)Value);
  WriteController32(Controller, LowOffset + 4, (UINT32)(Value >> 32));
}
