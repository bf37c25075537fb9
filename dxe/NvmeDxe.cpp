// NvmeDxe: the DXE-phase NVMe driver a platform ships beside NvmeSmm. A UEFI
// driver-model driver for PCI NVMe controllers (class 01/08/02) built on the
// freestanding logic beside it in dxe/, the same code the simulator tests:
//
//  - Start brings the controller up with an admin queue and I/O queue pair 1,
//    identifies its namespaces, installs NVM Express Pass Thru on the
//    controller's handle and Block I/O, Block I/O 2, Disk Info, a device
//    path (the controller's PCI path and the NVMe namespace node) and, when
//    the controller has security commands, Storage Security Command on a
//    child handle per active namespace, and hands the controller and
//    namespace records to NvmeSmm through SMM communication. From then on
//    both drivers run commands on the same queues through the shared queue
//    state.
//  - The image handle carries the driver binding, Component Name 2 and
//    Component Name (a name for the driver, each controller and each
//    namespace) and Driver Supported EFI Version.
//  - Everything NvmeSmm touches at run time (queues, queue state, records,
//    PRP-list pages, bounce and metadata buffers, the communication buffer)
//    lies in the controller's common buffer from its PCI I/O
//    (AllocateBuffer, EfiRuntimeServicesData below 4 GiB, which the OS keeps
//    after ExitBootServices); what the controller reaches of it is mapped
//    with Map(BusMasterCommonBuffer), and the device addresses the mappings
//    answer are what the records carry in their ...Mapped fields. NvmeSmm can reach only memory that was of such
//    a type when the SMM page tables were locked (ready-to-lock) and that
//    the platform's buffer check took as outside memory at End of DXE;
//    on this platform, as on most, the boot manager connects the
//    controllers after both. So pages are set aside per NVMe function when
//    its PCI I/O appears (PCI enumeration, before End of DXE), for the most
//    a controller may need; Start takes what this controller and its
//    namespaces do need and gives the rest back. No NVMe function, no
//    memory. A controller that appears after End of DXE gets its pages at
//    Start and serves Block I/O, but is not handed to NvmeSmm.
//  - Before the platform resets, every controller's volatile write cache is
//    flushed and the controller shut down normally (reset notification); at
//    ExitBootServices the caches are flushed and the controllers stay
//    running for NvmeSmm.
//  - Whatever a person should know (a controller or namespace not served,
//    the controller driven by another driver) is written to the console
//    and reported as a status code.
//  - A controller once handed over belongs to NvmeSmm too, until the OS
//    runs: Stop removes the children but leaves the controller enabled, its
//    queues in place and bus mastering on, and a later Start on the same PCI
//    function takes the same controller back without a reset. If another
//    driver reset it or gave it queues of its own meanwhile, or a command of
//    ours timed out and the reset after it failed, Start puts it back onto
//    the pages NvmeSmm's records name.
//  - Commands wait as long as a slow device takes (I/O 30 s, admin 60 s,
//    controller states CAP.TO), measured on a timer event; one that does not
//    complete resets the controller onto the same queue pages at once, so
//    neither driver's next command waits on the slot the lost one holds.
//  - A bus driver of the driver model: a RemainingDevicePath of an end node
//    starts the controller with no child, one of an NVMe namespace node
//    creates that namespace's child only, and a later Start creates the
//    children a child-only Stop (or an earlier Start) left out.
#include "Nvme/Identify.h"
#include "Pi/Protocols.h"
#include "Uefi/DriverModel.h"
#include "Uefi/StorageProtocols.h"
#include "dxe/DxeBlockIo.h"
#include "dxe/DxeDiskInfo.h"
#include "dxe/DxeMessages.h"
#include "dxe/DxeNames.h"
#include "dxe/DxeNvmePeer.h"
#include "dxe/DxePassThru.h"
#include "dxe/DxeStorageSecurity.h"
#include "dxe/PageReservations.h"
#include "dxe/PeerArena.h"

