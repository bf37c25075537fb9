// The PRP list of a buffer longer than two pages, and which commands may
// not take one. Only include/ besides its own header: NvmeDxe links it too.
#include "transfer/Prp.h"

#include "Nvme/Registers.h"

namespace {

// A list slot: the page is also written and read as bytes.
typedef UINT64 __attribute__((may_alias)) PRP_ENTRY;

// Admin commands never described by a PRP list.
constexpr UINT8 kAdminNoList[] = {NVME_ADMIN_IDENTIFY, NVME_ADMIN_SET_FEATURES, NVME_ADMIN_NAMESPACE_ATTACHMENT,
                                  NVME_ADMIN_NAMESPACE_MANAGEMENT};
// Controllers of version 1.1 and older take these only with PRP1 and PRP2.
constexpr UINT8 kOlderAdminNoList[] = {NVME_ADMIN_GET_FEATURES, NVME_ADMIN_GET_LOG_PAGE, NVME_ADMIN_SECURITY_SEND,
                                       NVME_ADMIN_SECURITY_RECEIVE};
constexpr UINT8 kOlderIoNoList[] = {NVME_IO_DATASET_MANAGEMENT, NVME_IO_RESERVATION_ACQUIRE,
                                    NVME_IO_RESERVATION_REGISTER, NVME_IO_RESERVATION_RELEASE};

template <UINTN Count> bool OpcodeIn(const UINT8 (&Table)[Count], UINT8 Opcode) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Table[Index] == Opcode) {
      return true;
    }
  }
  return false;
}

inline bool UsesOlderPrpRules(const NVME_CONTROLLER_RECORD *Controller) {
  return Controller->NvmeVersion <= NVME_VS_1_1_0;
}

bool ListRefused(const NVME_CONTROLLER_RECORD *Controller, const NVME_COMMAND_REQUEST *Request) {
  const UINT8 Opcode = Request->Opcode;
  if (Request->AdminCommand != 0) {
    return OpcodeIn(kAdminNoList, Opcode) || (UsesOlderPrpRules(Controller) && OpcodeIn(kOlderAdminNoList, Opcode));
  }
  return UsesOlderPrpRules(Controller) && OpcodeIn(kOlderIoNoList, Opcode);
}

// The list page is 4096 bytes whatever the controller's page size: with
// larger pages it still holds only 512 entries.
inline UINT64 ListSlots(UINT64 PageSize) {
  const UINT64 Slots = PageSize / sizeof(UINT64);
  return Slots < NVME_PRP_LIST_PAGE_SIZE / sizeof(UINT64) ? Slots : NVME_PRP_LIST_PAGE_SIZE / sizeof(UINT64);
}

}  // namespace

EFI_STATUS BuildPrpList(const NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request, UINT64 DataAddress,
                        UINT64 First, UINT64 Rest, VOID *ListPage, UINT64 ListMapped, UINT64 *CoveredLength) {
  const UINT64 PageSize = Controller->MemoryPageSize;
  if (ListRefused(Controller, Request)) {
    *CoveredLength = First + PageSize;
    return EFI_BAD_BUFFER_SIZE;
  }

  // Every slot, the last included, holds a data page: there is no chain.
  // The pages after the first are counted first, so the list is written in
  // one pass of one store per entry.
  const UINT64 PagesLeft = Rest / PageSize + (Rest % PageSize != 0 ? 1 : 0);
  const UINT64 Slots = ListSlots(PageSize);
  const UINT64 Count = PagesLeft < Slots ? PagesLeft : Slots;
  PRP_ENTRY *Slot = (PRP_ENTRY *)ListPage;
  UINT64 Entry = DataAddress + First;
  for (UINT64 Index = 0; Index < Count; Index++) {
    Slot[Index] = Entry;
    Entry += PageSize;
  }
  // With every page listed the list covers the rest; cut short by the
  // slots, it covers whole pages only.
  const UINT64 Sum = Count == PagesLeft ? Rest : Count * PageSize;
  Request->Prp2 = ListMapped;
  *CoveredLength = First + Sum;
  return EFI_SUCCESS;
}
