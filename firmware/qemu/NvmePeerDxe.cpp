// The DXE-side NVMe peer as a real DXE driver: the peer logic shared with the
// simulator (dxe/DxeNvmePeer.cpp) on a firmware backend.
//
//  - Every buffer the SMM driver touches at run time comes from one arena of
//    EfiReservedMemoryType pages below 4 GiB, allocated at load, long before
//    SMM ready-to-lock: the SMM page tables drop boot-services and
//    conventional memory at lock, and reserved memory stays mapped.
//  - The controller is found on PCI bus 0 through the 0xCF8/0xCFC mechanism,
//    once PCI enumeration has assigned its BAR; memory decoding and bus
//    mastering are switched on here, since no UEFI driver binds it.
//  - The Legacy BIOS protocol's GUID is installed at load (before End of DXE)
//    so NvmeSmm arms its INT13 software SMI, and the low-memory rule of the
//    INT13 path is met: page 0 (the BIOS data area word at 0x40E) and an EBDA
//    page are reserved so SMM may still read them after the lock.
#include "Legacy/Int13Request.h"
#include "firmware/qemu/KitGuids.h"
#include "firmware/qemu/KitSupport.h"
#include "firmware/qemu/PeerReport.h"
#include "dxe/DxeNvmePeer.h"

