// Block I/O and Block I/O 2 over the DXE peer's namespaces, and the device
// path of a namespace: what the DXE NVMe driver installs on each namespace's
// handle. Freestanding, like the rest of the peer: the simulator tests these
// very routines, and NvmeDxe installs them.
//
// Every command runs through NvmePeerRunCommand on I/O queue pair 1, the
// queues the SMM driver also uses; Enter/Leave of the environment keep two
// callers of this peer apart, and the platform keeps SMM commands away while
// one of these runs.
#pragma once
#include "Uefi/DriverModel.h"
#include "dxe/DxeNvmePeer.h"
#include "transfer/ReadWriteCommand.h"

#define NVME_PEER_BLOCK_DEVICE_SIGNATURE 0x4B4C4244454D564EULL /* "NVMEDBLK" */

typedef struct {
  EFI_BLOCK_IO_PROTOCOL BlockIo;  // the interface installed; its address is This
  EFI_BLOCK_IO2_PROTOCOL BlockIo2;
  UINT64 Signature;
  NVME_DXE_PEER *Peer;
  UINT32 NamespaceIndex;
  // The namespace's format as the host sees it, worked out once.
  UINT32 BlockSize;            // data bytes per block (the media's BlockSize)
  METADATA_ROUTE Route;        // how its metadata travel (transfer/ReadWriteCommand.h)
  UINT32 MetadataSize;         // metadata bytes per block that cross to the host (0: none)
  UINT32 MaxBlocksPerCommand;  // MDTS, one PRP list page, NLB and the metadata buffers
} NVME_PEER_BLOCK_DEVICE;

// Fills Device for namespace Index of a started peer and copies the Block
// I/O interface into the namespace record (the record describes it to SMM,
// which reads only its Media). EFI_INVALID_PARAMETER for an unknown index,
// EFI_UNSUPPORTED for a namespace whose record lacks the metadata buffer its
// format needs.
EFI_STATUS EFIAPI NvmePeerInitBlockDevice(NVME_PEER_BLOCK_DEVICE *Device, NVME_DXE_PEER *Peer, UINT32 Index);

// Bytes of a device path up to, not counting, its end node; 0 for a path
// whose nodes do not end within MaxBytes or carry a length below a header.
UINTN EFIAPI NvmePeerDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxBytes);

// Bytes NvmePeerBuildNamespacePath writes for a parent of ParentSize bytes.
#define NVME_PEER_NAMESPACE_PATH_SIZE(ParentSize)                                                                      \
  ((ParentSize) + sizeof(NVME_NAMESPACE_DEVICE_PATH) + sizeof(EFI_DEVICE_PATH_PROTOCOL))

// Writes Parent's first ParentSize bytes, the NVMe namespace node of
// namespace Index (its NSID and EUI-64) and an end node into Out.
VOID EFIAPI NvmePeerBuildNamespacePath(VOID *Out, const EFI_DEVICE_PATH_PROTOCOL *Parent, UINTN ParentSize,
                                       const NVME_DXE_PEER *Peer, UINT32 Index);
