// The patchable platform values with the image's defaults (core/PlatformValues.h).
#include "core/PlatformValues.h"

#include "Legacy/Int13Request.h"
#include "engine/PmTimer.h"

extern "C" {
NVMESMM_PATCHABLE UINT16 PcdNvmeSmmPmTimerPort = VOR_PM_TIMER_PORT;
NVMESMM_PATCHABLE UINT8 PcdNvmeSmmInt13SwSmi = LEGACY_NVME_SW_SMI;
}
