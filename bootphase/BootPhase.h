// Boot-phase notifications: End of DXE, Ready to boot, Legacy boot.
#pragma once
#include "Uefi/Tables.h"

EFI_STATUS EFIAPI NvmeSmmEndOfDxeCallback(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI NvmeSmmReadyToBootCallback(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI NvmeSmmLegacyBootCallback(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
