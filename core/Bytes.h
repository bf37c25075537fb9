// Byte helpers used everywhere in the driver (no C library in SMM).
#pragma once
#include "Uefi/BaseTypes.h"

// Correct for every overlap of the two ranges.
VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Length);
VOID *ZeroBytes(VOID *Buffer, UINTN Length);
VOID *FillBytes(VOID *Buffer, UINTN Length, UINT8 Value);
