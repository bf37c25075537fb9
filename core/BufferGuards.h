// Guards against hostile addresses: every address that comes from outside
// SMRAM passes one of these before it is touched.
#pragma once
#include "Uefi/BaseTypes.h"

// Success only when the whole range is ordinary memory outside SMRAM.
EFI_STATUS VorValidateMemoryBuffer(UINT64 Address, UINT64 Length);
// Success only when the whole range lies where MMIO is allowed.
EFI_STATUS VorValidateMmioBuffer(UINT64 Address, UINT64 Length);
