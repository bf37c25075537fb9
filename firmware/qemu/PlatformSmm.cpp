// Platform SMM module of the QEMU kit. It stands in for two components a
// real platform ships and this firmware image lacks:
//
//  - the buffer-validation protocol NvmeSmm checks every outside address
//    with. Memory must lie outside every SMRAM range, must not be page 0
//    (bar the BIOS data area) and must lie in memory the SMM page tables map
//    once they are locked (reserved, ACPI and runtime memory of the UEFI
//    memory map). MMIO must lie inside one memory BAR of an NVMe function
//    (PCI class 01/08/02). Both rules hold for every check: until End of DXE
//    they are worked out afresh from the live memory map and PCI
//    configuration space, at End of DXE they are taken for good;
//  - EFI_SMM_SW_DISPATCH2_PROTOCOL on the APM command port 0xB2, through a
//    root SMI handler that reads the port on every SMI.
//
// It also tells the DXE side when NvmeSmm has loaded (see KitGuids.h).
#include "Nvme/Records.h"
#include "firmware/qemu/KitGuids.h"
#include "firmware/qemu/KitRanges.h"
#include "firmware/qemu/KitSupport.h"

namespace {

// ---- UEFI memory map layout ----------------------------------------------------------
struct MemoryDescriptor {
  UINT32 Type;
  UINT32 Pad;
  UINT64 PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
VOR_ASSERT_SIZE(MemoryDescriptor, 40);
VOR_ASSERT_OFFSET(MemoryDescriptor, Type, 0);
VOR_ASSERT_OFFSET(MemoryDescriptor, PhysicalStart, 8);
VOR_ASSERT_OFFSET(MemoryDescriptor, VirtualStart, 16);
VOR_ASSERT_OFFSET(MemoryDescriptor, NumberOfPages, 24);
VOR_ASSERT_OFFSET(MemoryDescriptor, Attribute, 32);
typedef EFI_STATUS(EFIAPI *GetMemoryMapFn)(UINTN *MapSize, VOID *Map, UINTN *MapKey, UINTN *DescriptorSize,
                                           UINT32 *DescriptorVersion);

// ---- PCI configuration space (mechanism #1) -------------------------------------------
constexpr UINT32 kPciHeaderTypeOffset = 0x0C;  // byte 2 of this dword
constexpr UINT32 kPciBusNumbersOffset = 0x18;  // type 1: primary, secondary, subordinate
constexpr UINT32 kPciHeaderMultiFunction = 0x80;
constexpr UINT32 kPciHeaderLayoutMask = 0x7F;
constexpr UINT32 kPciHeaderBridge = 0x01;
constexpr UINT32 kPciMaxDevices = 32;
constexpr UINT32 kPciMaxFunctions = 8;
constexpr UINT32 kPciMaxBuses = 256;

constexpr UINTN kMaxRanges = 256;
constexpr UINTN kMaxSmramRanges = 16;
constexpr UINTN kMaxSwHandlers = 16;

struct SwHandler {
  EFI_SMM_HANDLER_ENTRY_POINT2 Function;
  EFI_SMM_SW_REGISTER_CONTEXT Context;
};

// All state of the module lives in its image, which the SMM core placed in SMRAM.
struct KitState {
  EFI_BOOT_SERVICES *BootServices;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_SMM_SYSTEM_TABLE2 *Smst;
  EFI_SMRAM_DESCRIPTOR Smram[kMaxSmramRanges];
  UINTN SmramCount;
  KitRange SmramStorage[kMaxSmramRanges];
  KitRangeSet SmramSet;
  KitRange ReachableStorage[kMaxRanges];
  KitRangeSet Reachable;  // memory the locked SMM page tables still map
  KitRange NvmeBarStorage[kMaxRanges];
  KitRangeSet NvmeBars;  // memory BARs of NVMe functions
  bool RulesFrozen;      // End of DXE has come: the sets above are final
  UINT32 BusesSeen[kPciMaxBuses / 32];
  SwHandler Handlers[kMaxSwHandlers];
  SMM_BUFFER_VALIDATION_PROTOCOL Validation;
  EFI_SMM_SW_DISPATCH2_PROTOCOL SwDispatch;
  EFI_HANDLE ValidationHandle;
  EFI_HANDLE SwDispatchHandle;
  EFI_HANDLE DxeMarkerHandle;
  UINTN MarkerInterface;
};
KitState gKit;

// The memory the SMM page tables map after ready-to-lock, from the UEFI
// memory map as it stands now. Memory allocated later, or of a type the page
// tables drop at the lock, is refused. When the map cannot be read the set
// stays empty and every memory buffer is refused.
VOID CaptureMemoryMap() {
  KitRangeSetInit(&gKit.Reachable, gKit.ReachableStorage, kMaxRanges);
  GetMemoryMapFn GetMemoryMap = (GetMemoryMapFn)gKit.BootServices->GetMemoryMap;
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  Size += 16 * DescriptorSize;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gKit.Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) {
    KitPrint("VorQemuPlatformSmm: no pool for the memory map\n");
    return;
  }
  EFI_STATUS Status = GetMemoryMap(&Size, Buffer, &Key, &DescriptorSize, &Version);
  if (EFI_ERROR(Status) || DescriptorSize < sizeof(MemoryDescriptor)) {
    KitPrint("VorQemuPlatformSmm: GetMemoryMap %r\n", Status);
    gKit.Smst->SmmFreePool(Buffer);
    return;
  }
  for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
    const MemoryDescriptor *Entry = (const MemoryDescriptor *)((UINT8 *)Buffer + Offset);
    UINT64 Length;
    if (KitMemoryTypeKept(Entry->Type) && KitPagesLength(Entry->NumberOfPages, &Length)) {
      KitAddAllowed(&gKit.Reachable, Entry->PhysicalStart, Length, true);
    }
  }
  gKit.Smst->SmmFreePool(Buffer);
}

