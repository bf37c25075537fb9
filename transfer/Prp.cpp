// PLACEHOLDER until PRP construction lands.
#include "transfer/Prp.h"

EFI_STATUS BuildPrpEntries(const NVME_CONTROLLER_RECORD *, NVME_COMMAND_REQUEST *, UINT64, UINT64,
                           const NVME_NAMESPACE_RECORD *, UINT64 *) {
  return EFI_UNSUPPORTED;
}
