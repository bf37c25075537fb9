// PLACEHOLDER until the hand-off handler lands.
#include "handoff/HandOff.h"

EFI_STATUS EFIAPI NvmeInitSmmData(EFI_HANDLE, const VOID *, VOID *, UINTN *) { return EFI_UNSUPPORTED; }
