// The buffers outside SMRAM that the driver goes on using after hand-off:
// the queues, queue state and bounce buffer of every stored controller, the
// PRP list page and metadata buffers of every stored namespace, at their
// host addresses and (where they differ) at the device addresses the
// controller is given.
#pragma once
#include "Uefi/BaseTypes.h"
#include "core/DriverState.h"
#include "core/Ranges.h"

// A page count as bytes, held at the top of the address space rather than
// wrapped: an overlap test with a wrapped length would pass ranges it covers.
inline UINT64 PageBytes(UINT64 Pages) {
  return Pages > ~0ULL / NVME_RECORD_PAGE_SIZE ? ~0ULL : Pages * NVME_RECORD_PAGE_SIZE;
}

// TRUE when [Address, Address + Length) shares a byte with any of those
// buffers, or wraps past 2^64. A data buffer that does would have the disk's
// bytes (or a device) overwrite the driver's own structures: the queue
// positions, a submission slot, the PRP list a controller is still reading.
// Bounce is the bounce buffer of the transfer's controller, or 0: a range
// that is that buffer itself, one bounce block long, is the driver's own use
// of it (a legacy transfer moved block by block) and is compared with all
// the other buffers only.
//
// Every transfer is checked, so the usual case costs a few instructions: the
// span from the lowest to the highest byte of all those buffers is kept, and
// a data range outside it (a legacy caller's buffer in low memory, with the
// DXE structures high up) passes at once. One that reaches into the span is
// compared with each buffer of each record as the records are now.
BOOLEAN OverlapsSharedBufferInSpan(UINT64 Address, UINT64 Length, UINT64 Bounce);
inline __attribute__((always_inline)) BOOLEAN OverlapsSharedBuffers(UINT64 Address, UINT64 Length, UINT64 Bounce) {
  if (RangeWraps(Address, Length)) {
    return TRUE;
  }
  // An empty range touches nothing. Address + Length - 1 cannot wrap here.
  if (Length == 0 || Address + (Length - 1) < gNvmeSmm.SharedBuffersLowest || Address > gNvmeSmm.SharedBuffersHighest) {
    return FALSE;
  }
  return OverlapsSharedBufferInSpan(Address, Length, Bounce);
}

// Recomputes what OverlapsSharedBuffers compares against from the stored
// records (SharedBufferSpan.cpp). Called after a record is stored and after the buffers a stored
// record names change (admin queue bring-up and stop).
VOID RecordSharedBuffers();
