// Admin queue bring-up and controller stop: the two routines every SMM
// controller record carries in its slots for other SMM drivers.
#pragma once
#include "Nvme/Records.h"
#include "Nvme/Registers.h"
#include "Pi/Protocols.h"

// The waits for a controller state (shutdown done, disabled, ready) take
// steps of about a millisecond, as many as CAP.TO allows: one unit of CAP.TO
// (kNvmeCapTimeoutUnitMs) is kNvmeStateStepsPerTimeoutUnit steps.
// One step of the shutdown and disable waits, about 0.93 ms of PM-timer ticks.
constexpr UINT32 kNvmeStateStepTicks = 3334;
// One step of the ready wait.
constexpr UINT64 kNvmeReadyStepMicroseconds = 1000;
constexpr UINT64 kNvmeStateStepsPerTimeoutUnit = kNvmeCapTimeoutUnitMs;

EFI_STATUS EFIAPI AdminQueueSetup(NVME_CONTROLLER_RECORD *Controller);
EFI_STATUS EFIAPI ControllerStop(NVME_CONTROLLER_RECORD *Controller);

// The IoMmu protocol in SMM, or null when the platform has none. With one,
// the device addresses the controller is given are the IoMmu's to translate;
// without one, a device address is the host address itself.
EDKII_IOMMU_PROTOCOL *LocateIoMmu();
