// Fills Prp1/Prp2 (and the namespace's PRP list page) for one contiguous buffer.
#pragma once
#include "Nvme/Command.h"
#include "Nvme/Records.h"

EFI_STATUS BuildPrpEntries(const NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request, UINT64 Length,
                           UINT64 DataAddress, const NVME_NAMESPACE_RECORD *Namespace, UINT64 *CoveredLength);
