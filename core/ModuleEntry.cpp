// Image entry and start-up: fill the driver-wide cells, then connect the
// driver to the SMM core and publish the default controller record.
//
// Start-up fails closed. When SMM Base2, the SMM System Table or SMM Access2
// cannot be found, or the SMRAM range table cannot be read, the driver cannot
// tell SMRAM from other memory and must not serve anything: InitializeServices
// then stops where it is and leaves BufferValidation null, so every buffer
// check is refused, and the entry routine registers and installs nothing and
// answers EFI_SUCCESS, like its own silent path for a missing SMM Base2.
#include "core/ModuleEntry.h"

#include "bootphase/BootPhase.h"
#include "core/Bytes.h"
#include "core/Debug.h"
#include "core/DriverState.h"
#include "core/Lists.h"
#include "core/SmmMemory.h"
#include "engine/AdminQueue.h"
#include "handoff/HandOff.h"

namespace {

const CHAR8 EntryRoutineName[] = "NvmeSmmDriverEntryPoint";
// The boot phases the driver follows, in the order it asks to hear of them.
// A table of constants: no code runs to build it.
struct PHASE_NOTIFICATION {
  const EFI_GUID *Protocol;
  EFI_SMM_NOTIFY_FN Callback;
  const CHAR8 *Name;  // as the refusal names it
};
const PHASE_NOTIFICATION kPhaseNotifications[] = {
    {&gEdkiiSmmReadyToBootProtocolGuid, NvmeSmmReadyToBootCallback, "gEdkiiSmmReadyToBootProtocolGuid"},
    {&gEfiSmmEndOfDxeProtocolGuid, NvmeSmmEndOfDxeCallback, "gEfiSmmEndOfDxeProtocolGuid"},
    {&gEdkiiSmmLegacyBootProtocolGuid, NvmeSmmLegacyBootCallback, "gEdkiiSmmLegacyBootProtocolGuid"},
};

// Both steps of the lookup must answer success and a real table; a failure
// status or a null answer both mean "not found".
EFI_SMM_SYSTEM_TABLE2 *LocateSmst(EFI_BOOT_SERVICES *BootServices) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status =
      BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&SmmBase2));
  if (EFI_ERROR(Status) || SmmBase2 == nullptr || SmmBase2->GetSmstLocation == nullptr) {
    return nullptr;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return Smst;
}

// The platform's SMRAM descriptors, read in two calls: the first learns the
// size, the second fills a pool buffer of that size. Answers whether a table
// with at least one descriptor is now in SmramRanges.
bool LoadSmramRanges() {
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  EFI_STATUS Status =
      gNvmeSmm.BootServices->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Access));
  if (EFI_ERROR(Status) || Access == nullptr || Access->GetCapabilities == nullptr) {
    return false;
  }
  UINTN Size = 0;
  Access->GetCapabilities(Access, &Size, nullptr);
  if (Size < sizeof(EFI_SMRAM_DESCRIPTOR)) {
    return false;
  }
  EFI_SMRAM_DESCRIPTOR *Ranges = static_cast<EFI_SMRAM_DESCRIPTOR *>(AllocateSmmPool(Size));
  if (Ranges == nullptr) {
    return false;
  }
  const UINTN Allocated = Size;
  // A failed second call leaves the pool buffer as the allocator gave it:
  // descriptors read from it would name no SMRAM, or the wrong memory.
  Status = Access->GetCapabilities(Access, &Size, Ranges);
  // A platform that now reports more than it asked room for has not filled
  // the extra descriptors: never walk past the buffer.
  if (Size > Allocated) {
    Size = Allocated;
  }
  if (EFI_ERROR(Status) || Size < sizeof(EFI_SMRAM_DESCRIPTOR)) {
    gNvmeSmm.Smst->SmmFreePool(Ranges);
    return false;
  }
  gNvmeSmm.SmramRanges = Ranges;
  gNvmeSmm.SmramRangeCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  return true;
}

}  // namespace

