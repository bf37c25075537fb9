// Disk Info over one of the DXE peer's namespaces, with the NVMe interface:
// how firmware and loaders above Block I/O learn what the device is (the
// controller's model, serial number and capabilities, the namespace's
// format) without commands of their own. Freestanding, like the rest of the
// peer: the simulator tests these very routines, and NvmeDxe installs them
// on each namespace's handle.
#pragma once
#include "Uefi/StorageProtocols.h"
#include "dxe/DxeNvmePeer.h"

#define NVME_PEER_DISK_INFO_SIGNATURE 0x4F464E4944454D4EULL /* "NMEDINFO" */

typedef struct {
  EFI_DISK_INFO_PROTOCOL DiskInfo;  // the interface installed; its address is This
  UINT64 Signature;
  NVME_DXE_PEER *Peer;
  UINT32 NamespaceIndex;
} NVME_PEER_DISK_INFO;

// Inquiry answers the Identify Controller data, Identify the namespace's
// Identify Namespace data (4096 bytes each, as read at start); there is no
// sense data and no IDE channel. EFI_INVALID_PARAMETER for an unknown index.
EFI_STATUS EFIAPI NvmePeerInitDiskInfo(NVME_PEER_DISK_INFO *DiskInfo, NVME_DXE_PEER *Peer, UINT32 Index);
