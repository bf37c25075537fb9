// SMRAM pool services and the SMRAM membership test.
#include "core/SmmMemory.h"

#include "core/Bytes.h"
#include "core/DriverState.h"
#include "core/Ranges.h"

namespace {

// The end of a descriptor is never computed: a range that reaches the top of
// the address space would wrap to a small end and seem to hold nothing.
// Measuring the distance from the start keeps such a range whole.
bool RangeHolds(const EFI_SMRAM_DESCRIPTOR &Range, UINT64 Address) {
  return Address >= Range.CpuStart && Address - Range.CpuStart < Range.PhysicalSize;
}

bool SmramTableKnown() { return gNvmeSmm.SmramRanges != nullptr && gNvmeSmm.SmramRangeCount != 0; }

}  // namespace

BOOLEAN IsInSmram(UINT64 Address) {
  if (gNvmeSmm.SmramRanges == nullptr) {
    return FALSE;
  }
  for (UINT64 Index = 0; Index < gNvmeSmm.SmramRangeCount; Index++) {
    if (RangeHolds(gNvmeSmm.SmramRanges[Index], Address)) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN RangeOverlapsSmram(UINT64 Address, UINT64 Length) {
  if (Length == 0) {
    return IsInSmram(Address);
  }
  if (RangeWraps(Address, Length)) {
    return TRUE;
  }
  if (gNvmeSmm.SmramRanges == nullptr) {
    return FALSE;
  }
  for (UINT64 Index = 0; Index < gNvmeSmm.SmramRangeCount; Index++) {
    if (RangesOverlap(gNvmeSmm.SmramRanges[Index].CpuStart, gNvmeSmm.SmramRanges[Index].PhysicalSize, Address,
                      Length)) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID *AllocateSmmPool(UINT64 Size) {
  // Without an SMM System Table there is no SMRAM pool to draw from.
  if (gNvmeSmm.Smst == nullptr) {
    return nullptr;
  }
  VOID *Buffer = nullptr;
  EFI_STATUS Status = gNvmeSmm.Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return Buffer;
}

VOID *AllocateCopySmmPool(UINT64 Size, const VOID *Source) {
  VOID *Buffer = AllocateSmmPool(Size);
  if (Buffer != nullptr && Size != 0 && Buffer != Source) {
    CopyBytes(Buffer, Source, Size);
  }
  return Buffer;
}

VOID FreeAnyPool(VOID *Buffer) {
  // With no SMRAM table (start-up could not read one) the owner of a buffer
  // cannot be told by its address. The only buffers the driver frees are its
  // own working copies, drawn from SMRAM pool, so they go back there: handing
  // an SMRAM buffer to the boot-services pool would corrupt that pool.
  if (!SmramTableKnown()) {
    if (gNvmeSmm.Smst != nullptr) {
      gNvmeSmm.Smst->SmmFreePool(Buffer);
    }
    return;
  }
  if (IsInSmram(reinterpret_cast<UINT64>(Buffer))) {
    if (gNvmeSmm.Smst != nullptr) {
      gNvmeSmm.Smst->SmmFreePool(Buffer);
    }
    return;
  }
  if (gNvmeSmm.BootServices != nullptr) {
    gNvmeSmm.BootServices->FreePool(Buffer);
  }
}
