// Admin queue bring-up and controller stop: the two routines every SMM
// controller record carries in its slots for other SMM drivers.
#pragma once
#include "Nvme/Records.h"

EFI_STATUS EFIAPI AdminQueueSetup(NVME_CONTROLLER_RECORD *Controller);
EFI_STATUS EFIAPI ControllerStop(NVME_CONTROLLER_RECORD *Controller);
