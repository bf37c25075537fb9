// The text of what NvmeDxe tells a person: one line per event the peer or
// the driver reports (NVME_PEER_EVENT), naming the controller by its PCI
// location. Freestanding, so the simulator tests the very lines NvmeDxe
// writes.
#pragma once
#include "dxe/PeerEnvironment.h"

typedef struct {
  UINTN Segment, Bus, Device, Function;
} NVME_PEER_PCI_LOCATION;

// Room for the longest line, its CR LF and the terminating 0.
#define NVME_PEER_MESSAGE_LENGTH 160

// Writes the line of Event into Out (NVME_PEER_MESSAGE_LENGTH characters),
// ending in CR LF and a 0. An unknown event gets a line with its number.
VOID EFIAPI NvmePeerMessage(CHAR16 *Out, const NVME_PEER_PCI_LOCATION *Where, UINT32 Event, UINT32 Nsid, UINT64 Detail);