namespace {

constexpr UINTN kArenaPages = 4096;  // 16 MiB: queues, records, 2 MiB metadata buffers

typedef EFI_STATUS(EFIAPI *RegisterProtocolNotifyFn)(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);

struct FirmwareEnvironment {
  NVME_PEER_ENVIRONMENT Env;
  UINT64 ArenaBase;
  UINT64 ArenaNext;
  UINT64 ArenaLimit;
  UINT8 *CommBuffer;  // EFI_SMM_COMMUNICATE_HEADER + the largest hand-off message
};

struct PeerDriverState {
  EFI_BOOT_SERVICES *BootServices;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication;
  FirmwareEnvironment Firmware;
  NVME_DXE_PEER Peer;
  VOR_QEMU_PEER_REPORT Report;
  EFI_EVENT EnumerationEvent;
  VOID *EnumerationRegistration;
  bool Done;
  EFI_UNUSED_SLOT LegacyBiosInterface[16];
};
PeerDriverState gPeer;

// The Legacy BIOS protocol is installed for its GUID only: NvmeSmm arms its
// INT13 service when the GUID exists. Other DXE code that finds it may call
// it, so every member answers "unsupported" instead of jumping to nowhere.
UINTN EFIAPI LegacyBiosUnsupported() { return EFI_UNSUPPORTED; }

// ---- environment ---------------------------------------------------------------
EFI_STATUS EFIAPI EnvAllocatePages(NVME_PEER_ENVIRONMENT *This, UINTN Pages, UINT64 *Address) {
  FirmwareEnvironment *Fw = (FirmwareEnvironment *)This->Context;
  UINT64 Bytes = (UINT64)Pages * EFI_PAGE_SIZE;
  if (Pages == 0 || Fw->ArenaLimit - Fw->ArenaNext < Bytes) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Address = Fw->ArenaNext;
  Fw->ArenaNext += Bytes;
  KitFill((VOID *)(UINTN)*Address, 0, (UINTN)Bytes);
  return EFI_SUCCESS;
}

UINT32 EFIAPI EnvMmioRead32(NVME_PEER_ENVIRONMENT *, UINT64 Address) { return MmioRead32(Address); }
VOID EFIAPI EnvMmioWrite32(NVME_PEER_ENVIRONMENT *, UINT64 Address, UINT32 Value) { MmioWrite32(Address, Value); }
VOID EFIAPI EnvStall(NVME_PEER_ENVIRONMENT *, UINTN Microseconds) { gPeer.BootServices->Stall(Microseconds); }

EFI_STATUS EFIAPI EnvCommunicate(NVME_PEER_ENVIRONMENT *This, const EFI_GUID *Guid, VOID *Buffer, UINTN Size) {
  FirmwareEnvironment *Fw = (FirmwareEnvironment *)This->Context;
  if (Size > DXE_TO_SMM_NAMESPACE_BUFFER_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  EFI_SMM_COMMUNICATE_HEADER *Header = (EFI_SMM_COMMUNICATE_HEADER *)Fw->CommBuffer;
  Header->HeaderGuid = *Guid;
  Header->MessageLength = Size;
  KitCopy(Fw->CommBuffer + EFI_SMM_COMMUNICATE_HEADER_SIZE, Buffer, Size);
  UINTN CommSize = EFI_SMM_COMMUNICATE_HEADER_SIZE + Size;
  return gPeer.Communication->Communicate(gPeer.Communication, Fw->CommBuffer, &CommSize);
}

// ---- PCI ---------------------------------------------------------------------------
// The BAR of the first NVMe function on bus 0, with decoding and bus mastering on; 0 if none.
UINT64 FindNvmeController() {
  for (UINT32 Device = 0; Device < 32; Device++) {
    for (UINT32 Function = 0; Function < 8; Function++) {
      UINT32 Id = KitPciRead32(0, Device, Function, KIT_PCI_VENDOR_ID_OFFSET);
      if ((Id & 0xFFFF) == 0xFFFF) {
        if (Function == 0) {
          break;
        }
        continue;
      }
      if ((KitPciRead32(0, Device, Function, KIT_PCI_CLASS_OFFSET) >> 8) != KIT_PCI_CLASS_NVME) {
        continue;
      }
      UINT32 Low = KitPciRead32(0, Device, Function, KIT_PCI_BAR0_OFFSET);
      UINT64 Bar = Low & ~0xFULL;
      if ((Low & 0x6) == 0x4) {  // 64-bit memory BAR
        Bar |= (UINT64)KitPciRead32(0, Device, Function, KIT_PCI_BAR0_OFFSET + 4) << 32;
      }
      UINT32 Command = KitPciRead32(0, Device, Function, KIT_PCI_COMMAND_OFFSET);
      KitPciWrite32(0, Device, Function, KIT_PCI_COMMAND_OFFSET,
                    Command | KIT_PCI_COMMAND_MEMORY | KIT_PCI_COMMAND_BUS_MASTER);
      KitPrint("VorQemuNvmePeerDxe: NVMe controller at 00:%02x.%u, BAR 0x%lx\n", Device, Function, Bar);
      return Bar;
    }
  }
  return 0;
}

// ---- bring-up and hand-off ----------------------------------------------------------
VOID EFIAPI OnPciEnumerationComplete(EFI_EVENT, VOID *) {
  VOID *Interface = nullptr;
  if (gPeer.Done ||
      EFI_ERROR(gPeer.BootServices->LocateProtocol(&gEfiPciEnumerationCompleteProtocolGuid, nullptr, &Interface))) {
    return;
  }
  gPeer.Done = true;
  UINT64 Bar = FindNvmeController();
  if (Bar == 0) {
    KitPrint("VorQemuNvmePeerDxe: no NVMe controller with an assigned BAR\n");
    return;
  }
  NVME_PEER_OPTIONS Options;
  NvmePeerDefaultOptions(&Options);
  // IoAlign 2: the INT13 path takes buffers at multiples of 4 straight and
  // bounces the rest, so the end-to-end test can reach both paths.
  Options.MediaIoAlign = 2;
  EFI_STATUS Status = NvmePeerStart(&gPeer.Peer, &gPeer.Firmware.Env, Bar, &Options);
  KitPrint("VorQemuNvmePeerDxe: controller VS 0x%x, %u namespaces, start %r\n", gPeer.Peer.Version,
           gPeer.Peer.NamespaceCount, Status);
  if (EFI_ERROR(Status)) {
    return;
  }
  Status = NvmePeerHandOff(&gPeer.Peer);
  KitPrint("VorQemuNvmePeerDxe: hand-off of %u messages %r\n", gPeer.Peer.HandOffCount, Status);
  gPeer.Report.Peer = &gPeer.Peer;
  gPeer.Report.HandOffStatus = Status;
  EFI_HANDLE Handle = nullptr;
  gPeer.BootServices->InstallProtocolInterface(&Handle, &gVorQemuPeerReportGuid, EFI_NATIVE_INTERFACE, &gPeer.Report);
}

// Page 0 holds the BIOS data area word at 0x40E that leads NvmeSmm to the
// INT13 request; the EBDA page holds the request pointer. Both must stay
// mapped in SMM after ready-to-lock, so both become reserved memory now.
VOID ReserveLegacyLowMemory() {
  EFI_PHYSICAL_ADDRESS Page0 = 0;
  EFI_STATUS Status = gPeer.BootServices->AllocatePages(AllocateAddress, EfiReservedMemoryType, 1, &Page0);
  KitPrint("VorQemuNvmePeerDxe: page 0 reserved %r\n", Status);
  EFI_PHYSICAL_ADDRESS Ebda = 0x9FFFF;
  Status = gPeer.BootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Ebda);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuNvmePeerDxe: no EBDA page %r\n", Status);
    return;
  }
  KitFill((VOID *)(UINTN)Ebda, 0, EFI_PAGE_SIZE);
  UINT16 OldSegment = PhysicalRead16(LEGACY_BDA_EBDA_SEGMENT_ADDRESS);
  volatile UINT16 *SegmentWord = (volatile UINT16 *)(UINTN)LEGACY_BDA_EBDA_SEGMENT_ADDRESS;
  *SegmentWord = (UINT16)(Ebda >> 4);
  gPeer.Report.EbdaAddress = Ebda;
  KitPrint("VorQemuNvmePeerDxe: EBDA at 0x%lx (segment was 0x%x)\n", Ebda, OldSegment);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KitNvmePeerDxeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  gPeer.BootServices = SystemTable->BootServices;
  EFI_BOOT_SERVICES *Bs = gPeer.BootServices;
  EFI_STATUS Status = Bs->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, (VOID **)&gPeer.Communication);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuNvmePeerDxe: no SMM communication %r\n", Status);
    return Status;
  }
  EFI_PHYSICAL_ADDRESS Arena = 0xFFFFFFFFULL;
  Status = Bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, kArenaPages, &Arena);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuNvmePeerDxe: no reserved arena %r\n", Status);
    return Status;
  }
  FirmwareEnvironment *Fw = &gPeer.Firmware;
  Fw->ArenaBase = Arena;
  Fw->ArenaNext = Arena;
  Fw->ArenaLimit = Arena + kArenaPages * EFI_PAGE_SIZE;
  Fw->Env.Context = Fw;
  Fw->Env.AllocatePages = EnvAllocatePages;
  Fw->Env.MmioRead32 = EnvMmioRead32;
  Fw->Env.MmioWrite32 = EnvMmioWrite32;
  Fw->Env.Stall = EnvStall;
  Fw->Env.Communicate = EnvCommunicate;
  UINT64 Comm = 0;
  EnvAllocatePages(&Fw->Env, 2, &Comm);
  Fw->CommBuffer = (UINT8 *)(UINTN)Comm;
  // The test driver's buffers come from the same reserved arena.
  UINT64 TestArea = 0;
  EnvAllocatePages(&Fw->Env, VOR_QEMU_TEST_AREA_PAGES, &TestArea);
  gPeer.Report.TestArea = TestArea;
  KitPrint("VorQemuNvmePeerDxe: reserved arena 0x%lx, %u pages\n", Arena, (UINT32)kArenaPages);

  ReserveLegacyLowMemory();

  for (EFI_UNUSED_SLOT &Slot : gPeer.LegacyBiosInterface) {
    Slot = (EFI_UNUSED_SLOT)LegacyBiosUnsupported;
  }
  EFI_HANDLE LegacyHandle = nullptr;
  Status = Bs->InstallProtocolInterface(&LegacyHandle, &gEfiLegacyBiosProtocolGuid, EFI_NATIVE_INTERFACE,
                                        gPeer.LegacyBiosInterface);
  KitPrint("VorQemuNvmePeerDxe: Legacy BIOS protocol GUID installed %r\n", Status);
  gPeer.Report.Arena = Arena;

  Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPciEnumerationComplete, nullptr, &gPeer.EnumerationEvent);
  if (!EFI_ERROR(Status)) {
    RegisterProtocolNotifyFn Register = (RegisterProtocolNotifyFn)Bs->RegisterProtocolNotify;
    Status = Register(&gEfiPciEnumerationCompleteProtocolGuid, gPeer.EnumerationEvent, &gPeer.EnumerationRegistration);
  }
  // Enumeration may already be over.
  OnPciEnumerationComplete(nullptr, nullptr);
  return EFI_SUCCESS;
}