// Sizes each memory BAR of one NVMe function the standard way: with memory
// decoding off, all ones are written and read back, then the BAR and the
// command register get their values again. Only SMM runs meanwhile.
VOID AddNvmeBars(UINT32 Bus, UINT32 Device, UINT32 Function) {
  const UINT32 Command = KitPciRead32(Bus, Device, Function, KIT_PCI_COMMAND_OFFSET);
  KitPciWrite32(Bus, Device, Function, KIT_PCI_COMMAND_OFFSET, Command & ~(UINT32)KIT_PCI_COMMAND_MEMORY);
  for (UINT32 Bar = 0; Bar < KIT_PCI_BAR_COUNT; Bar++) {
    const UINT32 Offset = KIT_PCI_BAR0_OFFSET + 4 * Bar;
    const UINT32 Low = KitPciRead32(Bus, Device, Function, Offset);
    if (KitBarIsIo(Low)) {
      continue;
    }
    const bool Wide = KitBarIs64(Low) && Bar + 1 < KIT_PCI_BAR_COUNT;
    const UINT32 High = Wide ? KitPciRead32(Bus, Device, Function, Offset + 4) : 0;
    KitPciWrite32(Bus, Device, Function, Offset, 0xFFFFFFFFU);
    const UINT32 SizeLow = KitPciRead32(Bus, Device, Function, Offset);
    KitPciWrite32(Bus, Device, Function, Offset, Low);
    UINT32 SizeHigh = 0;
    if (Wide) {
      KitPciWrite32(Bus, Device, Function, Offset + 4, 0xFFFFFFFFU);
      SizeHigh = KitPciRead32(Bus, Device, Function, Offset + 4);
      KitPciWrite32(Bus, Device, Function, Offset + 4, High);
    }
    KitRange Range;
    if (KitDecodeMemoryBar(Low, High, SizeLow, SizeHigh, &Range)) {
      KitAddAllowed(&gKit.NvmeBars, Range.Base, Range.Limit - Range.Base, false);
    }
    if (Wide) {
      Bar++;
    }
  }
  KitPciWrite32(Bus, Device, Function, KIT_PCI_COMMAND_OFFSET, Command);
}

bool BusSeen(UINT32 Bus) {
  const bool Seen = (gKit.BusesSeen[Bus / 32] >> (Bus % 32)) & 1;
  gKit.BusesSeen[Bus / 32] |= 1U << (Bus % 32);
  return Seen;
}

// Walks one bus and, through the bridges on it, the buses behind them.
VOID ScanBus(UINT32 Bus, UINT32 Depth) {
  if (Bus >= kPciMaxBuses || Depth > 8 || BusSeen(Bus)) {
    return;
  }
  for (UINT32 Device = 0; Device < kPciMaxDevices; Device++) {
    for (UINT32 Function = 0; Function < kPciMaxFunctions; Function++) {
      if ((KitPciRead32(Bus, Device, Function, KIT_PCI_VENDOR_ID_OFFSET) & 0xFFFF) == 0xFFFF) {
        if (Function == 0) {
          break;
        }
        continue;
      }
      const UINT32 Header = (KitPciRead32(Bus, Device, Function, kPciHeaderTypeOffset) >> 16) & 0xFF;
      if ((Header & kPciHeaderLayoutMask) == kPciHeaderBridge) {
        const UINT32 Secondary = (KitPciRead32(Bus, Device, Function, kPciBusNumbersOffset) >> 8) & 0xFF;
        if (Secondary != 0) {
          ScanBus(Secondary, Depth + 1);
        }
      } else if ((KitPciRead32(Bus, Device, Function, KIT_PCI_CLASS_OFFSET) >> 8) == KIT_PCI_CLASS_NVME) {
        AddNvmeBars(Bus, Device, Function);
      }
      if (Function == 0 && (Header & kPciHeaderMultiFunction) == 0) {
        break;
      }
    }
  }
}

