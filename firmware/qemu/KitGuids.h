// GUIDs of the QEMU platform kit: FFS file names and the kit's own protocols.
#pragma once
#include "Pi/Protocols.h"

// Installed in the UEFI (DXE) protocol database by the platform SMM module
// the moment NvmeSmm installs its controller protocol in SMM: the DXE peer's
// depex names it, so the peer never hands records to a driver not yet loaded.
inline constexpr EFI_GUID gVorQemuNvmeSmmLoadedGuid =
    VOR_GUID(0x0BAA2B69, 0xD673, 0x4D6F, 0x9E, 0xE8, 0x53, 0xCD, 0xC9, 0xF8, 0xE3, 0xA0);
// SMM communication GUID of the end-to-end test client.
inline constexpr EFI_GUID gVorQemuTestClientCommunicationGuid =
    VOR_GUID(0xD359C4F9, 0x0CC7, 0x4A72, 0x98, 0xB7, 0x23, 0x23, 0x89, 0x50, 0x4B, 0xFC);
// Installed in DXE by the peer once the hand-off is done; its interface is a
// VOR_QEMU_PEER_REPORT.
inline constexpr EFI_GUID gVorQemuPeerReportGuid =
    VOR_GUID(0x7C937FD4, 0xCE48, 0x4AA7, 0xA0, 0x96, 0xA2, 0xA6, 0xE2, 0x1F, 0x8C, 0xBB);

// UEFI and PI event groups and protocols the kit uses.
inline constexpr EFI_GUID gEfiEventLegacyBootGuid =
    VOR_GUID(0x2A571201, 0x4966, 0x47F6, 0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10);
inline constexpr EFI_GUID gEfiPciEnumerationCompleteProtocolGuid =
    VOR_GUID(0x30CFE3E7, 0x3DE1, 0x4586, 0xBE, 0x20, 0xDE, 0xAB, 0xA1, 0xB3, 0xB7, 0x93);
inline constexpr EFI_GUID gEfiDxeServicesTableGuid =
    VOR_GUID(0x05AD34BA, 0x6F02, 0x4214, 0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9);
