// Reads or writes whole logical blocks of a namespace, in MDTS-sized steps.
#pragma once
#include "Nvme/Records.h"

// Count blocks from Lba (Count at least 1) lie on a medium whose last block
// is LastBlock. Written so that no sum can wrap past 2^64. The legacy service
// tests a request with it before the first block moves: its bounce path
// transfers one block per call, and a range found too long only at its end
// would already have changed the disk or the caller's buffer.
constexpr bool BlocksInsideMedia(UINT64 Lba, UINT64 Count, UINT64 LastBlock) {
  return Lba <= LastBlock && Count - 1 <= LastBlock - Lba;
}

EFI_STATUS NvmeReadWriteBlocks(NVME_NAMESPACE_RECORD *Namespace, UINT32 MediaId, UINT64 Lba, UINT64 BufferSize,
                               UINT64 Buffer, UINT8 Opcode);
