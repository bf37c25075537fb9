// PLACEHOLDER until the INT13 service lands.
#include "bootphase/LegacyInt13.h"

EFI_STATUS EFIAPI NvmeInt13SwSmiHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) { return EFI_UNSUPPORTED; }
VOID FindLegacyNamespace(UINT8, NVME_NAMESPACE_RECORD **Namespace) { *Namespace = nullptr; }
VOID Int13Unsupported(LEGACY_NVME_REQUEST *) {}
VOID Int13Read(LEGACY_NVME_REQUEST *) {}
VOID Int13Write(LEGACY_NVME_REQUEST *) {}
VOID Int13Success(LEGACY_NVME_REQUEST *) {}
