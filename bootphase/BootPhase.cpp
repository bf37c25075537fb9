// PLACEHOLDER until the boot-phase notifications land.
#include "bootphase/BootPhase.h"

EFI_STATUS EFIAPI NvmeSmmEndOfDxeCallback(const EFI_GUID *, VOID *, EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NvmeSmmReadyToBootCallback(const EFI_GUID *, VOID *, EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NvmeSmmLegacyBootCallback(const EFI_GUID *, VOID *, EFI_HANDLE) { return EFI_UNSUPPORTED; }