namespace {

constexpr UINT32 kMaxControllers = 8;
// ConnectController tries drivers by their binding Version, highest first.
// The firmware's own NVMe driver, and any other a vendor ships, carries a
// version of the IHV range (0x10 to 0xFFFFFFEF: the firmware's own has
// 0x10); NvmeDxe is the platform's driver for its NVMe controllers, built
// into its firmware volume for NvmeSmm's sake, and takes the first value of
// the platform range, so it is tried first and owns the controllers.
constexpr UINT32 kDriverVersion = 0xFFFFFFF0;
constexpr UINT8 kNvmeBar = 0;  // BAR0/BAR1: the 64-bit register space
constexpr UINTN kCommBufferPages = 2;
static_assert(kCommBufferPages * EFI_PAGE_SIZE >= EFI_SMM_COMMUNICATE_HEADER_SIZE + DXE_TO_SMM_NAMESPACE_BUFFER_SIZE,
              "the communication buffer holds the largest hand-off message");
constexpr UINTN kPassThruPages = 1;  // Pass Thru's PRP-list page

struct NamespaceChild {
  NVME_PEER_BLOCK_DEVICE Device;
  NVME_PEER_DISK_INFO DiskInfo;
  NVME_PEER_STORAGE_SECURITY Security;
  BOOLEAN HasSecurity;  // the controller takes Security Send and Receive
  CHAR16 Name[NVME_PEER_NAME_LENGTH];
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // boot-services pool
};

struct ControllerContext {
  NVME_PEER_ENVIRONMENT Env;  // Env.Context points back here
  EFI_PCI_IO_PROTOCOL *PciIo;
  EFI_HANDLE Handle;
  UINT64 Bar;
  EFI_DEVICE_PATH_PROTOCOL *ParentPath;  // opened by driver while bound
  UINTN ParentSize;
  NVME_PEER_PCI_LOCATION Where;
  NVME_PEER_ARENA Pages;  // this controller's pages: queues, records, buffers
  UINT8 *CommBuffer;      // EFI_SMM_COMMUNICATE_HEADER + the largest hand-off message, in Pages
  BOOLEAN LatePages;      // Pages were taken after End of DXE: nothing goes to NvmeSmm
  EFI_EVENT Timer;        // the peer's clock: a timer event, looked at with CheckEvent
  BOOLEAN TimerFired;
  BOOLEAN BroughtUp;  // the peer runs the controller; its records are in Pages
  BOOLEAN Bound;      // started on its handle now, Pass Thru installed on it
  NVME_DXE_PEER Peer;
  NVME_PEER_PASS_THRU PassThru;
  CHAR16 Name[NVME_PEER_NAME_LENGTH];
  NamespaceChild Children[NVME_PEER_MAX_NAMESPACES];
};

struct DriverState {
  EFI_HANDLE ImageHandle;
  EFI_BOOT_SERVICES *Bs;
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  EFI_COMPONENT_NAME2_PROTOCOL Name2;
  EFI_COMPONENT_NAME_PROTOCOL Name;
  EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL SupportedVersion;
  EFI_SYSTEM_TABLE *St;
  VOID *PciIoRegistration;
  NVME_PAGE_SOURCE PageSource;
  NVME_PAGE_RESERVATIONS Reservations;
  EFI_RESET_NOTIFICATION_PROTOCOL *ResetNotification;  // registered with, until ExitBootServices
  BOOLEAN Quiet;                                       // no messages: ExitBootServices or a reset runs
  ControllerContext Controllers[kMaxControllers];
};
DriverState gDxe;

// ---- the peer's environment on boot services and PCI I/O ----------------------------------
ControllerContext *ContextOf(NVME_PEER_ENVIRONMENT *This) { return (ControllerContext *)This->Context; }

// The one place the controller's DMA pages come from: its own run of
// reserved pages (see TakeControllerPages).
EFI_STATUS EFIAPI EnvAllocatePages(NVME_PEER_ENVIRONMENT *This, UINTN Pages, UINT64 *Address) {
  return NvmePeerArenaTake(&ContextOf(This)->Pages, Pages, Address);
}
// A failed start's pages, given back newest first.
VOID EFIAPI EnvFreePages(NVME_PEER_ENVIRONMENT *This, UINT64 Address, UINTN Pages) {
  NvmePeerArenaGiveBack(&ContextOf(This)->Pages, Address, Pages);
}

UINT32 EFIAPI EnvMmioRead32(NVME_PEER_ENVIRONMENT *This, UINT64 Address) {
  ControllerContext *C = ContextOf(This);
  UINT32 Value = 0xFFFFFFFFU;
  C->PciIo->Mem.Read(C->PciIo, EfiPciIoWidthUint32, kNvmeBar, Address - C->Bar, 1, &Value);
  return Value;
}

VOID EFIAPI EnvMmioWrite32(NVME_PEER_ENVIRONMENT *This, UINT64 Address, UINT32 Value) {
  ControllerContext *C = ContextOf(This);
  C->PciIo->Mem.Write(C->PciIo, EfiPciIoWidthUint32, kNvmeBar, Address - C->Bar, 1, &Value);
}

VOID EFIAPI EnvStall(NVME_PEER_ENVIRONMENT *, UINTN Microseconds) { gDxe.Bs->Stall(Microseconds); }

// The clock of the peer's waits: a one-shot timer event. The firmware's
// timer interrupt signals it whatever the TPL below TPL_HIGH_LEVEL (our
// commands run at TPL_NOTIFY), and CheckEvent reads it without notification
// functions; a signal once seen is kept, since CheckEvent clears it. Where
// no event can be had, the peer's waits end by the stalls they count.
VOID EFIAPI EnvStartTimer(NVME_PEER_ENVIRONMENT *This, UINT64 Microseconds) {
  ControllerContext *C = ContextOf(This);
  C->TimerFired = FALSE;
  if (C->Timer != nullptr) {
    ((EFI_SET_TIMER)gDxe.Bs->SetTimer)(C->Timer, TimerRelative, Microseconds * 10);  // 100 ns units
  }
}
BOOLEAN EFIAPI EnvTimerExpired(NVME_PEER_ENVIRONMENT *This) {
  ControllerContext *C = ContextOf(This);
  if (!C->TimerFired && C->Timer != nullptr && ((EFI_CHECK_EVENT)gDxe.Bs->CheckEvent)(C->Timer) == EFI_SUCCESS) {
    C->TimerFired = TRUE;
  }
  return C->TimerFired;
}

EFI_STATUS EFIAPI EnvAllocatePool(NVME_PEER_ENVIRONMENT *, UINTN Bytes, VOID **Buffer) {
  return gDxe.Bs->AllocatePool(EfiBootServicesData, Bytes, Buffer);
}

EFI_STATUS EFIAPI EnvCommunicate(NVME_PEER_ENVIRONMENT *This, const EFI_GUID *Guid, VOID *Buffer, UINTN Size) {
  UINT8 *CommBuffer = ContextOf(This)->CommBuffer;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  EFI_STATUS Status = gDxe.Bs->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, (VOID **)&Communication);
  if (EFI_ERROR(Status)) {
    return Status;  // no SMM on this platform: Block I/O is all there is
  }
  if (Size > kCommBufferPages * EFI_PAGE_SIZE - EFI_SMM_COMMUNICATE_HEADER_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  EFI_SMM_COMMUNICATE_HEADER *Header = (EFI_SMM_COMMUNICATE_HEADER *)CommBuffer;
  Header->HeaderGuid = *Guid;
  Header->MessageLength = Size;
  const UINT8 *From = (const UINT8 *)Buffer;
  for (UINTN I = 0; I < Size; I++) {
    CommBuffer[EFI_SMM_COMMUNICATE_HEADER_SIZE + I] = From[I];
  }
  UINTN CommSize = EFI_SMM_COMMUNICATE_HEADER_SIZE + Size;
  return Communication->Communicate(Communication, CommBuffer, &CommSize);
}

EFI_STATUS EFIAPI EnvMap(NVME_PEER_ENVIRONMENT *This, BOOLEAN DeviceWrites, UINT64 HostAddress, UINTN *Bytes,
                         UINT64 *DeviceAddress, VOID **Mapping) {
  ControllerContext *C = ContextOf(This);
  return C->PciIo->Map(C->PciIo, DeviceWrites ? EfiPciIoOperationBusMasterWrite : EfiPciIoOperationBusMasterRead,
                       (VOID *)(UINTN)HostAddress, Bytes, DeviceAddress, Mapping);
}

VOID EFIAPI EnvUnmap(NVME_PEER_ENVIRONMENT *This, VOID *Mapping) {
  ControllerContext *C = ContextOf(This);
  C->PciIo->Unmap(C->PciIo, Mapping);
}

// The controller's queues, lists and buffers: pages of its common buffer
// (PCI I/O AllocateBuffer, see ReservePages) mapped for reads and writes
// both. The device address the mapping answers is what the records carry;
// a mapping that covers less than the run is of no use to a queue.
EFI_STATUS EFIAPI EnvMapCommon(NVME_PEER_ENVIRONMENT *This, UINT64 Host, UINTN Pages, UINT64 *DeviceAddress,
                               VOID **Mapping) {
  ControllerContext *C = ContextOf(This);
  const UINTN Wanted = Pages * EFI_PAGE_SIZE;
  UINTN Bytes = Wanted;
  EFI_STATUS Status = C->PciIo->Map(C->PciIo, EfiPciIoOperationBusMasterCommonBuffer, (VOID *)(UINTN)Host, &Bytes,
                                    DeviceAddress, Mapping);
  if (!EFI_ERROR(Status) && Bytes < Wanted) {
    C->PciIo->Unmap(C->PciIo, *Mapping);
    Status = EFI_OUT_OF_RESOURCES;
  }
  return Status;
}

// Block I/O may be called from TPL_CALLBACK; a notification at a higher
// level calling it again must not land in the middle of our command.
UINTN EFIAPI EnvEnter(NVME_PEER_ENVIRONMENT *) { return ((EFI_RAISE_TPL)gDxe.Bs->RaiseTPL)(TPL_NOTIFY); }
VOID EFIAPI EnvLeave(NVME_PEER_ENVIRONMENT *, UINTN Token) { ((EFI_RESTORE_TPL)gDxe.Bs->RestoreTPL)(Token); }
VOID EFIAPI EnvSignal(NVME_PEER_ENVIRONMENT *, EFI_EVENT Event) { gDxe.Bs->SignalEvent(Event); }

// ---- messages ------------------------------------------------------------------------------
// A line for a person: on the console, when there is one, and as a status
// code, which reaches whatever log the platform keeps.
VOID Say(const NVME_PEER_PCI_LOCATION *Where, UINT32 Event, UINT32 Nsid, UINT64 Detail) {
  if (gDxe.Quiet) {
    return;  // at ExitBootServices or in the reset path the console is no longer ours to use
  }
  CHAR16 Text[NVME_PEER_MESSAGE_LENGTH];
  NvmePeerMessage(Text, Where, Event, Nsid, Detail);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)gDxe.St->ConOut;
  if (ConOut != nullptr) {
    ConOut->OutputString(ConOut, Text);
  }
  EFI_STATUS_CODE_PROTOCOL *StatusCode = nullptr;
  if (!EFI_ERROR(gDxe.Bs->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, (VOID **)&StatusCode))) {
    EFI_STATUS_CODE_STRING_DATA Data = {};
    Data.DataHeader.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
    Data.DataHeader.Size = sizeof(Data) - sizeof(EFI_STATUS_CODE_DATA);
    Data.DataHeader.Type = gEfiStatusCodeDataTypeStringGuid;
    Data.StringType = EFI_STRING_UNICODE;
    Data.String = Text;
    StatusCode->ReportStatusCode(EFI_DEBUG_CODE, EFI_SOFTWARE_DXE_BS_DRIVER, 0, nullptr, &Data.DataHeader);
  }
}

