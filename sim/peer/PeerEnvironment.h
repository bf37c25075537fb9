// What the DXE-side NVMe peer needs from the firmware it runs in. The peer is
// freestanding code that sees the platform only through this table, so the
// same source serves the simulator and a real DXE driver: the simulator fills
// the table from its platform, a DXE driver from boot services, its PCI I/O
// protocol and the SMM communication protocol.
#pragma once
#include "Uefi/BaseTypes.h"

typedef struct NVME_PEER_ENVIRONMENT NVME_PEER_ENVIRONMENT;

// Zeroed, page-aligned memory outside SMRAM that the controller can reach by
// DMA. *Address is both the host and the device address (identity mapping).
typedef EFI_STATUS(EFIAPI *NVME_PEER_ALLOCATE_PAGES)(NVME_PEER_ENVIRONMENT *This, UINTN Pages, UINT64 *Address);
typedef UINT32(EFIAPI *NVME_PEER_MMIO_READ32)(NVME_PEER_ENVIRONMENT *This, UINT64 Address);
typedef VOID(EFIAPI *NVME_PEER_MMIO_WRITE32)(NVME_PEER_ENVIRONMENT *This, UINT64 Address, UINT32 Value);
typedef VOID(EFIAPI *NVME_PEER_STALL)(NVME_PEER_ENVIRONMENT *This, UINTN Microseconds);
// Sends Size bytes at Buffer (in memory outside SMRAM) to the SMI handlers
// registered for Guid; answers the handler's status.
typedef EFI_STATUS(EFIAPI *NVME_PEER_COMMUNICATE)(NVME_PEER_ENVIRONMENT *This, const EFI_GUID *Guid, VOID *Buffer,
                                                  UINTN Size);

struct NVME_PEER_ENVIRONMENT {
  VOID *Context;  // the implementation's own
  NVME_PEER_ALLOCATE_PAGES AllocatePages;
  NVME_PEER_MMIO_READ32 MmioRead32;
  NVME_PEER_MMIO_WRITE32 MmioWrite32;
  NVME_PEER_STALL Stall;
  NVME_PEER_COMMUNICATE Communicate;
};
