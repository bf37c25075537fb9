#include "core/DriverState.h"

#include "core/Bytes.h"

// Zero-initialised: lives in the image's data section and needs no
// constructor, so nothing runs before ModuleEntry.
NVME_SMM_DRIVER_STATE gNvmeSmm;

void ResetDriverState() { ZeroBytes(&gNvmeSmm, sizeof(gNvmeSmm)); }