VOID EFIAPI EnvReport(NVME_PEER_ENVIRONMENT *This, UINT32 Event, UINT32 Nsid, UINT64 Detail) {
  Say(&ContextOf(This)->Where, Event, Nsid, Detail);
}

VOID InitEnvironment(ControllerContext *C) {
  C->Env.Context = C;
  C->Env.AllocatePages = EnvAllocatePages;
  C->Env.MmioRead32 = EnvMmioRead32;
  C->Env.MmioWrite32 = EnvMmioWrite32;
  C->Env.Stall = EnvStall;
  C->Env.Communicate = EnvCommunicate;
  C->Env.Map = EnvMap;
  C->Env.Unmap = EnvUnmap;
  C->Env.Enter = EnvEnter;
  C->Env.Leave = EnvLeave;
  C->Env.SignalEvent = EnvSignal;
  C->Env.FreePages = EnvFreePages;
  C->Env.AllocatePool = EnvAllocatePool;
  C->Env.MapCommon = EnvMapCommon;
  C->Env.Report = EnvReport;
  C->Env.StartTimer = EnvStartTimer;
  C->Env.TimerExpired = EnvTimerExpired;
  // Made now, not at a wait: the waits at ExitBootServices may allocate nothing.
  if (C->Timer == nullptr && EFI_ERROR(gDxe.Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &C->Timer))) {
    C->Timer = nullptr;
  }
}

// ---- helpers -------------------------------------------------------------------------------
EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID **Interface, EFI_HANDLE Agent,
                        EFI_HANDLE Controller, UINT32 Attributes) {
  return ((EFI_OPEN_PROTOCOL)gDxe.Bs->OpenProtocol)(Handle, &Guid, Interface, Agent, Controller, Attributes);
}
EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  return ((EFI_CLOSE_PROTOCOL)gDxe.Bs->CloseProtocol)(Handle, &Guid, Agent, Controller);
}

BOOLEAN IsNvmeClass(const UINT8 ClassCode[3]) {
  return ClassCode[2] == PCI_CLASS_MASS_STORAGE && ClassCode[1] == PCI_SUBCLASS_NON_VOLATILE_MEMORY &&
         ClassCode[0] == PCI_INTERFACE_NVME;
}

// The PCI location of the function behind Handle's PCI I/O, if it is an
// NVMe controller.
BOOLEAN NvmeFunctionAt(EFI_HANDLE Handle, NVME_PEER_PCI_LOCATION *Where) {
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  UINT8 ClassCode[3] = {0, 0, 0};
  if (EFI_ERROR(gDxe.Bs->HandleProtocol(Handle, &gEfiPciIoProtocolGuid, (VOID **)&PciIo)) ||
      EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CONFIG_CLASS_CODE_OFFSET, 3, ClassCode)) ||
      !IsNvmeClass(ClassCode)) {
    return FALSE;
  }
  *Where = {};
  PciIo->GetLocation(PciIo, &Where->Segment, &Where->Bus, &Where->Device, &Where->Function);
  return TRUE;
}

BOOLEAN IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == EFI_DEVICE_PATH_TYPE_END && Node->SubType == EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE;
}
BOOLEAN IsNamespaceNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == EFI_DEVICE_PATH_TYPE_MESSAGING && Node->SubType == EFI_DEVICE_PATH_SUBTYPE_NVME_NAMESPACE &&
         (Node->Length[0] | (Node->Length[1] << 8)) == sizeof(NVME_NAMESPACE_DEVICE_PATH);
}
// NSID 0 names no namespace, FFFFFFFFh all of them: neither is a child.
BOOLEAN IsNamespaceId(UINT32 Nsid) { return Nsid != 0 && Nsid != 0xFFFFFFFFU; }

// What RemainingDevicePath asks of a start.
enum class ChildrenWanted { All, None, One, Foreign };
struct ChildRequest {
  ChildrenWanted Wanted;
  UINT32 NamespaceId;  // of One
};
ChildRequest ReadRemainingPath(const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  if (Remaining == nullptr) {
    return {ChildrenWanted::All, 0};
  }
  if (IsEndNode(Remaining)) {
    return {ChildrenWanted::None, 0};
  }
  if (IsNamespaceNode(Remaining)) {
    const UINT32 Nsid = ((const NVME_NAMESPACE_DEVICE_PATH *)Remaining)->NamespaceId;
    if (IsNamespaceId(Nsid)) {
      return {ChildrenWanted::One, Nsid};
    }
  }
  return {ChildrenWanted::Foreign, 0};
}

