// Legacy INT13 service behind software SMI 0x42.
#pragma once
#include "Legacy/Int13Request.h"
#include "Nvme/Records.h"
#include "Uefi/Tables.h"

EFI_STATUS EFIAPI NvmeInt13SwSmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                        UINTN *CommBufferSize);
// The first namespace, in controller slot order and then list order, with
// this legacy device number; null when there is none.
VOID FindLegacyNamespace(UINT8 DeviceNumber, NVME_NAMESPACE_RECORD **Namespace);
