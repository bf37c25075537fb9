// NVM Express Pass Thru over the DXE peer's controller: what the DXE NVMe
// driver installs on the controller's handle, so that the shell, tools and
// other drivers (the Storage Security Command protocol among them) can send
// the controller commands of their own. Freestanding, like the rest of the
// peer: the simulator tests these very routines, and NvmeDxe installs them.
//
// A caller's command runs through NvmePeerRunCommand on the admin queue or
// I/O queue pair 1, the queues the SMM driver also uses: it takes the next
// slot and identifier from the shared queue state and is waited for to its
// completion before the call returns, so it never leaves an entry
// outstanding on them. Commands that would take the queues from the SMM
// driver, or leave an entry on them, are refused: Create and Delete I/O
// Submission or Completion Queue, Doorbell Buffer Config, a fused pair, and
// the Asynchronous Event Request (it completes only on an event, perhaps
// never, and its completion would land in the slot the next command of
// either driver waits on).
#pragma once
#include "Uefi/StorageProtocols.h"
#include "dxe/DxeNvmePeer.h"

#define NVME_PEER_PASS_THRU_SIGNATURE 0x5552485450454D4EULL /* "NMEPTHRU" */

// PRP entries and the metadata pointer carry dword-aligned addresses.
#define NVME_PEER_PASS_THRU_IO_ALIGN 4

typedef struct {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL PassThru;  // the interface installed; its address is This
  EFI_NVM_EXPRESS_PASS_THRU_MODE Mode;
  UINT64 Signature;
  NVME_DXE_PEER *Peer;
  UINT8 *PrpList;        // one page for the PRP list of a caller's transfer
  UINT64 PrpListMapped;  // its device address
} NVME_PEER_PASS_THRU;

// Fills PassThru for a started peer and takes its PRP-list page from the
// environment, mapped for the controller. EFI_OUT_OF_RESOURCES without the
// page or its mapping.
EFI_STATUS EFIAPI NvmePeerInitPassThru(NVME_PEER_PASS_THRU *PassThru, NVME_DXE_PEER *Peer);

// A caller's command to completion: Request is filled but for its data
// pointers; Data (DataLength bytes) and Metadata (MetadataLength bytes) are
// the caller's buffers, mapped for the controller in the direction the
// opcode's bits 1:0 give, dword aligned. Timeout in 100 ns units, 0 for
// the peer's own. *Posted tells whether Completion holds the controller's
// completion (EFI_SUCCESS, or EFI_DEVICE_ERROR for a nonzero status).
// EFI_BAD_BUFFER_SIZE, with *DataLength set to what one command can move,
// when the data exceed MDTS, one PRP-list page or the platform's mapping;
// nothing is sent then. EFI_TIMEOUT, EFI_NOT_READY (the queue is full),
// EFI_DEVICE_ERROR (the controller failed, or a mapping failed).
EFI_STATUS EFIAPI NvmePeerRunCallerCommand(NVME_PEER_PASS_THRU *PassThru, NVME_COMMAND_REQUEST *Request, VOID *Data,
                                           UINT32 *DataLength, VOID *Metadata, UINT32 MetadataLength, UINT64 Timeout,
                                           NVME_COMPLETION_ENTRY *Completion, BOOLEAN *Posted);