// The BARs of every NVMe function as PCI configuration space has them now.
// The caller's configuration address is kept: SMM may have interrupted a
// configuration access between its two port writes.
VOID CaptureNvmeBars() {
  KitRangeSetInit(&gKit.NvmeBars, gKit.NvmeBarStorage, kMaxRanges);
  KitFill(gKit.BusesSeen, 0, sizeof(gKit.BusesSeen));
  const UINT32 SavedAddress = IoRead32(KIT_PCI_CONFIG_ADDRESS_PORT);
  ScanBus(0, 0);
  IoWrite32(KIT_PCI_CONFIG_ADDRESS_PORT, SavedAddress);
}

EFI_STATUS EFIAPI ValidateMemoryBuffer(UINT64 Address, UINT64 Length) {
  if (!gKit.RulesFrozen) {
    CaptureMemoryMap();
  }
  return KitMemoryAllowed(&gKit.SmramSet, &gKit.Reachable, Address, Length) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI ValidateMmioBuffer(UINT64 Address, UINT64 Length) {
  if (!gKit.RulesFrozen) {
    CaptureNvmeBars();
  }
  return KitMmioAllowed(&gKit.SmramSet, &gKit.NvmeBars, Address, Length) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// ---- software SMI dispatch on the APM port ----------------------------------------
EFI_STATUS EFIAPI SwRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                             EFI_SMM_SW_REGISTER_CONTEXT *Context, EFI_HANDLE *DispatchHandle) {
  if (Function == nullptr || Context == nullptr || DispatchHandle == nullptr || Context->SwSmiInputValue > 0xFF) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < kMaxSwHandlers; Index++) {
    if (gKit.Handlers[Index].Function != nullptr &&
        gKit.Handlers[Index].Context.SwSmiInputValue == Context->SwSmiInputValue) {
      return EFI_INVALID_PARAMETER;  // one handler per input value
    }
  }
  for (UINTN Index = 0; Index < kMaxSwHandlers; Index++) {
    if (gKit.Handlers[Index].Function == nullptr) {
      gKit.Handlers[Index].Function = Function;
      gKit.Handlers[Index].Context = *Context;
      *DispatchHandle = &gKit.Handlers[Index];
      KitPrint("VorQemuPlatformSmm: software SMI 0x%02x bound\n", (UINT32)Context->SwSmiInputValue);
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI SwUnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_HANDLE DispatchHandle) {
  for (UINTN Index = 0; Index < kMaxSwHandlers; Index++) {
    if (DispatchHandle == &gKit.Handlers[Index] && gKit.Handlers[Index].Function != nullptr) {
      gKit.Handlers[Index].Function = nullptr;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// The APM command port keeps the last byte written to it, so every SMI sees a
// value there. SMM communication writes its own command byte before each SMI,
// so a stale software-SMI value is only replayed by an SMI of another source
// (none is raised on this machine). Only a value with a handler is dispatched.
constexpr EFI_STATUS kInterruptPending = EFIERR(0);
constexpr EFI_STATUS kWarnInterruptSourceQuiesced = 1;

EFI_STATUS EFIAPI RootSmiHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  UINT8 Command = IoRead8(KIT_APM_COMMAND_PORT);
  for (UINTN Index = 0; Index < kMaxSwHandlers; Index++) {
    SwHandler *Handler = &gKit.Handlers[Index];
    if (Handler->Function != nullptr && Handler->Context.SwSmiInputValue == Command) {
      EFI_SMM_SW_CONTEXT SwContext;
      SwContext.SwSmiCpuIndex = gKit.Smst->CurrentlyExecutingCpu;
      SwContext.CommandPort = Command;
      SwContext.DataPort = IoRead8(KIT_APM_DATA_PORT);
      UINTN Size = sizeof(SwContext);
      Handler->Function(Handler, &Handler->Context, &SwContext, &Size);
      return kWarnInterruptSourceQuiesced;
    }
  }
  return kInterruptPending;
}

// ---- notifications -----------------------------------------------------------------
// From End of DXE on, code outside SMM is no longer trusted: the rules are
// taken from the maps as they stand and never worked out again.
EFI_STATUS EFIAPI OnEndOfDxe(const EFI_GUID *, VOID *, EFI_HANDLE) {
  CaptureNvmeBars();
  CaptureMemoryMap();
  gKit.RulesFrozen = true;
  KitPrint("VorQemuPlatformSmm: rules taken at End of DXE, %u reachable ranges, %u NVMe BARs\n",
           (UINT32)gKit.Reachable.Count, (UINT32)gKit.NvmeBars.Count);
  return EFI_SUCCESS;
}

// The boot phases as the SMM core announces them, for the debug console.
EFI_STATUS EFIAPI OnSmmReadyToBoot(const EFI_GUID *, VOID *, EFI_HANDLE) {
  KitPrint("VorQemuPlatformSmm: SMM ready-to-boot\n");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OnSmmLegacyBoot(const EFI_GUID *, VOID *, EFI_HANDLE) {
  KitPrint("VorQemuPlatformSmm: SMM legacy boot\n");
  return EFI_SUCCESS;
}

// The loaded image that holds Code: the SMM core places an image page-aligned,
// headers first, so the nearest page below Code that starts with a PE header
// whose SizeOfImage reaches past Code is its base. The walk stays inside the
// SMRAM range that holds Code; 0 when there is none.
UINT64 ImageBaseOf(UINT64 Code, UINT32 *SizeOfImage, UINT32 *EntryPoint) {
  constexpr UINT64 kPage = 4096;
  constexpr UINT64 kLongestImage = 1ULL << 20;
  for (UINTN Index = 0; Index < gKit.SmramCount; Index++) {
    const UINT64 Base = gKit.Smram[Index].CpuStart;
    const UINT64 Limit = Base + gKit.Smram[Index].PhysicalSize;
    if (Code < Base || Code >= Limit) {
      continue;
    }
    for (UINT64 Page = Code & ~(kPage - 1); Page >= Base && Code - Page < kLongestImage; Page -= kPage) {
      const UINT8 *Header = (const UINT8 *)(UINTN)Page;
      if (Header[0] != 'M' || Header[1] != 'Z') {
        continue;
      }
      UINT32 PeOffset;
      KitCopy(&PeOffset, Header + 0x3C, sizeof PeOffset);
      if (PeOffset > kPage - 0x80 || Header[PeOffset] != 'P' || Header[PeOffset + 1] != 'E') {
        continue;
      }
      // Optional header: AddressOfEntryPoint at 16, SizeOfImage at 56.
      KitCopy(EntryPoint, Header + PeOffset + 24 + 16, sizeof *EntryPoint);
      KitCopy(SizeOfImage, Header + PeOffset + 24 + 56, sizeof *SizeOfImage);
      return Code - Page < *SizeOfImage ? Page : 0;
    }
  }
  return 0;
}

// NvmeSmm installs its controller protocol at load; the DXE peer waits for this marker.
// Where the image was loaded goes on the console for tools/symbolize and a
// debugger: the record's routine slots point into the image.
EFI_STATUS EFIAPI OnNvmeSmmLoaded(const EFI_GUID *, VOID *Interface, EFI_HANDLE) {
  if (gKit.DxeMarkerHandle != nullptr) {
    return EFI_SUCCESS;
  }
  const auto *Record = static_cast<const NVME_CONTROLLER_RECORD *>(Interface);
  UINT32 SizeOfImage = 0, EntryPoint = 0;
  const UINT64 Base = Record != nullptr ? ImageBaseOf((UINT64)(UINTN)Record->AdminQueueSetup, &SizeOfImage, &EntryPoint)
                                        : 0;
  if (Base != 0) {
    KitPrint("VorQemuPlatformSmm: NvmeSmm image at 0x%lx, 0x%x bytes, entry point 0x%lx\n", Base, SizeOfImage,
             Base + EntryPoint);
  } else {
    KitPrint("VorQemuPlatformSmm: NvmeSmm image base not found\n");
  }
  EFI_STATUS Status = gKit.BootServices->InstallProtocolInterface(&gKit.DxeMarkerHandle, &gVorQemuNvmeSmmLoadedGuid,
                                                                  EFI_NATIVE_INTERFACE, &gKit.MarkerInterface);
  KitPrint("VorQemuPlatformSmm: NvmeSmm loaded, DXE marker %r\n", Status);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KitPlatformSmmEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  gKit.SystemTable = SystemTable;
  gKit.BootServices = SystemTable->BootServices;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status = gKit.BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **)&SmmBase2);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuPlatformSmm: no SMM Base2 %r\n", Status);
    return Status;
  }
  BOOLEAN InSmram = FALSE;
  SmmBase2->InSmm(SmmBase2, &InSmram);
  SmmBase2->GetSmstLocation(SmmBase2, &gKit.Smst);

  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  Status = gKit.BootServices->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, (VOID **)&Access);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuPlatformSmm: no SMM Access2 %r\n", Status);
    return Status;
  }
  // A table that does not fit, or a failing call, leaves no SMRAM map to
  // check against: refuse to install the protocol rather than pass buffers
  // that could be SMRAM.
  UINTN Size = sizeof(gKit.Smram);
  Status = Access->GetCapabilities(Access, &Size, gKit.Smram);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuPlatformSmm: GetCapabilities %r\n", Status);
    return Status;
  }
  gKit.SmramCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  KitRangeSetInit(&gKit.SmramSet, gKit.SmramStorage, kMaxSmramRanges);
  for (UINTN Index = 0; Index < gKit.SmramCount; Index++) {
    KitAddForbidden(&gKit.SmramSet, gKit.Smram[Index].CpuStart, gKit.Smram[Index].PhysicalSize);
  }
  if (gKit.SmramCount == 0 || gKit.SmramSet.Broken) {
    KitPrint("VorQemuPlatformSmm: unusable SMRAM map (%u ranges)\n", (UINT32)gKit.SmramCount);
    return EFI_UNSUPPORTED;
  }
  UINT64 Self = (UINT64)(UINTN)&gKit;
  bool SelfInSmram = KitOverlapsAny(&gKit.SmramSet, Self, Self + sizeof(gKit));
  KitPrint("VorQemuPlatformSmm: entry, InSmm %u, image data at 0x%lx %a SMRAM (%u ranges)\n", (UINT32)InSmram, Self,
           SelfInSmram ? "inside" : "OUTSIDE", (UINT32)gKit.SmramCount);
  for (UINTN Index = 0; Index < gKit.SmramCount; Index++) {
    KitPrint("VorQemuPlatformSmm: SMRAM 0x%lx size 0x%lx state 0x%lx\n", gKit.Smram[Index].CpuStart,
             gKit.Smram[Index].PhysicalSize, gKit.Smram[Index].RegionState);
  }
  KitRangeSetInit(&gKit.Reachable, gKit.ReachableStorage, kMaxRanges);
  KitRangeSetInit(&gKit.NvmeBars, gKit.NvmeBarStorage, kMaxRanges);

  gKit.Validation.ValidateMemoryBuffer = ValidateMemoryBuffer;
  gKit.Validation.ValidateMmioBuffer = ValidateMmioBuffer;
  gKit.SwDispatch.Register = SwRegister;
  gKit.SwDispatch.UnRegister = SwUnRegister;
  gKit.SwDispatch.MaximumSwiValue = 0xFF;

  EFI_HANDLE RootHandle = nullptr;
  Status = gKit.Smst->SmiHandlerRegister(RootSmiHandler, nullptr, &RootHandle);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuPlatformSmm: root SMI handler %r\n", Status);
    return Status;
  }
  VOID *Registration = nullptr;
  gKit.Smst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, OnEndOfDxe, &Registration);
  gKit.Smst->SmmRegisterProtocolNotify(&gSmmNvmeControllerProtocolGuid, OnNvmeSmmLoaded, &Registration);
  gKit.Smst->SmmRegisterProtocolNotify(&gEdkiiSmmReadyToBootProtocolGuid, OnSmmReadyToBoot, &Registration);
  gKit.Smst->SmmRegisterProtocolNotify(&gEdkiiSmmLegacyBootProtocolGuid, OnSmmLegacyBoot, &Registration);
  Status = gKit.Smst->SmmInstallProtocolInterface(&gKit.SwDispatchHandle, &gEfiSmmSwDispatch2ProtocolGuid,
                                                  EFI_NATIVE_INTERFACE, &gKit.SwDispatch);
  if (!EFI_ERROR(Status)) {
    Status = gKit.Smst->SmmInstallProtocolInterface(&gKit.ValidationHandle, &gSmmBufferValidationProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &gKit.Validation);
  }
  KitPrint("VorQemuPlatformSmm: buffer validation and software SMI dispatch installed %r\n", Status);
  return Status;
}
