// Pages for the DXE peer out of one run, handed out in order: the run
// NvmeDxe gets for a controller (PageReservations.h) and serves its records,
// queues and buffers from. A run given back is taken back only when it is
// the newest one out, which is how a failed start gives its pages back
// (newest first), so a controller that keeps failing its bring-up takes the
// same pages each time.
//
// Freestanding, like the rest of the peer: the simulator tests it, NvmeDxe
// runs it.
#pragma once
#include "Uefi/BaseTypes.h"

typedef struct {
  UINT64 Base;
  UINT64 Next;  // first page not handed out
  UINT64 Limit;
} NVME_PEER_ARENA;

inline VOID NvmePeerArenaInit(NVME_PEER_ARENA *Arena, UINT64 Base, UINT64 Bytes) {
  Arena->Base = Base;
  Arena->Next = Base;
  Arena->Limit = Base + Bytes;
}

// Zeroed pages: a queue or record page must not start with what an earlier
// owner left in it.
inline EFI_STATUS NvmePeerArenaTake(NVME_PEER_ARENA *Arena, UINTN Pages, UINT64 *Address) {
  const UINT64 Bytes = (UINT64)Pages * EFI_PAGE_SIZE;
  if (Pages == 0 || Arena->Limit - Arena->Next < Bytes) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Address = Arena->Next;
  Arena->Next += Bytes;
  volatile UINT8 *P = (volatile UINT8 *)(UINTN)*Address;
  for (UINT64 I = 0; I < Bytes; I++) {
    P[I] = 0;
  }
  return EFI_SUCCESS;
}

// Only the newest run out goes back; any other stays handed out.
inline VOID NvmePeerArenaGiveBack(NVME_PEER_ARENA *Arena, UINT64 Address, UINTN Pages) {
  const UINT64 Bytes = (UINT64)Pages * EFI_PAGE_SIZE;
  if (Address >= Arena->Base && Address <= Arena->Next && Arena->Next - Address == Bytes) {
    Arena->Next = Address;
  }
}
