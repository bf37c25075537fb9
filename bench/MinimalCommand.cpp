/*
 * Submits one 64-byte command, then polls without a timeout for its completion, carrying ring
 * positions between calls in the queue state.
 */
#include "bench/MinimalCommand.h"

#include "core/HardwareSeam.h"

void MinimalCommand(const MINIMAL_QUEUE *Queue, const UINT64 *Entry, UINT64 *Completion) {
  NVME_QUEUE_STATE *State = Queue->State;
  const UINT32 Tail = State->IoSubmissionTail;
  volatile UINT64 *Slot = Queue->Submission + (UINTN)Tail * 8;
  for (int Index = 0; Index < 8; Index++) {
    Slot[Index] = Entry[Index];
  }
  // Last is the highest index, not a count: with Last 63, slot 63 wraps to 0.
  const UINT16 NewTail = Tail == Queue->Last ? 0 : (UINT16)(Tail + 1);
  State->IoSubmissionTail = NewTail;
  // Keeps the compiler from sinking the entry stores below the doorbell write.
  __asm__ __volatile__("" ::: "memory");
  MmioWrite32(Queue->SubmissionDoorbell, NewTail);

  const UINT32 Head = State->IoCompletionHead;
  UINT8 Phase = State->IoPhase;
  // The expected phase flips once per lap, at entry 0: stored 0 becomes 1.
  if (Head == 0) {
    Phase ^= 1;
    State->IoPhase = Phase;
  }
  volatile UINT64 *Entry2 = Queue->Completion + (UINTN)Head * 2;
  UINT64 High;
  do {
    High = Entry2[1];
  } while (((High >> 48) & 1) != (Phase & 1U));
  // Read only after the phase matches; earlier it could be the previous lap's data.
  Completion[0] = Entry2[0];
  Completion[1] = High;
  const UINT16 NewHead = Head == Queue->Last ? 0 : (UINT16)(Head + 1);
  State->IoCompletionHead = NewHead;
  State->IoSubmissionHead = (UINT16)High;
  MmioWrite32(Queue->CompletionDoorbell, NewHead);
}
