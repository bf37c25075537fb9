// PRP entries for one physically contiguous buffer, the one builder of both
// drivers: NvmeSmm's block transfer, NvmeDxe's Block I/O and Pass Thru.
// Freestanding: include/ alone, so the DXE driver includes it as it is. The
// two-entry case is inline (it is the whole of a common command's PRPs); the
// list is built out of line, in transfer/Prp.cpp, which both images link.
#pragma once
#include "Nvme/Command.h"
#include "Nvme/Records.h"

// The bytes of a buffer that lie in its first memory page, which PRP entry
// 1 describes from the buffer's first byte on.
inline UINT64 FirstPageBytes(UINT64 PageSize, UINT64 DataAddress, UINT64 Length) {
  const UINT64 First = PageSize - (DataAddress & (PageSize - 1));
  return First < Length ? First : Length;
}

// The list for the Rest bytes (more than one page) that follow the First
// bytes of the buffer's first page; see BuildPrpEntriesInList.
EFI_STATUS BuildPrpList(const NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request, UINT64 DataAddress,
                        UINT64 First, UINT64 Rest, VOID *ListPage, UINT64 ListMapped, UINT64 *CoveredLength);

// Prp1 is the first byte. Prp2 is the second page when the buffer ends in
// it, 0 when the first page holds the whole buffer, and otherwise ListMapped,
// the device address of ListPage (4096 bytes), into which the entries of the
// following pages go. A list is never chained, so a command describes at
// most the first page's remainder plus one list page of pages.
// *CoveredLength: the bytes the entries describe (less than Length when one
// list page cannot hold them; the caller moves the rest with further
// commands). EFI_BAD_BUFFER_SIZE when the command (Request's Opcode and
// AdminCommand) may not take a list at all.
inline __attribute__((always_inline)) EFI_STATUS BuildPrpEntriesInList(const NVME_CONTROLLER_RECORD *Controller,
                                                                       NVME_COMMAND_REQUEST *Request, UINT64 Length,
                                                                       UINT64 DataAddress, VOID *ListPage,
                                                                       UINT64 ListMapped, UINT64 *CoveredLength) {
  Request->Prp1 = DataAddress;
  const UINT64 PageSize = Controller->MemoryPageSize;
  const UINT64 First = FirstPageBytes(PageSize, DataAddress, Length);
  const UINT64 Rest = Length - First;
  if (Rest <= PageSize) {
    Request->Prp2 = Rest != 0 ? DataAddress + First : 0;
    *CoveredLength = Length;
    return EFI_SUCCESS;
  }
  return BuildPrpList(Controller, Request, DataAddress, First, Rest, ListPage, ListMapped, CoveredLength);
}

// The same with the namespace's PRP-list page, the one a block transfer uses.
inline __attribute__((always_inline)) EFI_STATUS
BuildPrpEntries(const NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request, UINT64 Length,
                UINT64 DataAddress, const NVME_NAMESPACE_RECORD *Namespace, UINT64 *CoveredLength) {
  return BuildPrpEntriesInList(Controller, Request, Length, DataAddress, Namespace->PRP2List, Namespace->PRP2ListMapped,
                               CoveredLength);
}