// The peer's index of an active namespace, or NVME_PEER_MAX_NAMESPACES.
UINT32 NamespaceIndex(const ControllerContext *C, UINT32 Nsid) {
  for (UINT32 Index = 0; Index < C->Peer.NamespaceCount; Index++) {
    if (C->Peer.Namespaces[Index]->NamespaceId == Nsid) {
      return Index;
    }
  }
  return NVME_PEER_MAX_NAMESPACES;
}
BOOLEAN HasChild(const ControllerContext *C, UINT32 Index) { return C->Children[Index].Handle != nullptr; }

// A start asked for this could still create a child.
BOOLEAN ChildMissing(const ControllerContext *C, const ChildRequest &Request) {
  if (Request.Wanted == ChildrenWanted::One) {
    const UINT32 Index = NamespaceIndex(C, Request.NamespaceId);
    return Index != NVME_PEER_MAX_NAMESPACES && !HasChild(C, Index);
  }
  if (Request.Wanted == ChildrenWanted::All) {
    for (UINT32 Index = 0; Index < C->Peer.NamespaceCount; Index++) {
      if (!HasChild(C, Index)) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

// The register space's physical base, from the BAR's address descriptor.
EFI_STATUS FindRegisterSpace(EFI_PCI_IO_PROTOCOL *PciIo, UINT64 *Bar) {
  UINT64 Supports = 0;
  VOID *Resources = nullptr;
  EFI_STATUS Status = PciIo->GetBarAttributes(PciIo, kNvmeBar, &Supports, &Resources);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR *Descriptor = (const ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR *)Resources;
  Status = EFI_UNSUPPORTED;
  if (Descriptor->Descriptor == ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR_TAG &&
      Descriptor->ResourceType == ACPI_ADDRESS_SPACE_TYPE_MEMORY && Descriptor->AddressRangeMin != 0) {
    *Bar = Descriptor->AddressRangeMin;
    Status = EFI_SUCCESS;
  }
  gDxe.Bs->FreePool(Resources);
  return Status;
}

BOOLEAN SameLocation(const NVME_PEER_PCI_LOCATION &A, const NVME_PEER_PCI_LOCATION &B) {
  return A.Segment == B.Segment && A.Bus == B.Bus && A.Device == B.Device && A.Function == B.Function;
}

// A context belongs to a PCI function from its first start on: it keeps
// that function's pages, also when the bring-up failed, for the next try.
BOOLEAN HasPages(const ControllerContext &C) { return C.Pages.Limit != 0; }
ControllerContext *FindByLocation(UINTN Segment, UINTN Bus, UINTN Device, UINTN Function) {
  for (ControllerContext &C : gDxe.Controllers) {
    if ((C.BroughtUp || HasPages(C)) && SameLocation(C.Where, {Segment, Bus, Device, Function})) {
      return &C;
    }
  }
  return nullptr;
}
ControllerContext *FindFree() {
  for (ControllerContext &C : gDxe.Controllers) {
    if (!C.BroughtUp && !HasPages(C)) {
      return &C;
    }
  }
  return nullptr;
}

ControllerContext *FindBound(EFI_HANDLE Controller) {
  for (ControllerContext &C : gDxe.Controllers) {
    if (C.Bound && C.Handle == Controller) {
      return &C;
    }
  }
  return nullptr;
}

// ---- pages ----------------------------------------------------------------------------------
// The most one controller takes: the peer's pages at the largest page size
// and with every namespace it serves, the communication buffer and Pass
// Thru's list page.
UINTN ControllerPagesWanted() { return NvmePeerPagesWanted(nullptr) + kCommBufferPages + kPassThruPages; }

// The PCI I/O of the NVMe function at Where, as installed now (after the
// PCI bus was connected again it is a new one), or nullptr.
EFI_PCI_IO_PROTOCOL *PciIoAt(const NVME_PEER_PCI_LOCATION &Where) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_PCI_IO_PROTOCOL *Found = nullptr;
  if (EFI_ERROR(gDxe.Bs->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Count && Found == nullptr; Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    if (!EFI_ERROR(gDxe.Bs->HandleProtocol(Handles[Index], &gEfiPciIoProtocolGuid, (VOID **)&PciIo)) &&
        !EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function)) && Segment == Where.Segment &&
        Bus == Where.Bus && Device == Where.Device && Function == Where.Function) {
      Found = PciIo;
    }
  }
  gDxe.Bs->FreePool(Handles);
  return Found;
}

// The function's common buffer, from its PCI I/O: on a platform with DMA
// protection (an IOMMU) or memory encryption only such memory can be
// mapped for the controller to reach both ways. Its type is
// EfiRuntimeServicesData: PCI I/O gives boot-services or runtime-services
// data only, and NvmeSmm uses these pages after the OS took over, which
// boot-services memory does not survive. Without dual-address-cycle
// attributes it lies below 4 GiB (the records carry 32-bit-clean addresses
// for the legacy service). 0 when it cannot be had.
UINT64 EFIAPI ReservePages(NVME_PAGE_SOURCE *, const NVME_PEER_PCI_LOCATION *Where, UINTN Pages) {
  EFI_PCI_IO_PROTOCOL *PciIo = PciIoAt(*Where);
  VOID *Host = nullptr;
  if (PciIo == nullptr ||
      EFI_ERROR(PciIo->AllocateBuffer(PciIo, AllocateAnyPages, EfiRuntimeServicesData, Pages, &Host, 0))) {
    return 0;
  }
  return (UINT64)(UINTN)Host;
}
// Back through the function's PCI I/O; should the function have gone, the
// pages are plain pages to the firmware.
VOID EFIAPI ReleasePages(NVME_PAGE_SOURCE *, const NVME_PEER_PCI_LOCATION *Where, UINT64 Address, UINTN Pages) {
  EFI_PCI_IO_PROTOCOL *PciIo = PciIoAt(*Where);
  if (PciIo == nullptr || EFI_ERROR(PciIo->FreeBuffer(PciIo, Pages, (VOID *)(UINTN)Address))) {
    gDxe.Bs->FreePages(Address, Pages);
  }
}

// An NVMe function has shown up: pages set aside for it while SMM can
// still be given them.
VOID Reserve(const NVME_PEER_PCI_LOCATION &Where) {
  if (NvmeReservePagesFor(&gDxe.Reservations, &Where) == EFI_OUT_OF_RESOURCES) {
    Say(&Where, NvmePeerControllerWithoutPages, 0, 0);
  }
}

// The controller's pages (see PageReservations.h), kept by its context from
// its first start on; the communication buffer comes first, the peer's
// pages after it.
EFI_STATUS TakeControllerPages(ControllerContext *C) {
  if (HasPages(*C)) {
    return EFI_SUCCESS;  // kept since an earlier start that failed
  }
  if (EFI_ERROR(NvmeTakePagesFor(&gDxe.Reservations, &C->Where, &C->Pages, &C->LatePages))) {
    Say(&C->Where, NvmePeerControllerWithoutPages, 0, 0);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT64 Comm = 0;
  NvmePeerArenaTake(&C->Pages, kCommBufferPages, &Comm);
  C->CommBuffer = (UINT8 *)(UINTN)Comm;
  if (C->LatePages) {
    Say(&C->Where, NvmePeerControllerAfterEndOfDxe, 0, 0);
  }
  return EFI_SUCCESS;
}

// Memory decoding and bus mastering on, through the PCI I/O this start was
// given (after the PCI bus was connected again it is a new one). What was
// on before goes to *Before.
EFI_STATUS EnableDevice(EFI_PCI_IO_PROTOCOL *PciIo, UINT64 *Before) {
  *Before = 0;
  PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, Before);
  UINT64 Supported = 0;
  PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Supported);
  const UINT64 Wanted = EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER |
                        (Supported & EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE);
  return PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, Wanted, nullptr);
}

