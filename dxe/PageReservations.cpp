#include "dxe/PageReservations.h"

namespace {

BOOLEAN SameLocation(const NVME_PEER_PCI_LOCATION &A, const NVME_PEER_PCI_LOCATION &B) {
  return A.Segment == B.Segment && A.Bus == B.Bus && A.Device == B.Device && A.Function == B.Function;
}

NVME_PAGE_RESERVATION *Find(NVME_PAGE_RESERVATIONS *R, const NVME_PEER_PCI_LOCATION &Where) {
  for (NVME_PAGE_RESERVATION &Slot : R->Slots) {
    if ((Slot.Held || Slot.Taken || Slot.Told) && SameLocation(Slot.Where, Where)) {
      return &Slot;
    }
  }
  return nullptr;
}

NVME_PAGE_RESERVATION *FindFree(NVME_PAGE_RESERVATIONS *R) {
  for (NVME_PAGE_RESERVATION &Slot : R->Slots) {
    if (!Slot.Held && !Slot.Taken && !Slot.Told) {
      return &Slot;
    }
  }
  return nullptr;
}

VOID GiveBack(NVME_PAGE_RESERVATIONS *R, NVME_PAGE_RESERVATION *Slot) {
  if (Slot->Held) {
    R->Source->Release(R->Source, &Slot->Where, Slot->Base, Slot->Pages);
    Slot->Held = FALSE;
  }
}

}  // namespace

VOID EFIAPI NvmeReservationsInit(NVME_PAGE_RESERVATIONS *R, NVME_PAGE_SOURCE *Source, UINTN PagesPerController,
                                 BOOLEAN AfterEndOfDxe) {
  *R = {};
  R->Source = Source;
  R->PagesPerController = PagesPerController;
  R->AfterEndOfDxe = AfterEndOfDxe;
}

EFI_STATUS EFIAPI NvmeReservePagesFor(NVME_PAGE_RESERVATIONS *R, const NVME_PEER_PCI_LOCATION *Where) {
  if (R->AfterEndOfDxe) {
    return EFI_NOT_READY;
  }
  if (Find(R, *Where) != nullptr) {
    return EFI_ALREADY_STARTED;  // the PCI bus enumerated again: the function keeps what it has
  }
  NVME_PAGE_RESERVATION *Slot = FindFree(R);
  if (Slot == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINT64 Base = R->Source->Reserve(R->Source, Where, R->PagesPerController);
  if (Base == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Slot = {};
  Slot->Where = *Where;
  Slot->Base = Base;
  Slot->Pages = R->PagesPerController;
  Slot->Held = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmeTakePagesFor(NVME_PAGE_RESERVATIONS *R, const NVME_PEER_PCI_LOCATION *Where,
                                   NVME_PEER_ARENA *Arena, BOOLEAN *Late) {
  NVME_PAGE_RESERVATION *Slot = Find(R, *Where);
  UINT64 Base = 0;
  UINTN Pages = 0;
  *Late = FALSE;
  if (Slot != nullptr && Slot->Held) {
    Base = Slot->Base, Pages = Slot->Pages;
    Slot->Held = FALSE;
    Slot->Taken = TRUE;
  } else {
    Pages = R->PagesPerController;
    Base = R->Source->Reserve(R->Source, Where, Pages);
    *Late = R->AfterEndOfDxe;
  }
  if (Base == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  NvmePeerArenaInit(Arena, Base, (UINT64)Pages * EFI_PAGE_SIZE);
  return EFI_SUCCESS;
}

VOID EFIAPI NvmeGiveBackUnusedPages(NVME_PAGE_RESERVATIONS *R, const NVME_PEER_PCI_LOCATION *Where,
                                    NVME_PEER_ARENA *Arena) {
  const UINT64 Unused = Arena->Limit - Arena->Next;
  if (Unused != 0) {
    R->Source->Release(R->Source, Where, Arena->Next, (UINTN)(Unused / EFI_PAGE_SIZE));
    Arena->Limit = Arena->Next;
  }
}

BOOLEAN EFIAPI NvmeFunctionHeldElsewhere(NVME_PAGE_RESERVATIONS *R, const NVME_PEER_PCI_LOCATION *Where) {
  NVME_PAGE_RESERVATION *Slot = Find(R, *Where);
  if (Slot == nullptr) {
    Slot = FindFree(R);
    if (Slot == nullptr) {
      return FALSE;
    }
    *Slot = {};
    Slot->Where = *Where;
  }
  if (Slot->Taken || Slot->Told) {
    return FALSE;  // once ours, or told already
  }
  GiveBack(R, Slot);
  Slot->Told = TRUE;
  return TRUE;
}

VOID EFIAPI NvmeReservationsEndOfDxe(NVME_PAGE_RESERVATIONS *R) { R->AfterEndOfDxe = TRUE; }

VOID EFIAPI NvmeGiveBackReservations(NVME_PAGE_RESERVATIONS *R) {
  for (NVME_PAGE_RESERVATION &Slot : R->Slots) {
    GiveBack(R, &Slot);
  }
}
