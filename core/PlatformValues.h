// Platform values a platform build patches into the binary image: the
// patchable PCDs of the binary module. The image carries the target
// platform's defaults; the package's .inf gives each value's offset in the
// image file (and the .dec its type), so one image serves every platform and
// the build patches the value in place, as it does for any binary module.
//
// Each is a variable of its own, named as its PCD. Every read goes through
// volatile, so the compiler never folds the default into the code; in the
// firmware image they are read-only data. The host build leaves them
// writable, so tests can set them as a platform build would.
#pragma once
#include "Uefi/BaseTypes.h"

#if defined(VOR_HOST_BUILD)
#define NVMESMM_PATCHABLE volatile
#else
#define NVMESMM_PATCHABLE const volatile
#endif

extern "C" {
// I/O port of the ACPI PM timer (PM1_TMR): every wait of the driver counts its
// ticks. The chipset's power-management base decides it.
extern NVMESMM_PATCHABLE UINT16 PcdNvmeSmmPmTimerPort;
// Software SMI number of the legacy disk service: the value the platform's
// INT13 code writes to the SMI command port.
extern NVMESMM_PATCHABLE UINT8 PcdNvmeSmmInt13SwSmi;
}