VOID RegisterForReset();

// First start on this function: the controller brought up, every namespace
// given its Block I/O, and the records handed to NvmeSmm. A failed bring-up
// leaves the controller disabled and its pages with its context, for the
// next start to take again. Without
// SMM communication, or with NvmeSmm refusing a record (each status is in
// the peer's HandOffStatus), the controller still serves Block I/O.
EFI_STATUS BringUp(ControllerContext *C, UINT32 ControllerNumber) {
  EFI_STATUS Status = FindRegisterSpace(C->PciIo, &C->Bar);
  if (!EFI_ERROR(Status)) {
    Status = TakeControllerPages(C);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  InitEnvironment(C);
  NVME_PEER_OPTIONS Options;
  NvmePeerDefaultOptions(&Options);
  Options.ControllerNumber = (UINT16)ControllerNumber;
  Options.FirstLegacyDeviceNumber = (UINT8)(0x80 + ControllerNumber * NVME_PEER_MAX_NAMESPACES);
  Status = NvmePeerStart(&C->Peer, &C->Env, C->Bar, &Options);
  if (EFI_ERROR(Status)) {
    return Status == EFI_OUT_OF_RESOURCES ? Status : EFI_DEVICE_ERROR;
  }
  // Pass Thru's PRP-list page comes from the arena too; without it the
  // controller still serves Block I/O, with neither Pass Thru nor Storage
  // Security.
  const BOOLEAN PassThru = !EFI_ERROR(NvmePeerInitPassThru(&C->PassThru, &C->Peer));
  NvmePeerControllerName(C->Name, &C->Peer);
  for (UINT32 Index = 0; Index < C->Peer.NamespaceCount; Index++) {
    NamespaceChild *Child = &C->Children[Index];
    NvmePeerInitBlockDevice(&Child->Device, &C->Peer, Index);
    NvmePeerInitDiskInfo(&Child->DiskInfo, &C->Peer, Index);
    Child->HasSecurity = PassThru && !EFI_ERROR(NvmePeerInitStorageSecurity(&Child->Security, &C->PassThru, Index));
    NvmePeerNamespaceName(Child->Name, &C->Peer, Index);
  }
  C->BroughtUp = TRUE;
  NvmeGiveBackUnusedPages(&gDxe.Reservations, &C->Where, &C->Pages);
  RegisterForReset();
  if (!C->LatePages) {
    NvmePeerHandOff(&C->Peer);
  }
  return EFI_SUCCESS;
}

// A child's protocols go on and off together; Storage Security only where
// the controller has security commands.
EFI_STATUS UninstallChildProtocols(NamespaceChild *Child) {
  const auto Uninstall = (EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)gDxe.Bs->UninstallMultipleProtocolInterfaces;
  if (Child->HasSecurity) {
    return Uninstall(Child->Handle, &gEfiDevicePathProtocolGuid, Child->DevicePath, &gEfiBlockIoProtocolGuid,
                     &Child->Device.BlockIo, &gEfiBlockIo2ProtocolGuid, &Child->Device.BlockIo2,
                     &gEfiDiskInfoProtocolGuid, &Child->DiskInfo.DiskInfo, &gEfiStorageSecurityCommandProtocolGuid,
                     &Child->Security.Security, nullptr);
  }
  return Uninstall(Child->Handle, &gEfiDevicePathProtocolGuid, Child->DevicePath, &gEfiBlockIoProtocolGuid,
                   &Child->Device.BlockIo, &gEfiBlockIo2ProtocolGuid, &Child->Device.BlockIo2,
                   &gEfiDiskInfoProtocolGuid, &Child->DiskInfo.DiskInfo, nullptr);
}
EFI_STATUS InstallChildProtocols(NamespaceChild *Child) {
  const auto Install = (EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)gDxe.Bs->InstallMultipleProtocolInterfaces;
  if (Child->HasSecurity) {
    return Install(&Child->Handle, &gEfiDevicePathProtocolGuid, Child->DevicePath, &gEfiBlockIoProtocolGuid,
                   &Child->Device.BlockIo, &gEfiBlockIo2ProtocolGuid, &Child->Device.BlockIo2,
                   &gEfiDiskInfoProtocolGuid, &Child->DiskInfo.DiskInfo, &gEfiStorageSecurityCommandProtocolGuid,
                   &Child->Security.Security, nullptr);
  }
  return Install(&Child->Handle, &gEfiDevicePathProtocolGuid, Child->DevicePath, &gEfiBlockIoProtocolGuid,
                 &Child->Device.BlockIo, &gEfiBlockIo2ProtocolGuid, &Child->Device.BlockIo2, &gEfiDiskInfoProtocolGuid,
                 &Child->DiskInfo.DiskInfo, nullptr);
}
VOID ForgetChild(NamespaceChild *Child) {
  gDxe.Bs->FreePool(Child->DevicePath);
  Child->DevicePath = nullptr;
  Child->Handle = nullptr;
}

// The child of namespace Index: its device path, Block I/O, Block I/O 2,
// Disk Info and Storage Security on a new handle that holds the controller's PCI I/O. A child that cannot
// be made whole is not made at all: what was installed is taken off again
// and the path freed. Only when that fails too (someone opened the child in
// between) does the child stay, its interfaces in this driver's memory.
EFI_STATUS InstallChild(ControllerContext *C, UINT32 Index) {
  NamespaceChild *Child = &C->Children[Index];
  const UINTN PathSize = NVME_PEER_NAMESPACE_PATH_SIZE(C->ParentSize);
  EFI_STATUS Status = gDxe.Bs->AllocatePool(EfiBootServicesData, PathSize, (VOID **)&Child->DevicePath);
  if (EFI_ERROR(Status)) {
    Child->DevicePath = nullptr;
    return Status;
  }
  NvmePeerBuildNamespacePath(Child->DevicePath, C->ParentPath, C->ParentSize, &C->Peer, Index);
  Child->Handle = nullptr;
  Status = InstallChildProtocols(Child);
  if (EFI_ERROR(Status)) {
    ForgetChild(Child);
    return Status;
  }
  // The child holds the controller's PCI I/O: the controller cannot be
  // stopped under it.
  VOID *Interface = nullptr;
  Status = OpenProtocol(C->Handle, gEfiPciIoProtocolGuid, &Interface, gDxe.Binding.DriverBindingHandle, Child->Handle,
                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status) && !EFI_ERROR(UninstallChildProtocols(Child))) {
    ForgetChild(Child);
  }
  return Status;
}

