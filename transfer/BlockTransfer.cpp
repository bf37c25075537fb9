// PLACEHOLDER until block read and write lands.
#include "transfer/BlockTransfer.h"

EFI_STATUS NvmeReadWriteBlocks(NVME_NAMESPACE_RECORD *, UINT32, UINT64, UINT64, UINT64, UINT8) {
  return EFI_UNSUPPORTED;
}
