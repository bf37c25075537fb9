// Boot-phase notifications. They move the driver from its set-up phase (DXE
// records arriving through SMM communication) to its service phase (INT13
// traffic, the exported command routine). Every step is one-way.
#include "bootphase/BootPhase.h"

#include "bootphase/LegacyInt13.h"
#include "core/Debug.h"
#include "core/DriverState.h"
#include "core/PlatformValues.h"
#include "engine/CommandEngine.h"

EFI_STATUS EFIAPI NvmeSmmEndOfDxeCallback(const EFI_GUID *, VOID *, EFI_HANDLE) {
  DebugMessage(DEBUG_VERBOSE, "%a(): SMM End Of DXE Callback entry.\n", "NvmeSmmEndOfDxeCallback");

  // Only a platform that can boot legacy operating systems has INT13
  // callers; elsewhere the software SMI stays with whoever else wants it.
  VOID *LegacyBios = nullptr;
  EFI_BOOT_SERVICES *BootServices = gNvmeSmm.BootServices;
  if (BootServices == nullptr || BootServices->LocateProtocol == nullptr ||
      EFI_ERROR(BootServices->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &LegacyBios))) {
    return EFI_SUCCESS;
  }

  EFI_SMM_SW_DISPATCH2_PROTOCOL *SwDispatch = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *Smst = gNvmeSmm.Smst;
  if (Smst == nullptr || Smst->SmmLocateProtocol == nullptr ||
      EFI_ERROR(Smst->SmmLocateProtocol(&gEfiSmmSwDispatch2ProtocolGuid, nullptr, (VOID **)&SwDispatch)) ||
      SwDispatch == nullptr) {
    return EFI_SUCCESS;
  }

  // The INT13 handler stays bound for the life of the platform, so its
  // dispatch handle is not kept.
  EFI_SMM_SW_REGISTER_CONTEXT Context = {};
  Context.SwSmiInputValue = PcdNvmeSmmInt13SwSmi;
  EFI_HANDLE DispatchHandle = nullptr;
  EFI_STATUS Status = SwDispatch->Register(SwDispatch, NvmeInt13SwSmiHandler, &Context, &DispatchHandle);
  if (EFI_ERROR(Status)) {
    DebugMessage(DEBUG_ERROR, "%a(): Failed to create NVMe Int13 S/W SMI handler for legacy boot, Status:%r\n",
                 "NvmeSmmEndOfDxeCallback", Status);
  }
  DebugMessage(DEBUG_VERBOSE, "%a(): SMM End Of DXE Callback Exit.\n", "NvmeSmmEndOfDxeCallback");
  return Status;
}

EFI_STATUS EFIAPI NvmeSmmReadyToBootCallback(const EFI_GUID *, VOID *, EFI_HANDLE) {
  if (gNvmeSmm.SmmReadyFlag != 0) {
    return EFI_SUCCESS;
  }
  // The instance lives in the driver's own SMRAM cells: the address handed
  // to the SMM core stays valid for as long as the driver does.
  gNvmeSmm.CommandProtocol.ExecuteNvmeCommand = RunNvmeCommand;
  EFI_SMM_SYSTEM_TABLE2 *Smst = gNvmeSmm.Smst;
  if (Smst != nullptr) {
    EFI_HANDLE Handle = nullptr;
    if (Smst->SmmInstallProtocolInterface != nullptr) {
      Smst->SmmInstallProtocolInterface(&Handle, &gSmmNvmeCommandProtocolGuid, EFI_NATIVE_INTERFACE,
                                        &gNvmeSmm.CommandProtocol);
    }
    // From here on the DXE side has handed over everything it will: close
    // the channel so nothing outside SMM can rewrite the records later.
    if (Smst->SmiHandlerUnRegister != nullptr) {
      Smst->SmiHandlerUnRegister(gNvmeSmm.HandOffDispatchHandle);
    }
  }
  gNvmeSmm.SmmReadyFlag = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmeSmmLegacyBootCallback(const EFI_GUID *, VOID *, EFI_HANDLE) {
  gNvmeSmm.LegacyBootSeen = 1;
  DebugMessage(DEBUG_VERBOSE, "%a(): SMM legacy boot event notification.\n", "NvmeSmmLegacyBootCallback");
  return EFI_SUCCESS;
}
