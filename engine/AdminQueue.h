// Admin queue bring-up and controller stop: the two routines every SMM
// controller record carries in its slots for other SMM drivers.
#pragma once
#include "Nvme/Records.h"
#include "Pi/Protocols.h"

EFI_STATUS EFIAPI AdminQueueSetup(NVME_CONTROLLER_RECORD *Controller);
EFI_STATUS EFIAPI ControllerStop(NVME_CONTROLLER_RECORD *Controller);

// The IoMmu protocol in SMM, or null when the platform has none. With one,
// the device addresses the controller is given are the IoMmu's to translate;
// without one, a device address is the host address itself.
EDKII_IOMMU_PROTOCOL *LocateIoMmu();
