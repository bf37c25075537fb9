// The overlap rule for data buffers: no transfer may use memory the driver
// itself relies on. Every stored controller and namespace counts, not only
// the one a transfer is for: a read into another controller's queue state
// would break that controller just the same. Runs on every request whose
// data range reaches into the span RecordSharedBuffers keeps
// (SharedBufferSpan.cpp).
#include "core/SharedBuffers.h"

#include "Nvme/Records.h"
#include "core/Lists.h"
#include "core/SharedBufferTable.h"

namespace {

// The data range (not empty, not wrapping), tested against the buffers the
// driver relies on.
struct DATA_RANGE {
  UINT64 Address;
  UINT64 Length;
  // Shares a byte with [Start, Start + BufferLength): the distance from each
  // start to the other, modulo 2^64, against the other's length. No end is
  // formed, so a buffer that reaches the top of the address space is whole.
  inline bool Touches(UINT64 Start, UINT64 BufferLength) const {
    return Start - Address < Length || Address - Start < BufferLength;
  }
  // One buffer, at every range of it that counts (SharedBufferTable.h).
  inline bool Hits(const SHARED_BUFFER &Buffer) const {
    return AnyRangeOf(Buffer, [this](UINT64 Start, UINT64 BufferLength) { return Touches(Start, BufferLength); });
  }
};

// Own is the bounce buffer the transfer itself moves through, or 0.
bool HitsController(const NVME_CONTROLLER_RECORD *C, const DATA_RANGE &Data, UINT64 Own) {
  const CONTROLLER_BUFFERS Buffers = ControllerBuffers(C);
  for (UINTN Index = 0; Index < kControllerBufferCount; Index++) {
    const SHARED_BUFFER &Buffer = Buffers.Buffer[Index];
    if (Index == kBounceBuffer && Buffer.Host == Own) {
      continue;
    }
    if (Data.Hits(Buffer)) {
      return true;
    }
  }
  return false;
}

bool HitsNamespace(const NVME_NAMESPACE_RECORD *N, const DATA_RANGE &Data) {
  const NAMESPACE_BUFFERS Buffers = NamespaceBuffers(N);
  for (const SHARED_BUFFER &Buffer : Buffers.Buffer) {
    if (Data.Hits(Buffer)) {
      return true;
    }
  }
  return false;
}

}  // namespace

BOOLEAN OverlapsSharedBufferInSpan(UINT64 Address, UINT64 Length, UINT64 Bounce) {
  // The driver's own use of its bounce buffer: that one buffer is not
  // compared with itself.
  const UINT64 Own = Address == Bounce && Length <= NVME_LEGACY_BUFFER_SIZE ? Bounce : 0;
  const DATA_RANGE Data = {Address, Length};
  for (UINT32 Slot = 0; Slot < gNvmeSmm.ControllerSlotsInUse && Slot < NVME_MAX_CONTROLLERS; Slot++) {
    const NVME_CONTROLLER_RECORD *Controller = gNvmeSmm.ControllerTable[Slot];
    if (Controller == nullptr) {
      continue;
    }
    if (HitsController(Controller, Data, Own)) {
      return TRUE;
    }
    const LIST_ENTRY *Head = &Controller->NamespaceList;
    for (const LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
      if (HitsNamespace(NamespaceFromLink(Link), Data)) {
        return TRUE;
      }
    }
  }
  return FALSE;
}
