// The rules of the shared queues. NvmeSmm and NvmeDxe run their commands on
// the same admin queue and I/O queue pair 1, each going on from the
// positions, phase tags and identifiers the other left in the shared
// NVME_QUEUE_STATE. Where the next slot is, when a queue is full, how the
// heads move as an entry is taken off, which identifiers a command may carry
// and whose an entry in the watched slot is must therefore read the same on
// both sides: they are written once, here. How long a driver waits, and what
// it does when a wait ends without the completion, stays each driver's own.
//
// Freestanding and header-only: include/ alone, so NvmeDxe includes it as it
// is, and the SMM engine inlines every rule.
#pragma once
#include "Nvme/Command.h"

// ---- Slots and positions -----------------------------------------------------------------

// The slot after Slot in a queue whose last slot is Last.
inline UINT16 NextSlot(UINT32 Slot, UINT32 Last) { return (UINT16)(Slot < Last ? Slot + 1 : 0); }

// A tail or completion head past the end of its queue would make a driver
// write a slot, or watch an entry, outside the queue's memory.
inline bool PositionsInsideQueues(UINT32 Tail, UINT32 Head, UINT32 SubmissionLast, UINT32 CompletionLast) {
  return Tail <= SubmissionLast && Head <= CompletionLast;
}

// One more entry would make the tail catch up with the head: the controller
// would take the queue for empty. A head one past the last slot (the shared
// state may hold one) is slot 0 without the wrap.
inline bool QueueIsFull(UINT32 Tail, UINT32 NewTail, UINT32 SubmissionHead) {
  return NewTail == SubmissionHead || Tail + 1 == SubmissionHead;
}

// An entry taken off an I/O completion queue is handed back to the
// controller with the next command on that queue: the completion head
// doorbell is written with the queue's head just before the submission tail
// doorbell, not the moment the entry is taken. Every entry consumed before a
// command is thus released before that command's completion can be posted,
// so the controller never finds the queue fuller than if each entry had been
// released at once; between commands it holds at most the entries consumed
// since the last submission. An entry's completion head doorbell written the
// moment it appears reaches a controller that is still finishing the
// completion (an emulated one serialises it with its own work), and the
// command path waits for it; written with the next tail doorbell it reaches
// an idle controller. The admin queue releases each entry as it is taken:
// the Asynchronous Event Requests left outstanding there complete at any
// time, with no command of the drivers to follow.
inline bool ReleasesEntriesWithNextCommand(UINT32 QueueId) { return QueueId != 0; }

// The entry a command takes in its slot: the first 64 bytes of the request,
// stored as eight quadwords. The stores are volatile, since the slot is the
// controller's to fetch: they stay eight stores, in neither driver merged,
// dropped or turned into a call to a copy routine. Both drivers write the
// whole entry before the tail doorbell moves: the controller may fetch it
// the moment the doorbell is written.
typedef UINT64 __attribute__((may_alias)) NVME_ENTRY_QUAD;
struct NVME_SUBMISSION_SLOT {
  NVME_ENTRY_QUAD Quad[NVME_SUBMISSION_ENTRY_SIZE / sizeof(NVME_ENTRY_QUAD)];
};
static_assert(sizeof(NVME_SUBMISSION_SLOT) == NVME_SUBMISSION_ENTRY_SIZE, "submission slot");
inline void WriteSubmissionEntry(volatile NVME_SUBMISSION_SLOT *Slot, const NVME_COMMAND_REQUEST *Request) {
  const NVME_ENTRY_QUAD *Entry = (const NVME_ENTRY_QUAD *)Request;
#pragma GCC unroll 8
  for (UINTN Index = 0; Index < NVME_SUBMISSION_ENTRY_SIZE / sizeof(NVME_ENTRY_QUAD); Index++) {
    Slot->Quad[Index] = Entry[Index];
  }
}

// The controller reports its submission head in every entry; the last slot
// of the smaller queue of the pair is as far as it may lie, since the next
// command's slot and the watched entry are placed by the positions.
inline UINT32 ReportedHeadLimit(UINT32 SubmissionLast, UINT32 CompletionLast) {
  return SubmissionLast < CompletionLast ? SubmissionLast : CompletionLast;
}
inline bool ReportedHeadInsideQueues(UINT32 Head, UINT32 Limit) { return Head <= Limit; }

