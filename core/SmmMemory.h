// SMRAM pool services. Allocations are EfiRuntimeServicesData, not cleared,
// and answer null on failure without a message: the caller decides.
#pragma once
#include "Uefi/BaseTypes.h"

BOOLEAN IsInSmram(UINT64 Address);
// TRUE when any byte of [Address, Address + Length) lies in SMRAM, or the
// range wraps past 2^64. An empty range counts as its first address.
BOOLEAN RangeOverlapsSmram(UINT64 Address, UINT64 Length);
VOID *AllocateSmmPool(UINT64 Size);
VOID *AllocateCopySmmPool(UINT64 Size, const VOID *Source);
// SMRAM buffers go back to the SMM pool, anything else to boot services.
VOID FreeAnyPool(VOID *Buffer);