VOID InitializeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return;
  }
  gNvmeSmm.BootServices = SystemTable->BootServices;

  // The SMST first: every SMRAM allocation goes through it.
  gNvmeSmm.Smst = LocateSmst(gNvmeSmm.BootServices);
  if (gNvmeSmm.Smst == nullptr) {
    return;
  }
  if (!LoadSmramRanges()) {
    return;
  }

  SMM_BUFFER_VALIDATION_PROTOCOL *Validation = nullptr;
  EFI_STATUS Status = gNvmeSmm.Smst->SmmLocateProtocol(&gSmmBufferValidationProtocolGuid, nullptr,
                                                       reinterpret_cast<VOID **>(&Validation));
  gNvmeSmm.BufferValidation = EFI_ERROR(Status) ? nullptr : Validation;
}

EFI_STATUS NvmeSmmDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  if (gNvmeSmm.BootServices == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = LocateSmst(gNvmeSmm.BootServices);
  if (Smst == nullptr) {
    return EFI_SUCCESS;
  }
  gNvmeSmm.Smst = Smst;
  // Start-up could not tell where SMRAM is: serve nothing (see the top).
  if (gNvmeSmm.SmramRanges == nullptr || gNvmeSmm.SmramRangeCount == 0) {
    return EFI_SUCCESS;
  }

  EFI_STATUS Status =
      Smst->SmiHandlerRegister(NvmeInitSmmData, &gVorSmmNvmeCommunicationGuid, &gNvmeSmm.HandOffDispatchHandle);
  if (EFI_ERROR(Status)) {
    DebugMessage(DEBUG_ERROR,
                 "%a(): Failed to register gVorSmmNvmeCommunicationGuid SMM communicate handler for DXE to SMM data "
                 "transfer, Status:%r.\n",
                 EntryRoutineName, Status);
    return Status;
  }

  for (const PHASE_NOTIFICATION &Phase : kPhaseNotifications) {
    VOID *Registration = nullptr;
    Status = Smst->SmmRegisterProtocolNotify(Phase.Protocol, Phase.Callback, &Registration);
    if (EFI_ERROR(Status)) {
      DebugMessage(DEBUG_ERROR, "%a(): Failed to register callback for %a,Status:%r\n", EntryRoutineName, Phase.Name,
                   Status);
      return Status;
    }
  }

  auto *Controller = static_cast<NVME_CONTROLLER_RECORD *>(AllocateSmmPool(sizeof(NVME_CONTROLLER_RECORD)));
  if (Controller == nullptr) {
    return EFI_SUCCESS;
  }
  ZeroBytes(Controller, sizeof(*Controller));
  Controller->RunningInSmm = 1;
  Controller->AdminQueueSetup = AdminQueueSetup;
  Controller->ControllerStop = ControllerStop;
  // The list is made whole before the record is published: a driver notified
  // of the install walks it at once, and zeroed links would send it to 0.
  MakeListEmpty(&Controller->NamespaceList);
  gNvmeSmm.DefaultControllerRecord = Controller;

  EFI_HANDLE Handle = nullptr;
  Smst->SmmInstallProtocolInterface(&Handle, &gSmmNvmeControllerProtocolGuid, EFI_NATIVE_INTERFACE, Controller);

  auto *Namespace = static_cast<NVME_NAMESPACE_RECORD *>(AllocateSmmPool(sizeof(NVME_NAMESPACE_RECORD)));
  if (Namespace == nullptr) {
    return EFI_SUCCESS;
  }
  ZeroBytes(Namespace, sizeof(*Namespace));
  Controller->ControllerHandle = Handle;
  Namespace->NamespaceHandle = Handle;
  AppendToList(&Controller->NamespaceList, &Namespace->Link);
  gNvmeSmm.DefaultNamespaceRecord = Namespace;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeServices(ImageHandle, SystemTable);
  EFI_STATUS Status = NvmeSmmDriverEntryPoint(ImageHandle, SystemTable);
  if (EFI_ERROR(Status) && gNvmeSmm.SmramRanges != nullptr) {
    FreeAnyPool(gNvmeSmm.SmramRanges);
    // The handlers registered before the failing step may still be called.
    // The freed table must not be walked again, and with no SMRAM table no
    // buffer may pass a check.
    gNvmeSmm.SmramRanges = nullptr;
    gNvmeSmm.SmramRangeCount = 0;
    gNvmeSmm.BufferValidation = nullptr;
  }
  return Status;
}
