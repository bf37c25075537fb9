// Platform SMM module of the QEMU kit. It stands in for two components a
// real platform ships and this firmware image lacks:
//
//  - the buffer-validation protocol NvmeSmm checks every outside address
//    with: memory must lie outside every SMRAM range and, once the SMM page
//    tables are locked, inside memory they still map (reserved, ACPI NVS and
//    runtime memory); MMIO must lie inside a memory-mapped I/O range of the
//    GCD memory space map;
//  - EFI_SMM_SW_DISPATCH2_PROTOCOL on the APM command port 0xB2, through a
//    root SMI handler that reads the port on every SMI.
//
// It also tells the DXE side when NvmeSmm has loaded (see KitGuids.h).
#include "Nvme/Records.h"
#include "firmware/qemu/KitGuids.h"
#include "firmware/qemu/KitSupport.h"

namespace {

// ---- UEFI memory map and GCD memory space map layouts ----------------------------
struct MemoryDescriptor {
  UINT32 Type;
  UINT32 Pad;
  UINT64 PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
VOR_ASSERT_SIZE(MemoryDescriptor, 40);
typedef EFI_STATUS(EFIAPI *GetMemoryMapFn)(UINTN *MapSize, VOID *Map, UINTN *MapKey, UINTN *DescriptorSize,
                                           UINT32 *DescriptorVersion);

struct GcdMemorySpaceDescriptor {
  UINT64 BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  UINT32 GcdMemoryType;
  UINT32 Pad;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
VOR_ASSERT_SIZE(GcdMemorySpaceDescriptor, 56);
constexpr UINT32 kGcdMemoryMappedIo = 3;
typedef EFI_STATUS(EFIAPI *GetMemorySpaceMapFn)(UINTN *Count, GcdMemorySpaceDescriptor **Map);
constexpr UINTN kDxeServicesGetMemorySpaceMapOffset = 24 + 6 * 8;

struct ConfigurationTableEntry {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

struct Range {
  UINT64 Base;
  UINT64 Limit;  // exclusive
};

constexpr UINTN kMaxRanges = 256;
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
  EFI_SMRAM_DESCRIPTOR Smram[16];
  UINTN SmramCount;
  Range Reachable[kMaxRanges];  // memory the locked SMM page tables still map
  UINTN ReachableCount;
  bool MemoryMapLocked;  // Reachable is in force
  Range Mmio[kMaxRanges];
  UINTN MmioCount;
  SwHandler Handlers[kMaxSwHandlers];
  SMM_BUFFER_VALIDATION_PROTOCOL Validation;
  EFI_SMM_SW_DISPATCH2_PROTOCOL SwDispatch;
  EFI_HANDLE ValidationHandle;
  EFI_HANDLE SwDispatchHandle;
  EFI_HANDLE DxeMarkerHandle;
  UINTN MarkerInterface;
};
KitState gKit;

bool RangeEnd(UINT64 Address, UINT64 Length, UINT64 *End) {
  *End = Address + Length;
  return *End >= Address;
}

bool OverlapsSmram(UINT64 Address, UINT64 End) {
  for (UINTN Index = 0; Index < gKit.SmramCount; Index++) {
    UINT64 Base = gKit.Smram[Index].CpuStart;
    UINT64 Limit = Base + gKit.Smram[Index].PhysicalSize;
    if (Address < Limit && Base < End) {
      return true;
    }
    // A zero-length range at the very start of SMRAM still names SMRAM.
    if (Address == End && Address >= Base && Address < Limit) {
      return true;
    }
  }
  return false;
}

bool InsideRanges(const Range *Ranges, UINTN Count, UINT64 Address, UINT64 End) {
  // Ranges are merged when captured, so one range must hold the whole buffer.
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Address >= Ranges[Index].Base && End <= Ranges[Index].Limit) {
      return true;
    }
  }
  return false;
}

EFI_STATUS EFIAPI ValidateMemoryBuffer(UINT64 Address, UINT64 Length) {
  UINT64 End;
  if (!RangeEnd(Address, Length, &End) || OverlapsSmram(Address, End)) {
    return EFI_SECURITY_VIOLATION;
  }
  if (gKit.MemoryMapLocked && Length != 0 && !InsideRanges(gKit.Reachable, gKit.ReachableCount, Address, End)) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ValidateMmioBuffer(UINT64 Address, UINT64 Length) {
  UINT64 End;
  if (!RangeEnd(Address, Length, &End) || Length == 0 || OverlapsSmram(Address, End)) {
    return EFI_SECURITY_VIOLATION;
  }
  return InsideRanges(gKit.Mmio, gKit.MmioCount, Address, End) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

VOID AddRange(Range *Ranges, UINTN *Count, UINT64 Base, UINT64 Limit) {
  // Descriptors come sorted; a range that starts where the last ends extends it.
  if (*Count != 0 && Ranges[*Count - 1].Limit == Base) {
    Ranges[*Count - 1].Limit = Limit;
    return;
  }
  if (*Count < kMaxRanges) {
    Ranges[*Count].Base = Base;
    Ranges[*Count].Limit = Limit;
    (*Count)++;
  }
}

bool StaysMapped(UINT32 Type) {
  return Type == EfiReservedMemoryType || Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData ||
         Type == EfiACPIMemoryNVS || Type == EfiACPIReclaimMemory;
}

// The UEFI memory map as it stands at End of DXE: memory allocated later, or
// of a type the SMM page tables drop at ready-to-lock, is refused from then on.
VOID CaptureMemoryMap() {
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
  gKit.ReachableCount = 0;
  for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
    const MemoryDescriptor *Entry = (const MemoryDescriptor *)((UINT8 *)Buffer + Offset);
    if (StaysMapped(Entry->Type)) {
      AddRange(gKit.Reachable, &gKit.ReachableCount, Entry->PhysicalStart,
               Entry->PhysicalStart + Entry->NumberOfPages * EFI_PAGE_SIZE);
    }
  }
  gKit.Smst->SmmFreePool(Buffer);
  gKit.MemoryMapLocked = true;
  KitPrint("VorQemuPlatformSmm: memory rule locked, %u reachable ranges\n", (UINT32)gKit.ReachableCount);
}

VOID CaptureMmioMap() {
  const ConfigurationTableEntry *Tables = (const ConfigurationTableEntry *)gKit.SystemTable->ConfigurationTable;
  UINT8 *DxeServices = nullptr;
  for (UINTN Index = 0; Index < gKit.SystemTable->NumberOfTableEntries; Index++) {
    if (VorGuidEqual(Tables[Index].VendorGuid, gEfiDxeServicesTableGuid)) {
      DxeServices = (UINT8 *)Tables[Index].VendorTable;
    }
  }
  if (DxeServices == nullptr) {
    KitPrint("VorQemuPlatformSmm: no DXE services table\n");
    return;
  }
  GetMemorySpaceMapFn GetMemorySpaceMap = *(GetMemorySpaceMapFn *)(DxeServices + kDxeServicesGetMemorySpaceMapOffset);
  UINTN Count = 0;
  GcdMemorySpaceDescriptor *Map = nullptr;
  EFI_STATUS Status = GetMemorySpaceMap(&Count, &Map);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuPlatformSmm: GetMemorySpaceMap %r\n", Status);
    return;
  }
  gKit.MmioCount = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Map[Index].GcdMemoryType == kGcdMemoryMappedIo) {
      AddRange(gKit.Mmio, &gKit.MmioCount, Map[Index].BaseAddress, Map[Index].BaseAddress + Map[Index].Length);
    }
  }
  gKit.BootServices->FreePool(Map);
  KitPrint("VorQemuPlatformSmm: %u MMIO ranges allowed\n", (UINT32)gKit.MmioCount);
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
EFI_STATUS EFIAPI OnEndOfDxe(const EFI_GUID *, VOID *, EFI_HANDLE) {
  CaptureMmioMap();
  CaptureMemoryMap();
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
  UINTN Size = sizeof(gKit.Smram);
  Status = Access->GetCapabilities(Access, &Size, gKit.Smram);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuPlatformSmm: GetCapabilities %r\n", Status);
    return Status;
  }
  gKit.SmramCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  UINT64 Self = (UINT64)(UINTN)&gKit;
  bool SelfInSmram = OverlapsSmram(Self, Self + sizeof(gKit));
  KitPrint("VorQemuPlatformSmm: entry, InSmm %u, image data at 0x%lx %a SMRAM (%u ranges)\n", (UINT32)InSmram, Self,
           SelfInSmram ? "inside" : "OUTSIDE", (UINT32)gKit.SmramCount);
  for (UINTN Index = 0; Index < gKit.SmramCount; Index++) {
    KitPrint("VorQemuPlatformSmm: SMRAM 0x%lx size 0x%lx state 0x%lx\n", gKit.Smram[Index].CpuStart,
             gKit.Smram[Index].PhysicalSize, gKit.Smram[Index].RegionState);
  }
  CaptureMmioMap();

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