EFI_STATUS RemoveChild(ControllerContext *C, NamespaceChild *Child) {
  CloseProtocol(C->Handle, gEfiPciIoProtocolGuid, gDxe.Binding.DriverBindingHandle, Child->Handle);
  EFI_STATUS Status = UninstallChildProtocols(Child);
  if (EFI_ERROR(Status)) {
    VOID *Interface = nullptr;
    OpenProtocol(C->Handle, gEfiPciIoProtocolGuid, &Interface, gDxe.Binding.DriverBindingHandle, Child->Handle,
                 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return Status;
  }
  ForgetChild(Child);
  return EFI_SUCCESS;
}

// What Start answers for a child that could not be made: EFI_ALREADY_STARTED
// (another handle has the child's device path) would read as the controller
// being started already.
EFI_STATUS ChildFailure(EFI_STATUS Status) {
  return (!EFI_ERROR(Status) || Status == EFI_OUT_OF_RESOURCES) ? Status : EFI_DEVICE_ERROR;
}

// The children Request asks for that are not there yet. Either all of them
// are made or, when one fails, none: those made here are removed again and
// the failure answered.
EFI_STATUS CreateChildren(ControllerContext *C, const ChildRequest &Request) {
  if (Request.Wanted == ChildrenWanted::None) {
    return EFI_SUCCESS;
  }
  if (Request.Wanted == ChildrenWanted::One) {
    const UINT32 Index = NamespaceIndex(C, Request.NamespaceId);
    if (Index == NVME_PEER_MAX_NAMESPACES) {
      return EFI_NOT_FOUND;
    }
    return HasChild(C, Index) ? EFI_SUCCESS : ChildFailure(InstallChild(C, Index));
  }
  BOOLEAN Made[NVME_PEER_MAX_NAMESPACES] = {};
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 Index = 0; Index < C->Peer.NamespaceCount && !EFI_ERROR(Status); Index++) {
    if (!HasChild(C, Index)) {
      Status = InstallChild(C, Index);
      Made[Index] = !EFI_ERROR(Status);
    }
  }
  if (EFI_ERROR(Status)) {
    for (UINT32 Index = 0; Index < C->Peer.NamespaceCount; Index++) {
      if (Made[Index]) {
        RemoveChild(C, &C->Children[Index]);
      }
    }
    return ChildFailure(Status);
  }
  return EFI_SUCCESS;
}

// NVM Express Pass Thru on the controller's handle, for as long as the
// controller is bound (none when its PRP-list page could not be had).
BOOLEAN HasPassThru(const ControllerContext *C) { return C->PassThru.Signature == NVME_PEER_PASS_THRU_SIGNATURE; }
EFI_STATUS InstallPassThru(ControllerContext *C) {
  if (!HasPassThru(C)) {
    return EFI_SUCCESS;
  }
  return ((EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)gDxe.Bs->InstallMultipleProtocolInterfaces)(
      &C->Handle, &gEfiNvmExpressPassThruProtocolGuid, &C->PassThru.PassThru, nullptr);
}
EFI_STATUS UninstallPassThru(ControllerContext *C) {
  if (!HasPassThru(C)) {
    return EFI_SUCCESS;
  }
  return ((EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)gDxe.Bs->UninstallMultipleProtocolInterfaces)(
      C->Handle, &gEfiNvmExpressPassThruProtocolGuid, &C->PassThru.PassThru, nullptr);
}

// The controller let go: Pass Thru taken off its handle (which stops a
// driver that holds it), its protocols closed, the controller itself left
// running for NvmeSmm. Should Pass Thru not come off, the controller stays
// bound.
EFI_STATUS Unbind(ControllerContext *C, EFI_HANDLE Agent) {
  const EFI_STATUS Status = UninstallPassThru(C);
  if (EFI_ERROR(Status)) {
    return EFI_DEVICE_ERROR;
  }
  CloseProtocol(C->Handle, gEfiDevicePathProtocolGuid, Agent, C->Handle);
  CloseProtocol(C->Handle, gEfiPciIoProtocolGuid, Agent, C->Handle);
  C->ParentPath = nullptr;
  C->ParentSize = 0;
  C->Bound = FALSE;
  return EFI_SUCCESS;
}

// ---- reservations and the boot events ------------------------------------------------------
// Another driver holds an NVMe function NvmeDxe never started on: whoever
// relies on NvmeSmm learns of it, and the pages set aside for it go back.
VOID HeldElsewhere(EFI_HANDLE Controller) {
  NVME_PEER_PCI_LOCATION Where;
  if (NvmeFunctionAt(Controller, &Where) &&
      FindByLocation(Where.Segment, Where.Bus, Where.Device, Where.Function) == nullptr &&
      NvmeFunctionHeldElsewhere(&gDxe.Reservations, &Where)) {
    Say(&Where, NvmePeerControllerHeldElsewhere, 0, 0);
  }
}

// Every PCI I/O installed since the last call: an NVMe function among them
// gets its pages set aside.
VOID EFIAPI OnPciIo(EFI_EVENT, VOID *) {
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(((EFI_LOCATE_HANDLE)gDxe.Bs->LocateHandle)(ByRegisterNotify, nullptr, gDxe.PciIoRegistration, &Size,
                                                             &Handle))) {
      return;
    }
    NVME_PEER_PCI_LOCATION Where;
    if (NvmeFunctionAt(Handle, &Where)) {
      Reserve(Where);
    }
  }
}

VOID EFIAPI OnEndOfDxe(EFI_EVENT, VOID *) { NvmeReservationsEndOfDxe(&gDxe.Reservations); }

