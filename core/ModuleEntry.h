// Image entry and start-up.
#pragma once
#include "Uefi/Tables.h"

// ModuleEntry calls the two routines below in order, dropping the SMRAM table if the second fails.
extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Returns no status: failure shows only as cells left null.
VOID InitializeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS NvmeSmmDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
