// Legacy pieces of the boot through NvmeDxe, which a platform with legacy
// boot support has and this firmware image lacks: the Legacy BIOS protocol's
// GUID before End of DXE (NvmeSmm arms its INT13 service when it exists),
// page 0 and an EBDA page kept mapped for SMM after ready-to-lock, and
// reserved pages below 4 GiB for INT13 request blocks and data.
#include "Legacy/Int13Request.h"
#include "firmware/qemu/DxeBootKit.h"
#include "firmware/qemu/KitSupport.h"

namespace {

struct StubState {
  VOR_QEMU_LEGACY_STUB_REPORT Report;
  EFI_UNUSED_SLOT LegacyBiosInterface[16];
};
StubState gStub;

// Other DXE code that finds the Legacy BIOS protocol may call it: every
// member answers "unsupported" instead of jumping to nowhere.
UINTN EFIAPI LegacyBiosUnsupported() { return EFI_UNSUPPORTED; }

}  // namespace

extern "C" EFI_STATUS EFIAPI KitLegacyStubDxeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  EFI_PHYSICAL_ADDRESS Page0 = 0;
  EFI_STATUS Status = Bs->AllocatePages(AllocateAddress, EfiReservedMemoryType, 1, &Page0);
  KitPrint("VorQemuLegacyStubDxe: page 0 reserved %r\n", Status);
  EFI_PHYSICAL_ADDRESS Ebda = 0x9FFFF;
  Status = Bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Ebda);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuLegacyStubDxe: no EBDA page %r\n", Status);
    return Status;
  }
  KitFill((VOID *)(UINTN)Ebda, 0, EFI_PAGE_SIZE);
  volatile UINT16 *SegmentWord = (volatile UINT16 *)(UINTN)LEGACY_BDA_EBDA_SEGMENT_ADDRESS;
  *SegmentWord = (UINT16)(Ebda >> 4);
  EFI_PHYSICAL_ADDRESS Area = 0xFFFFFFFFULL;
  Status = Bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, VOR_QEMU_LEGACY_AREA_PAGES, &Area);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuLegacyStubDxe: no request area %r\n", Status);
    return Status;
  }
  gStub.Report.EbdaAddress = Ebda;
  gStub.Report.Area = Area;
  for (EFI_UNUSED_SLOT &Slot : gStub.LegacyBiosInterface) {
    Slot = (EFI_UNUSED_SLOT)LegacyBiosUnsupported;
  }
  EFI_HANDLE Handle = nullptr;
  Status = Bs->InstallProtocolInterface(&Handle, &gEfiLegacyBiosProtocolGuid, EFI_NATIVE_INTERFACE,
                                        gStub.LegacyBiosInterface);
  if (!EFI_ERROR(Status)) {
    Status = Bs->InstallProtocolInterface(&Handle, &gVorQemuLegacyStubGuid, EFI_NATIVE_INTERFACE, &gStub.Report);
  }
  KitPrint("VorQemuLegacyStubDxe: EBDA at 0x%lx, request area 0x%lx, Legacy BIOS GUID %r\n", Ebda, Area, Status);
  return Status;
}
