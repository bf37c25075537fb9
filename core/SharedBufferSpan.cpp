// What the overlap rule compares against, recomputed from the stored records
// whenever the driver stores a record or changes the buffers one names (at
// hand-off and admin queue bring-up and stop, never per request): the slots
// in use and the span from the lowest to the highest byte of every buffer
// the rule protects.
#include "core/Lists.h"
#include "core/SharedBufferTable.h"
#include "core/SharedBuffers.h"

namespace {

// The lowest and highest byte of the buffers seen so far.
struct SPAN {
  UINT64 Lowest = ~0ULL;
  UINT64 Highest = 0;
  void Add(UINT64 Start, UINT64 Length) {
    if (Length == 0) {
      return;
    }
    // A buffer that would run past the top of the address space is taken
    // to reach it.
    const UINT64 Last = Length - 1 > ~0ULL - Start ? ~0ULL : Start + (Length - 1);
    Lowest = Start < Lowest ? Start : Lowest;
    Highest = Last > Highest ? Last : Highest;
  }
  // Every range of a buffer that the overlap rule compares with
  // (SharedBufferTable.h): the span holds exactly those, so a data range
  // outside it touches none of them.
  void Add(const SHARED_BUFFER &Buffer) {
    AnyRangeOf(Buffer, [this](UINT64 Start, UINT64 Length) {
      Add(Start, Length);
      return false;
    });
  }
};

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
    for (const SHARED_BUFFER &Buffer : ControllerBuffers(Controller).Buffer) {
      Span.Add(Buffer);
    }
    const LIST_ENTRY *Head = &Controller->NamespaceList;
    for (const LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
      for (const SHARED_BUFFER &Buffer : NamespaceBuffers(NamespaceFromLink(Link)).Buffer) {
        Span.Add(Buffer);
      }
    }
  }
  gNvmeSmm.ControllerSlotsInUse = SlotsInUse;
  gNvmeSmm.SharedBuffersLowest = Span.Lowest;
  gNvmeSmm.SharedBuffersHighest = Span.Highest;
}