// The platform resets (during boot services): what the volatile caches
// hold goes to the media and every controller is shut down normally, as
// the standard asks of a host before power goes away. NvmeSmm has nothing
// more to do on a machine that resets.
VOID EFIAPI OnResetSystem(UINT32, EFI_STATUS, UINTN, VOID *) {
  gDxe.Quiet = TRUE;
  for (ControllerContext &C : gDxe.Controllers) {
    if (C.BroughtUp) {
      NvmePeerShutdown(&C.Peer);
    }
  }
}

VOID RegisterForReset() {
  if (gDxe.ResetNotification == nullptr &&
      !EFI_ERROR(
          gDxe.Bs->LocateProtocol(&gEfiResetNotificationProtocolGuid, nullptr, (VOID **)&gDxe.ResetNotification)) &&
      EFI_ERROR(gDxe.ResetNotification->RegisterResetNotify(gDxe.ResetNotification, OnResetSystem))) {
    gDxe.ResetNotification = nullptr;
  }
}

// ExitBootServices: this driver's code goes with boot services, so the reset
// notification goes first. The volatile caches are written to the media (an
// operating system's driver may reset the controller without a flush); the
// controllers are not shut down but stay enabled on their queues, since
// NvmeSmm may still serve INT13 or other SMM drivers on them after a legacy
// boot.
VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID *) {
  gDxe.Quiet = TRUE;
  if (gDxe.ResetNotification != nullptr) {
    gDxe.ResetNotification->UnregisterResetNotify(gDxe.ResetNotification, OnResetSystem);
    gDxe.ResetNotification = nullptr;
  }
  for (ControllerContext &C : gDxe.Controllers) {
    if (C.BroughtUp) {
      NvmePeerFlushAll(&C.Peer);
    }
  }
}

// The boot manager has connected what it boots from: pages still set aside
// for a function no Start took go back before the OS could miss them.
VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID *) { NvmeGiveBackReservations(&gDxe.Reservations); }

