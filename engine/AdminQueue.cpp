// PLACEHOLDER until admin queue bring-up lands.
#include "engine/AdminQueue.h"

EFI_STATUS EFIAPI AdminQueueSetup(NVME_CONTROLLER_RECORD *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ControllerStop(NVME_CONTROLLER_RECORD *) { return EFI_UNSUPPORTED; }
