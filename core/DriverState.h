// Every driver-wide cell in one place. The image holds it zeroed in its data
// section, exactly as a fresh load would; the host build resets it between
// test cases with ResetDriverState.
#pragma once
#include "Nvme/Command.h"
#include "Nvme/Records.h"
#include "Pi/Protocols.h"
#include "Uefi/Tables.h"

// Asynchronous Event Requests the driver can keep outstanding on one
// controller's admin queue. A controller reports how many it takes (AERL);
// four is the most operating systems keep, and an event is rare enough that
// more buy nothing.
#define NVME_SMM_TRACKED_ASYNC_EVENTS 8

// An IoMmu allocation as it was handed out, which is how it goes back.
typedef struct {
  UINT8 *Base;
  UINT64 Pages;
} NVME_SMM_QUEUE_ALLOCATION;

// What SMM keeps of a stored controller beside its record, by ControllerTable
// slot. It lives in SMRAM: nothing outside can change what the engine
// believes is outstanding.
typedef struct {
  // Identifiers of the Asynchronous Event Requests left outstanding on the
  // admin queue, in the order submitted, each from the range no other
  // command of either driver takes. Until one completes, its identifier is
  // not given to another request, and its completion is recognised as its
  // own when it arrives. Forgotten when the shared positions show nothing
  // outstanding (the DXE driver took the completion, or a reset aborted it).
  UINT16 AsyncEventIds[NVME_SMM_TRACKED_ASYNC_EVENTS];
  UINT8 AsyncEventCount;
  // The controller protocol has been installed for this controller: it is
  // published once, however often the hand-off asks.
  UINT8 ControllerProtocolInstalled;
  // The IoMmu allocations that hold the admin queues a bring-up took (Base
  // null while the record's queues are the DXE side's). A queue on a memory
  // page larger than 4 KiB starts inside its allocation.
  NVME_SMM_QUEUE_ALLOCATION AdminSubmissionAllocation;
  NVME_SMM_QUEUE_ALLOCATION AdminCompletionAllocation;
} NVME_SMM_CONTROLLER_STATE;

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
  // Beside each stored controller, by the same slot.
  NVME_SMM_CONTROLLER_STATE ControllerState[NVME_MAX_CONTROLLERS];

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

// The state kept beside a stored controller record, or null for a record
// the hand-off never stored (the default record, or one a caller made).
NVME_SMM_CONTROLLER_STATE *ControllerStateOf(const NVME_CONTROLLER_RECORD *Controller);

// Back to the freshly loaded state (all zero). Host build and tests only:
// the firmware image never needs it, its cells start zero.
void ResetDriverState();
