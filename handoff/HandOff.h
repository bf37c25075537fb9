// The SMM communication handler through which the DXE driver hands over its
// controller and namespace records.
#pragma once
#include "Uefi/Tables.h"

EFI_STATUS EFIAPI NvmeInitSmmData(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                  UINTN *CommBufferSize);
