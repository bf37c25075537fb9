// Reads or writes whole logical blocks of a namespace, in MDTS-sized steps.
#pragma once
#include "Nvme/Records.h"

EFI_STATUS NvmeReadWriteBlocks(NVME_NAMESPACE_RECORD *Namespace, UINT32 MediaId, UINT64 Lba, UINT64 BufferSize,
                               UINT64 Buffer, UINT8 Opcode);
