// The overlap rule for data buffers: no transfer may use memory the driver
// itself relies on. Every stored controller and namespace counts, not only
// the one a transfer is for: a read into another controller's queue state
// would break that controller just the same.
#include "core/SharedBuffers.h"

#include "Nvme/Records.h"
#include "core/Lists.h"

namespace {

constexpr UINT64 kPageBytes = 4096;

// A page count as bytes, held at the top of the address space rather than
// wrapped: an overlap test with a wrapped length would pass ranges it covers.
inline UINT64 PageBytes(UINT64 Pages) { return Pages > ~0ULL / kPageBytes ? ~0ULL : Pages * kPageBytes; }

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
  // One buffer at its host address and, where it differs, at the device
  // address the controller reaches it by: the controller writes a data
  // buffer at its address as a device address, so one over a buffer's device
  // range lands on that buffer too. A buffer a record does not name (0) is
  // no buffer.
  inline bool Hits(UINT64 Host, UINT64 Device, UINT64 BufferLength) const {
    return Host != 0 && (Touches(Host, BufferLength) || (Device != Host && Touches(Device, BufferLength)));
  }
};

bool HitsController(const NVME_CONTROLLER_RECORD *C, const DATA_RANGE &Data, UINT64 Own) {
  const UINT64 State = (UINT64)C->NvmeDxeSmmDataArea;
  const UINT64 Bounce = (UINT64)C->LegacyNvmeBuffer;
  return Data.Hits(State, State, sizeof(NVME_QUEUE_STATE)) ||
         Data.Hits((UINT64)C->AdminSubmissionAligned, C->AdminSubmissionMapped, PageBytes(C->AdminSubmissionPages)) ||
         Data.Hits((UINT64)C->AdminCompletionAligned, C->AdminCompletionMapped, PageBytes(C->AdminCompletionPages)) ||
         Data.Hits((UINT64)C->Queue1SubmissionAligned, C->Queue1SubmissionMapped,
                   PageBytes(C->Queue1SubmissionPages)) ||
         Data.Hits((UINT64)C->Queue1CompletionAligned, C->Queue1CompletionMapped,
                   PageBytes(C->Queue1CompletionPages)) ||
         (Bounce != Own && Data.Hits(Bounce, Bounce, NVME_LEGACY_BUFFER_SIZE));
}

bool HitsNamespace(const NVME_NAMESPACE_RECORD *N, const DATA_RANGE &Data) {
  return Data.Hits((UINT64)N->PRP2List, N->PRP2ListMapped, NVME_PRP_LIST_PAGE_SIZE) ||
         Data.Hits((UINT64)N->ExtendedLBA, N->ExtendedLBAMapped, NVME_METADATA_BUFFER_SIZE) ||
         Data.Hits((UINT64)N->MetaDataBlock, N->MetaDataBlockMapped, NVME_METADATA_BUFFER_SIZE);
}

// The lowest and highest byte of the buffers seen so far.
struct SPAN {
  UINT64 Lowest = ~0ULL;
  UINT64 Highest = 0;
  void Add(UINT64 Start, UINT64 Length) {
    if (Start == 0 || Length == 0) {
      return;
    }
    // A buffer that would run past the top of the address space is taken
    // to reach it.
    const UINT64 Last = Length - 1 > ~0ULL - Start ? ~0ULL : Start + (Length - 1);
    Lowest = Start < Lowest ? Start : Lowest;
    Highest = Last > Highest ? Last : Highest;
  }
  void Add(UINT64 Host, UINT64 Device, UINT64 Length) {
    if (Host == 0) {
      return;
    }
    Add(Host, Length);
    Add(Device, Length);
  }
};

void AddController(SPAN &Span, const NVME_CONTROLLER_RECORD *C) {
  Span.Add((UINT64)C->NvmeDxeSmmDataArea, sizeof(NVME_QUEUE_STATE));
  Span.Add((UINT64)C->AdminSubmissionAligned, C->AdminSubmissionMapped, PageBytes(C->AdminSubmissionPages));
  Span.Add((UINT64)C->AdminCompletionAligned, C->AdminCompletionMapped, PageBytes(C->AdminCompletionPages));
  Span.Add((UINT64)C->Queue1SubmissionAligned, C->Queue1SubmissionMapped, PageBytes(C->Queue1SubmissionPages));
  Span.Add((UINT64)C->Queue1CompletionAligned, C->Queue1CompletionMapped, PageBytes(C->Queue1CompletionPages));
  Span.Add((UINT64)C->LegacyNvmeBuffer, NVME_LEGACY_BUFFER_SIZE);
}

void AddNamespace(SPAN &Span, const NVME_NAMESPACE_RECORD *N) {
  Span.Add((UINT64)N->PRP2List, N->PRP2ListMapped, NVME_PRP_LIST_PAGE_SIZE);
  Span.Add((UINT64)N->ExtendedLBA, N->ExtendedLBAMapped, NVME_METADATA_BUFFER_SIZE);
  Span.Add((UINT64)N->MetaDataBlock, N->MetaDataBlockMapped, NVME_METADATA_BUFFER_SIZE);
}

}  // namespace

VOID RecordSharedBuffers() {
  SPAN Span;
  UINT32 SlotsInUse = 0;
  for (UINT32 Slot = 0; Slot < NVME_MAX_CONTROLLERS; Slot++) {
    const NVME_CONTROLLER_RECORD *Controller = gNvmeSmm.ControllerTable[Slot];
    if (Controller == nullptr) {
      continue;
    }
    SlotsInUse = Slot + 1;
    AddController(Span, Controller);
    const LIST_ENTRY *Head = &Controller->NamespaceList;
    for (const LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
      AddNamespace(Span, NamespaceFromLink(Link));
    }
  }
  gNvmeSmm.ControllerSlotsInUse = SlotsInUse;
  gNvmeSmm.SharedBuffersLowest = Span.Lowest;
  gNvmeSmm.SharedBuffersHighest = Span.Highest;
}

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
