// Legacy INT13 service behind software SMI 0x42.
#pragma once
#include "Legacy/Int13Request.h"
#include "Nvme/Records.h"
#include "Uefi/Tables.h"

EFI_STATUS EFIAPI NvmeInt13SwSmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                        UINTN *CommBufferSize);
VOID FindLegacyNamespace(UINT8 DeviceNumber, NVME_NAMESPACE_RECORD **Namespace);
VOID Int13Unsupported(LEGACY_NVME_REQUEST *Request);
VOID Int13Read(LEGACY_NVME_REQUEST *Request);
VOID Int13Write(LEGACY_NVME_REQUEST *Request);
VOID Int13Success(LEGACY_NVME_REQUEST *Request);
