// What the DXE-side NVMe peer needs from the firmware it runs in. The peer is
// freestanding code that sees the platform only through this table, so the
// same source serves the simulator and a real DXE driver: the simulator fills
// the table from its platform, a DXE driver from boot services, its PCI I/O
// protocol and the SMM communication protocol.
#pragma once
#include "Uefi/BaseTypes.h"

typedef struct NVME_PEER_ENVIRONMENT NVME_PEER_ENVIRONMENT;

// Zeroed, page-aligned memory outside SMRAM, of a type the OS preserves and
// below 4 GiB: the peer's records and queues, which NvmeSmm uses after the
// boot. *Address is the host address; what the controller reaches by DMA is
// made reachable with MapCommon.
typedef EFI_STATUS(EFIAPI *NVME_PEER_ALLOCATE_PAGES)(NVME_PEER_ENVIRONMENT *This, UINTN Pages, UINT64 *Address);
// Makes Pages of AllocatePages memory at Host reachable by the controller,
// both ways, for as long as the mapping lasts (a common buffer);
// *DeviceAddress is what the controller is given for Host, and may differ
// from it (an IOMMU, an encrypted guest). Undone with Unmap. Optional: 0
// means the controller reaches every page at its host address.
typedef EFI_STATUS(EFIAPI *NVME_PEER_MAP_COMMON)(NVME_PEER_ENVIRONMENT *This, UINT64 Host, UINTN Pages,
                                                 UINT64 *DeviceAddress, VOID **Mapping);
typedef UINT32(EFIAPI *NVME_PEER_MMIO_READ32)(NVME_PEER_ENVIRONMENT *This, UINT64 Address);
typedef VOID(EFIAPI *NVME_PEER_MMIO_WRITE32)(NVME_PEER_ENVIRONMENT *This, UINT64 Address, UINT32 Value);
// Waits at least Microseconds.
typedef VOID(EFIAPI *NVME_PEER_STALL)(NVME_PEER_ENVIRONMENT *This, UINTN Microseconds);
// The peer's clock, one timer at a time: StartTimer sets it to expire
// Microseconds from now, TimerExpired tells whether it has (optional: 0
// leaves waits to end by the stalls they counted, which last at least what
// they ask, so a wait never ends early; with a clock it ends on time too).
typedef VOID(EFIAPI *NVME_PEER_START_TIMER)(NVME_PEER_ENVIRONMENT *This, UINT64 Microseconds);
typedef BOOLEAN(EFIAPI *NVME_PEER_TIMER_EXPIRED)(NVME_PEER_ENVIRONMENT *This);
// Sends Size bytes at Buffer (in memory outside SMRAM) to the SMI handlers
// registered for Guid; answers the handler's status.
typedef EFI_STATUS(EFIAPI *NVME_PEER_COMMUNICATE)(NVME_PEER_ENVIRONMENT *This, const EFI_GUID *Guid, VOID *Buffer,
                                                  UINTN Size);
// Block I/O services (optional: a peer that serves no Block I/O leaves them 0).
// Makes Bytes at HostAddress reachable by the controller: DeviceWrites says
// the controller writes them (a read from the medium). *Bytes may come back
// smaller (the caller moves the rest with another mapping); *DeviceAddress is
// what the commands carry. 0: host and device addresses are the same.
typedef EFI_STATUS(EFIAPI *NVME_PEER_MAP)(NVME_PEER_ENVIRONMENT *This, BOOLEAN DeviceWrites, UINT64 HostAddress,
                                          UINTN *Bytes, UINT64 *DeviceAddress, VOID **Mapping);
typedef VOID(EFIAPI *NVME_PEER_UNMAP)(NVME_PEER_ENVIRONMENT *This, VOID *Mapping);
// Keeps every other caller of this peer out until Leave: the queues take one
// command at a time. Answers what Leave needs. 0: callers never overlap.
typedef UINTN(EFIAPI *NVME_PEER_ENTER)(NVME_PEER_ENVIRONMENT *This);
typedef VOID(EFIAPI *NVME_PEER_LEAVE)(NVME_PEER_ENVIRONMENT *This, UINTN Token);
// Signals a Block I/O 2 token's event.
typedef VOID(EFIAPI *NVME_PEER_SIGNAL)(NVME_PEER_ENVIRONMENT *This, EFI_EVENT Event);
// Gives back Pages at Address from AllocatePages (optional: 0 keeps them).
// A peer gives pages back newest first, so an arena that only hands out
// pages in order can take each one back.
typedef VOID(EFIAPI *NVME_PEER_FREE_PAGES)(NVME_PEER_ENVIRONMENT *This, UINT64 Address, UINTN Pages);
// Memory a caller of the peer's protocols owns and frees (a device path
// node it asked for), as boot-services pool (optional: 0 answers
// EFI_OUT_OF_RESOURCES).
typedef EFI_STATUS(EFIAPI *NVME_PEER_ALLOCATE_POOL)(NVME_PEER_ENVIRONMENT *This, UINTN Bytes, VOID **Buffer);

// What a person should learn of (optional: 0 drops them). NvmeDxe turns
// each into a line of text (dxe/DxeMessages.h); the last ones are its own.
typedef enum {
  NvmePeerNamespaceWithoutPages = 1,  // Nsid: no pages for its record, lists or metadata; not served
  NvmePeerNamespacesBeyondLimit,      // Nsid: the first active namespace past the most served (Detail)
  NvmePeerNamespaceScanStopped,       // Nsid: where a controller without a namespace list stopped being
                                      // scanned; Detail: its NN
  NvmePeerControllerWithoutPages,     // no memory below 4 GiB for the controller: it is not served
  NvmePeerControllerAfterEndOfDxe,    // its pages were taken after End of DXE: not handed to NvmeSmm
  NvmePeerControllerHeldElsewhere,    // another driver holds the controller: NvmeSmm gets nothing of it
  NvmePeerCommandTimedOut,            // Nsid: the command's; Detail: its time-out in ms
  NvmePeerControllerFatal,            // the controller reported a fatal status (CSTS.CFS)
  NvmePeerControllerRecovered,        // reset onto its queue pages after one of the two above
  NvmePeerControllerNotRecovered,     // the reset failed: nothing is served until the next reset
} NVME_PEER_EVENT;
typedef VOID(EFIAPI *NVME_PEER_REPORT)(NVME_PEER_ENVIRONMENT *This, UINT32 Event, UINT32 Nsid, UINT64 Detail);

struct NVME_PEER_ENVIRONMENT {
  VOID *Context;  // the implementation's own
  NVME_PEER_ALLOCATE_PAGES AllocatePages;
  NVME_PEER_MMIO_READ32 MmioRead32;
  NVME_PEER_MMIO_WRITE32 MmioWrite32;
  NVME_PEER_STALL Stall;
  NVME_PEER_COMMUNICATE Communicate;
  NVME_PEER_MAP Map;
  NVME_PEER_UNMAP Unmap;
  NVME_PEER_ENTER Enter;
  NVME_PEER_LEAVE Leave;
  NVME_PEER_SIGNAL SignalEvent;
  NVME_PEER_FREE_PAGES FreePages;
  NVME_PEER_ALLOCATE_POOL AllocatePool;
  NVME_PEER_REPORT Report;
  NVME_PEER_START_TIMER StartTimer;
  NVME_PEER_TIMER_EXPIRED TimerExpired;
  NVME_PEER_MAP_COMMON MapCommon;
};