// The positions once a command's entry is taken off: the submission head
// takes the controller's report, the completion head moves on by one slot
// (one per entry taken: an Asynchronous Event Request left outstanding has
// a submission slot the controller fetched and no completion yet, so the
// reported head may run ahead of the completions). A reported head outside
// the queues is not followed: the submission head takes the position a
// well-behaved controller reports once it has fetched the command, the new
// tail, and the command fails.
struct QUEUE_HEADS {
  UINT16 Submission;
  UINT16 Completion;
  bool ReportedHeadValid;
};
inline QUEUE_HEADS HeadsAfterEntry(UINT16 ReportedHead, UINT16 NewTail, UINT16 WatchedSlot, UINT32 HeadLimit,
                                   UINT32 CompletionLast) {
  const bool Valid = ReportedHeadInsideQueues(ReportedHead, HeadLimit);
  return {Valid ? ReportedHead : NewTail, NextSlot(WatchedSlot, CompletionLast), Valid};
}

// Entries submitted and not yet taken off the completion queue, from the two
// positions the drivers alone write: the tail moves one slot per command
// submitted, the completion head one slot per entry taken. With neither
// driver inside a command, that is the Asynchronous Event Requests left
// outstanding. Both queues of a pair have Last + 1 entries (the hand-off
// holds them to it), so the count is exact while fewer than that are
// outstanding.
inline UINT32 EntriesOutstanding(UINT32 Tail, UINT32 CompletionHead, UINT32 Last) {
  return Tail >= CompletionHead ? Tail - CompletionHead : Tail + (Last + 1) - CompletionHead;
}

// ---- The phase tag -----------------------------------------------------------------------

// Each pass through the completion queue the controller inverts the phase
// tag it writes: a wait that watches slot 0 starts a new pass. The shared
// phase cell holds, in bit 0, the tag of the pass under way; it moves with
// the watched slot, before the command is fetched.
inline UINT8 PhaseCellWatching(UINT8 Cell, UINT32 Slot) { return Slot == 0 ? (UINT8)(Cell ^ 1) : Cell; }
inline UINT8 PassPhase(UINT8 Cell) { return Cell & 1; }

// ---- Identifiers -------------------------------------------------------------------------

// Identifiers are unique among a queue's outstanding commands: a controller
// may refuse a duplicate (Command ID Conflict), and if the earlier command
// ever completes, its entry is taken for the later one's. Every command a
// driver waits for is done when the driver returns, so only an Asynchronous
// Event Request, which completes when the controller has an event, stays
// outstanding, and those NvmeSmm leaves on the admin queue take identifiers
// of their own, FFF0h to FFF7h, which no other command of either driver
// carries: the counter runs from 0 to FFEFh and wraps there. FFFFh, which the
// error log uses for "no command", is never used.
constexpr UINT16 kNvmeAsyncEventIdFirst = 0xFFF0;
constexpr UINT16 kNvmeAsyncEventIds = 8;

inline bool IsAsyncEventIdentifier(UINT16 Identifier) {
  return (UINT16)(Identifier - kNvmeAsyncEventIdFirst) < kNvmeAsyncEventIds;
}

// The identifier a command takes from the queue's counter. A counter left
// inside the reserved range (by anyone) starts again at 0.
inline UINT16 CommandIdentifierFrom(UINT16 Counter) { return Counter < kNvmeAsyncEventIdFirst ? Counter : 0; }

// The counter once a command took Identifier (from CommandIdentifierFrom).
inline UINT16 IdentifierAfter(UINT16 Identifier) {
  return Identifier + 1U < kNvmeAsyncEventIdFirst ? (UINT16)(Identifier + 1) : 0;
}

// ---- Completion entries ------------------------------------------------------------------

// Bits 15:12 (CRD, More, DNR) say nothing about success.
inline bool CompletionFailed(UINT16 Status) { return (Status & (NVME_STATUS_SC_MASK | NVME_STATUS_SCT_MASK)) != 0; }

// An entry posted for the admin queue with an Asynchronous Event Request's
// identifier: the completion of a request NvmeSmm left outstanding, posted
// for an event (or at once, over the controller's limit) into whatever slot
// the next command watches. The command that meets it takes it off the queue
// and looks for its own completion in the next slot.
inline bool CompletesAsyncEventRequest(UINT16 SqId, UINT16 CommandId) {
  return SqId == 0 && IsAsyncEventIdentifier(CommandId);
}
