// SMRAM pool services. Allocations are EfiRuntimeServicesData, not cleared,
// and answer null on failure without a message: the caller decides.
#pragma once
#include "Uefi/BaseTypes.h"

BOOLEAN IsInSmram(UINT64 Address);
VOID *AllocateSmmPool(UINT64 Size);
VOID *AllocateCopySmmPool(UINT64 Size, const VOID *Source);
// SMRAM buffers go back to the SMM pool, anything else to boot services.
VOID FreeAnyPool(VOID *Buffer);