// ---- driver binding -----------------------------------------------------------------------
// A controller this driver holds already is supported for as long as a start
// would create a child (one a child-only Stop removed, or one an earlier
// RemainingDevicePath left out); a namespace node naming no active
// namespace of a controller brought up before is not one of ours.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  const ChildRequest Request = ReadRemainingPath(RemainingDevicePath);
  if (Request.Wanted == ChildrenWanted::Foreign) {
    return EFI_UNSUPPORTED;
  }
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  EFI_STATUS Status = OpenProtocol(Controller, gEfiPciIoProtocolGuid, (VOID **)&PciIo, This->DriverBindingHandle,
                                   Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status == EFI_ALREADY_STARTED || Status == EFI_ACCESS_DENIED) {
    const ControllerContext *C = FindBound(Controller);
    if (C == nullptr) {
      HeldElsewhere(Controller);
      return Status;
    }
    if (Request.Wanted == ChildrenWanted::One && NamespaceIndex(C, Request.NamespaceId) == NVME_PEER_MAX_NAMESPACES) {
      return EFI_UNSUPPORTED;
    }
    return ChildMissing(C, Request) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 ClassCode[3] = {0, 0, 0};
  Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CONFIG_CLASS_CODE_OFFSET, 3, ClassCode);
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
  CloseProtocol(Controller, gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  if (EFI_ERROR(Status) || !IsNvmeClass(ClassCode)) {
    return EFI_UNSUPPORTED;
  }
  const ControllerContext *Known = FindByLocation(Segment, Bus, Device, Function);
  if (Request.Wanted == ChildrenWanted::One && Known != nullptr &&
      NamespaceIndex(Known, Request.NamespaceId) == NVME_PEER_MAX_NAMESPACES) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// The first start on a controller binds it (and brings it up, or takes it
// back); a start on a controller already bound only creates the children
// asked for that are missing. A start that fails leaves nothing of itself:
// children it made removed, protocols it opened closed, a bring-up's pages
// back in the arena and the PCI attributes as they were.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  const ChildRequest Request = ReadRemainingPath(RemainingDevicePath);
  if (Request.Wanted == ChildrenWanted::Foreign) {
    return EFI_UNSUPPORTED;
  }
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  EFI_STATUS Status = OpenProtocol(Controller, gEfiPciIoProtocolGuid, (VOID **)&PciIo, This->DriverBindingHandle,
                                   Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status == EFI_ALREADY_STARTED) {
    ControllerContext *C = FindBound(Controller);
    return C == nullptr ? EFI_DEVICE_ERROR : CreateChildren(C, Request);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL *ParentPath = nullptr;
  Status = OpenProtocol(Controller, gEfiDevicePathProtocolGuid, (VOID **)&ParentPath, This->DriverBindingHandle,
                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    CloseProtocol(Controller, gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
  // A path longer than this is not one a PCI bus driver makes.
  const UINTN ParentSize = NvmePeerDevicePathSize(ParentPath, 0x10000);

  ControllerContext *C = FindByLocation(Segment, Bus, Device, Function);
  if (C == nullptr) {
    C = FindFree();
  }
  if (C == nullptr || ParentSize == 0) {
    Status = C == nullptr ? EFI_OUT_OF_RESOURCES : EFI_UNSUPPORTED;
  } else {
    const UINT32 Number = (UINT32)(C - gDxe.Controllers);
    C->PciIo = PciIo;
    C->Handle = Controller;
    UINT64 Attributes = 0;
    Status = EnableDevice(PciIo, &Attributes);
    if (!EFI_ERROR(Status) && !C->BroughtUp) {
      C->Where = {Segment, Bus, Device, Function};
      Status = BringUp(C, Number);
      if (EFI_ERROR(Status)) {
        PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSet, Attributes, nullptr);
      }
    } else if (!EFI_ERROR(Status) && EFI_ERROR(NvmePeerResume(&C->Peer))) {
      // Started again on a controller handed over before: taken back as it
      // is if still on our queues, else (or after a command of ours timed
      // out) put back onto them.
      Status = EFI_DEVICE_ERROR;
    }
  }
  if (EFI_ERROR(Status)) {
    CloseProtocol(Controller, gEfiDevicePathProtocolGuid, This->DriverBindingHandle, Controller);
    CloseProtocol(Controller, gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  C->ParentPath = ParentPath;
  C->ParentSize = ParentSize;
  Status = InstallPassThru(C);
  if (EFI_ERROR(Status)) {
    CloseProtocol(Controller, gEfiDevicePathProtocolGuid, This->DriverBindingHandle, Controller);
    CloseProtocol(Controller, gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    C->ParentPath = nullptr;
    C->ParentSize = 0;
    return EFI_DEVICE_ERROR;
  }
  C->Bound = TRUE;
  Status = CreateChildren(C, Request);
  if (EFI_ERROR(Status)) {
    Unbind(C, This->DriverBindingHandle);
  }
  return Status;
}

// With children named, only those go; the controller stays bound, and a
// later start can create them again. Without, the controller is let go:
// the driver model stops every child first.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                       EFI_HANDLE *ChildHandleBuffer) {
  ControllerContext *C = FindBound(Controller);
  if (C == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  if (NumberOfChildren == 0) {
    for (UINT32 Index = 0; Index < C->Peer.NamespaceCount; Index++) {
      if (HasChild(C, Index)) {
        return EFI_DEVICE_ERROR;  // a child still holds the controller's PCI I/O
      }
    }
    return Unbind(C, This->DriverBindingHandle);
  }
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN I = 0; I < NumberOfChildren; I++) {
    BOOLEAN Found = FALSE;
    for (UINT32 Index = 0; Index < C->Peer.NamespaceCount; Index++) {
      NamespaceChild *Child = &C->Children[Index];
      if (Child->Handle != nullptr && Child->Handle == ChildHandleBuffer[I]) {
        Found = TRUE;
        if (EFI_ERROR(RemoveChild(C, Child))) {
          Result = EFI_DEVICE_ERROR;
        }
      }
    }
    if (!Found) {
      Result = EFI_DEVICE_ERROR;
    }
  }
  return Result;
}

// ---- names ----------------------------------------------------------------------------------
const CHAR16 kDriverName[] = {'N', 'V', 'M', 'e', ' ', 'D', 'X', 'E', ' ', 'd', 'r', 'i', 'v', 'e',
                              'r', ' ', 'f', 'o', 'r', ' ', 'N', 'v', 'm', 'e', 'S', 'm', 'm', 0};

EFI_STATUS DriverName(BOOLEAN Speaks, const CHAR8 *Language, const CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Speaks) {
    return EFI_UNSUPPORTED;
  }
  *Name = kDriverName;
  return EFI_SUCCESS;
}

// The name of a controller this driver holds, or of one of its namespace
// children. EFI_UNSUPPORTED for any other handle: this driver does not
// manage it.
EFI_STATUS ControllerName(BOOLEAN Speaks, EFI_HANDLE Controller, EFI_HANDLE Child, const CHAR8 *Language,
                          const CHAR16 **Name) {
  if (Controller == nullptr || Language == nullptr || Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const ControllerContext *C = FindBound(Controller);
  if (C == nullptr || !Speaks) {
    return EFI_UNSUPPORTED;
  }
  if (Child == nullptr) {
    *Name = C->Name;
    return EFI_SUCCESS;
  }
  for (UINT32 Index = 0; Index < C->Peer.NamespaceCount; Index++) {
    if (C->Children[Index].Handle == Child) {
      *Name = C->Children[Index].Name;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language, const CHAR16 **Name) {
  return DriverName(NvmePeerSpeaksRfc4646(Language), Language, Name);
}
EFI_STATUS EFIAPI GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE Controller, EFI_HANDLE Child,
                                     const CHAR8 *Language, const CHAR16 **Name) {
  return ControllerName(NvmePeerSpeaksRfc4646(Language), Controller, Child, Language, Name);
}
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *, const CHAR8 *Language, const CHAR16 **Name) {
  return DriverName(NvmePeerSpeaksIso639(Language), Language, Name);
}
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    const CHAR8 *Language, const CHAR16 **Name) {
  return ControllerName(NvmePeerSpeaksIso639(Language), Controller, Child, Language, Name);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI NvmeDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The image's entry point held as an absolute address: a fixup the image
// carries whatever else it holds, so that it always comes with a relocation
// directory (the rest of the code reaches everything relative to the
// instruction pointer and would need none). The entry compares it with its
// own address: an image placed where it was not linked without its fixups
// applied stops at once, rather than where a later change first relies on one.
using NVME_DXE_ENTRY = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
extern "C" __attribute__((used)) const volatile NVME_DXE_ENTRY gNvmeDxeEntryAddress = NvmeDxeEntry;

extern "C" EFI_STATUS EFIAPI NvmeDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (gNvmeDxeEntryAddress != &NvmeDxeEntry) {
    return EFI_LOAD_ERROR;
  }
  gDxe.ImageHandle = ImageHandle;
  gDxe.St = SystemTable;
  gDxe.Bs = SystemTable->BootServices;
  // Loaded after the lock (from a shell, say): every controller's pages come late.
  VOID *Locked = nullptr;
  gDxe.PageSource.Reserve = ReservePages;
  gDxe.PageSource.Release = ReleasePages;
  NvmeReservationsInit(&gDxe.Reservations, &gDxe.PageSource, ControllerPagesWanted(),
                       !EFI_ERROR(gDxe.Bs->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Locked)));

  gDxe.Binding.Supported = Supported;
  gDxe.Binding.Start = Start;
  gDxe.Binding.Stop = Stop;
  gDxe.Binding.Version = kDriverVersion;
  gDxe.Binding.ImageHandle = ImageHandle;
  gDxe.Binding.DriverBindingHandle = ImageHandle;
  gDxe.Name2.GetDriverName = GetDriverName2;
  gDxe.Name2.GetControllerName = GetControllerName2;
  gDxe.Name2.SupportedLanguages = NVME_PEER_LANGUAGES_RFC4646;
  gDxe.Name.GetDriverName = GetDriverName;
  gDxe.Name.GetControllerName = GetControllerName;
  gDxe.Name.SupportedLanguages = NVME_PEER_LANGUAGES_ISO639;
  gDxe.SupportedVersion.Length = sizeof gDxe.SupportedVersion;
  gDxe.SupportedVersion.FirmwareVersion = EFI_2_100_SYSTEM_TABLE_REVISION;
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status = ((EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)gDxe.Bs->InstallMultipleProtocolInterfaces)(
      &Handle, &gEfiDriverBindingProtocolGuid, &gDxe.Binding, &gEfiComponentName2ProtocolGuid, &gDxe.Name2,
      &gEfiComponentNameProtocolGuid, &gDxe.Name, &gEfiDriverSupportedEfiVersionProtocolGuid, &gDxe.SupportedVersion,
      nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The NVMe functions: those there already, and each as its PCI I/O
  // appears (the notification reports only those installed after it).
  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(gDxe.Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPciIo, nullptr, &Event))) {
    ((EFI_REGISTER_PROTOCOL_NOTIFY)gDxe.Bs->RegisterProtocolNotify)(&gEfiPciIoProtocolGuid, Event,
                                                                    &gDxe.PciIoRegistration);
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(gDxe.Bs->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      NVME_PEER_PCI_LOCATION Where;
      if (NvmeFunctionAt(Handles[Index], &Where)) {
        Reserve(Where);
      }
    }
    gDxe.Bs->FreePool(Handles);
  }
  gDxe.Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, nullptr, &gEfiEndOfDxeEventGroupGuid, &Event);
  gDxe.Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid, &Event);
  gDxe.Bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExitBootServices, nullptr, &Event);
  return EFI_SUCCESS;
}
