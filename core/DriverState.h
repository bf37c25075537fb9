// Every driver-wide cell in one place. The image holds it zeroed in its data
// section, exactly as a fresh load would; the host build resets it between
// test cases with ResetDriverState.
#pragma once
#include "Nvme/Command.h"
#include "Nvme/Records.h"
#include "Pi/Protocols.h"
#include "Uefi/Tables.h"

typedef struct {
  // Filled at start-up.
  EFI_BOOT_SERVICES *BootServices;
  EFI_SMM_SYSTEM_TABLE2 *Smst;
  EFI_SMRAM_DESCRIPTOR *SmramRanges;  // in SMRAM pool
  UINT64 SmramRangeCount;
  SMM_BUFFER_VALIDATION_PROTOCOL *BufferValidation;  // null when the platform has none
  EFI_HANDLE HandOffDispatchHandle;

  // Stored controllers, by ControllerNumber; a slot once filled stays filled.
  NVME_CONTROLLER_RECORD *ControllerTable[NVME_MAX_CONTROLLERS];
  // What the overlap rule for data buffers compares against (SharedBuffers):
  // one past the highest filled slot, and the lowest and highest byte of any
  // buffer a stored record names. Recomputed wherever the driver stores a
  // record or changes the buffers one names.
  UINT32 ControllerSlotsInUse;
  UINT64 SharedBuffersLowest;
  UINT64 SharedBuffersHighest;

  // One-way flags: they only ever go from 0 to 1.
  UINT8 SmmReadyFlag;    // ready-to-boot seen: INT13 reads and writes may run
  UINT8 Int13Active;     // first INT13 SMI seen: the hand-off stores nothing more
  UINT8 LegacyBootSeen;  // legacy boot signalled: INT13 requests are served

  // Interface exported at ready-to-boot; its address is what other drivers get.
  SMM_NVME_COMMAND_PROTOCOL CommandProtocol;

  // The records published at start-up under the controller protocol.
  NVME_CONTROLLER_RECORD *DefaultControllerRecord;
  NVME_NAMESPACE_RECORD *DefaultNamespaceRecord;
} NVME_SMM_DRIVER_STATE;

extern NVME_SMM_DRIVER_STATE gNvmeSmm;

// Back to the freshly loaded state (all zero). Host build and tests only:
// the firmware image never needs it, its cells start zero.
void ResetDriverState();
