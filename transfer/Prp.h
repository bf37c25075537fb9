// Fills Prp1/Prp2 (and a PRP list page) for one contiguous buffer.
#pragma once
#include "Nvme/Command.h"
#include "Nvme/Records.h"

// With a list, its entries go into ListPage (4096 bytes) and Prp2 takes
// ListMapped, the page's device address. *CoveredLength: the bytes the
// entries describe (less than Length when one list page cannot hold them);
// EFI_BAD_BUFFER_SIZE when the command may not take a list at all.
EFI_STATUS BuildPrpEntriesInList(const NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request, UINT64 Length,
                                 UINT64 DataAddress, VOID *ListPage, UINT64 ListMapped, UINT64 *CoveredLength);

// The same with the namespace's PRP-list page.
inline EFI_STATUS BuildPrpEntries(const NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request,
                                  UINT64 Length, UINT64 DataAddress, const NVME_NAMESPACE_RECORD *Namespace,
                                  UINT64 *CoveredLength) {
  return BuildPrpEntriesInList(Controller, Request, Length, DataAddress, Namespace->PRP2List, Namespace->PRP2ListMapped,
                               CoveredLength);
}
