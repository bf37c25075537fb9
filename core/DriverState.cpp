#include "core/DriverState.h"

#include "core/Bytes.h"

// Zero-initialised: lives in the image's data section and needs no
// constructor, so nothing runs before ModuleEntry.
NVME_SMM_DRIVER_STATE gNvmeSmm;

void ResetDriverState() { ZeroBytes(&gNvmeSmm, sizeof(gNvmeSmm)); }

NVME_SMM_CONTROLLER_STATE *ControllerStateOf(const NVME_CONTROLLER_RECORD *Controller) {
  if (Controller == nullptr) {
    return nullptr;
  }
  for (UINT32 Slot = 0; Slot < NVME_MAX_CONTROLLERS; ++Slot) {
    if (gNvmeSmm.ControllerTable[Slot] == Controller) {
      return &gNvmeSmm.ControllerState[Slot];
    }
  }
  return nullptr;
}
