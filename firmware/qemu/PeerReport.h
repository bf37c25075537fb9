// What the DXE peer driver publishes for the end-to-end test driver under
// gVorQemuPeerReportGuid once its hand-off is done.
#pragma once
#include "dxe/DxeNvmePeer.h"

// Pages of reserved memory below 4 GiB set aside for the test driver's INT13
// request blocks and data buffers (allocated before ready-to-lock).
#define VOR_QEMU_TEST_AREA_PAGES 64

typedef struct {
  NVME_DXE_PEER *Peer;  // records, queue state and namespaces as handed over
  EFI_STATUS HandOffStatus;
  UINT64 Arena;        // base of the reserved arena
  UINT64 TestArea;     // VOR_QEMU_TEST_AREA_PAGES pages for the test driver
  UINT64 EbdaAddress;  // reserved EBDA page whose segment is at 0x40E
} VOR_QEMU_PEER_REPORT;
