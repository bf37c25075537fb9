// Command submission and completion on the admin queue and I/O queue pair 1.
//
// The queues, and the positions, phase tags and identifiers that go with
// them, were set up by the DXE driver and are shared with it: whichever side
// runs the next command continues where the other left off. One command is
// outstanding at a time, so the completion head can follow the controller's
// reported submission head (lockstep) instead of being counted on its own.
#include "engine/CommandEngine.h"

#include "Nvme/Registers.h"
#include "engine/PmTimer.h"
#include "engine/RegisterAccess.h"

namespace {

// The queue records are read and written as whole quadwords.
typedef UINT64 __attribute__((may_alias)) QUAD;

// A command whose caller passed no time-out gets the budget every command of
// this driver uses: it must end, and one second is what the rest of the
// driver gives a command.
constexpr UINT32 kDefaultTimeoutMs = 1000;
constexpr UINT64 kPollsPerMillisecond = 100;
constexpr UINT64 kPollIntervalUs = 10;

// The positions and phase of one queue pair inside the shared queue state.
// The admin group and the I/O group are laid out alike, ten bytes apart, so
// one view serves both.
struct __attribute__((may_alias)) QUEUE_POSITIONS {
  UINT16 CompletionHead;
  UINT16 Reserved;
  UINT16 SubmissionHead;
  UINT16 SubmissionTail;
  UINT8 Phase;
};
#define VOR_POSITIONS_MIRROR(Group)                                                                                    \
  static_assert(__builtin_offsetof(NVME_QUEUE_STATE, Group##SubmissionHead) -                                          \
                        __builtin_offsetof(NVME_QUEUE_STATE, Group##CompletionHead) ==                                 \
                    __builtin_offsetof(QUEUE_POSITIONS, SubmissionHead),                                               \
                "positions view");                                                                                     \
  static_assert(__builtin_offsetof(NVME_QUEUE_STATE, Group##SubmissionTail) -                                          \
                        __builtin_offsetof(NVME_QUEUE_STATE, Group##CompletionHead) ==                                 \
                    __builtin_offsetof(QUEUE_POSITIONS, SubmissionTail),                                               \
                "positions view");                                                                                     \
  static_assert(__builtin_offsetof(NVME_QUEUE_STATE, Group##Phase) -                                                   \
                        __builtin_offsetof(NVME_QUEUE_STATE, Group##CompletionHead) ==                                 \
                    __builtin_offsetof(QUEUE_POSITIONS, Phase),                                                        \
                "positions view")
VOR_POSITIONS_MIRROR(Admin);
VOR_POSITIONS_MIRROR(Io);
#undef VOR_POSITIONS_MIRROR

// The queue state lives in DXE memory, which another processor or a DMA
// device can rewrite while we run. Each shared value is loaded exactly once
// into a local, and only that local is checked and used: a second load could
// return something the check never saw.
template <typename T> inline T ReadShared(const T &Field) { return *(const volatile T *)&Field; }
template <typename T> inline void WriteShared(T &Field, T Value) { *(volatile T *)&Field = Value; }

// The fields of one queue pair, chosen once per command by AdminCommand.
struct QUEUE_SET {
  volatile QUAD *SubmissionQueue;
  volatile QUAD *CompletionQueue;
  UINT32 SubmissionLast;  // zero-based entry counts
  UINT32 CompletionLast;
  UINT16 *CommandId;
  QUEUE_POSITIONS *Positions;
};

inline __attribute__((always_inline)) QUEUE_SET SelectQueueSet(NVME_CONTROLLER_RECORD *Controller,
                                                               const NVME_COMMAND_REQUEST *Request) {
  NVME_QUEUE_STATE *State = Controller->NvmeDxeSmmDataArea;
  if (Request->AdminCommand != 0) {
    return {(volatile QUAD *)Controller->AdminSubmissionAligned,
            (volatile QUAD *)Controller->AdminCompletionAligned,
            Controller->AdminSubmissionQueueSize,
            Controller->AdminCompletionQueueSize,
            &State->AdminCommandId,
            (QUEUE_POSITIONS *)&State->AdminCompletionHead};
  }
  return {(volatile QUAD *)Controller->Queue1SubmissionAligned,
          (volatile QUAD *)Controller->Queue1CompletionAligned,
          Controller->Queue1SubmissionQueueSize,
          Controller->Queue1CompletionQueueSize,
          &State->IoCommandId,
          (QUEUE_POSITIONS *)&State->IoCompletionHead};
}

// One more entry would make the tail catch up with the head.
inline bool QueueIsFull(UINT32 Head, UINT32 Tail, UINT32 Last) { return Head != 0 ? Tail + 1 == Head : Tail == Last; }

// A tail or completion head past the end of its queue would make us write a
// slot, or watch an entry, outside the pages validated at hand-off.
inline bool PositionsInsideQueues(const QUEUE_SET &Set, UINT32 Tail, UINT32 Head) {
  return Tail <= Set.SubmissionLast && Head <= Set.CompletionLast;
}

// Only queues 0 and 1 have doorbells inside the register range validated at
// hand-off.
inline bool QueueIdHasDoorbells(UINT16 QueueId) { return QueueId <= 1; }

// The second quadword of a completion entry: SqHead (bits 15:0), SqId
// (31:16), CommandId (47:32), Status (63:48) with the phase tag in bit 48.
// An entry is ours when it carries our identifier and queue and the phase tag
// of this pass through the completion queue; an entry left from the previous
// pass has the other phase. The bits outside the mask are free in the key the
// wait compares with: they carry the tail (15:0) and whether the wait starts
// a new pass (63).
constexpr UINT64 kMatchMask = 0x0001FFFFFFFF0000ULL;
constexpr unsigned kPhaseBit = 48;
constexpr unsigned kNewPassBit = 63;
inline bool CompletionMatches(UINT64 EntryHigh, UINT64 Key) { return ((EntryHigh ^ Key) & kMatchMask) == 0; }

inline UINT16 CompletionSqHead(UINT64 EntryHigh) { return (UINT16)EntryHigh; }
inline UINT16 CompletionStatus(UINT64 EntryHigh) { return (UINT16)(EntryHigh >> 48); }
// Bits 15:12 (CRD, More, DNR) say nothing about success.
inline bool CompletionFailed(UINT16 Status) { return (Status & (NVME_STATUS_SC_MASK | NVME_STATUS_SCT_MASK)) != 0; }

inline void CompilerBarrier() { __asm__ __volatile__("" ::: "memory"); }

// The queue pair a command names, with its shared positions loaded once and
// known to lie inside its queues. Refuses a queue without validated
// doorbells (EFI_INVALID_PARAMETER) and positions outside the queues
// (EFI_DEVICE_ERROR).
struct QUEUE_VIEW {
  QUEUE_SET Set;
  UINT16 QueueId;
  UINT16 Tail;
  UINT16 Head;
};
inline __attribute__((always_inline)) EFI_STATUS OpenQueue(NVME_CONTROLLER_RECORD *Controller,
                                                           const NVME_COMMAND_REQUEST *Request, QUEUE_VIEW *View) {
  View->QueueId = Request->QueueId;
  if (!QueueIdHasDoorbells(View->QueueId)) {
    return EFI_INVALID_PARAMETER;
  }
  View->Set = SelectQueueSet(Controller, Request);
  View->Tail = ReadShared(View->Set.Positions->SubmissionTail);
  View->Head = ReadShared(View->Set.Positions->CompletionHead);
  if (!PositionsInsideQueues(View->Set, View->Tail, View->Head)) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// What the wait needs of the queue pair, worked out before the tail doorbell
// so that few values stay live across it. Head, CommandId and Tail are the
// values read once from the queue state and checked; Tail is the submission
// tail after the command, the position a well-behaved controller reports
// once it has fetched it.
struct WAIT_PLAN {
  volatile QUAD *Watched;
  QUEUE_POSITIONS *Positions;
  UINT16 *CommandId;
  UINT64 Key;        // Tail, QueueId, CommandId, new-pass flag: see kMatchMask
  UINT32 HeadLimit;  // the last slot valid in both queues
};

inline __attribute__((always_inline)) WAIT_PLAN PlanWait(const QUEUE_SET &Set, UINT16 QueueId, UINT32 Head,
                                                         UINT16 CommandId, UINT16 Tail) {
  const UINT64 Key =
      (UINT64)Tail | ((UINT64)QueueId << 16) | ((UINT64)CommandId << 32) | ((UINT64)(Head == 0) << kNewPassBit);
  return {Set.CompletionQueue + (UINTN)Head * (NVME_COMPLETION_ENTRY_SIZE / sizeof(UINT64)), Set.Positions,
          Set.CommandId, Key, Set.SubmissionLast < Set.CompletionLast ? Set.SubmissionLast : Set.CompletionLast};
}

// Each pass through the completion queue the controller inverts the phase
// tag it writes; a wait that starts at slot 0 starts a new pass. Gives the
// key the watched entry must match, phase tag included.
inline __attribute__((always_inline)) UINT64 StartPass(const WAIT_PLAN &Plan) {
  UINT8 Phase = ReadShared(Plan.Positions->Phase);
  if ((INT64)Plan.Key < 0) {
    Phase ^= 1;
    WriteShared(Plan.Positions->Phase, Phase);
  }
  return Plan.Key | ((UINT64)(Phase & 1U) << kPhaseBit);
}

// Polls the watched entry until it matches Key (a key from StartPass), then
// consumes it: heads, identifier, completion head doorbell.
inline __attribute__((always_inline)) EFI_STATUS WaitOnQueue(NVME_CONTROLLER_RECORD *Controller,
                                                             const NVME_COMMAND_REQUEST *Request,
                                                             NVME_COMPLETION_ENTRY *Completion, const WAIT_PLAN &Plan,
                                                             UINT64 Key) {
  volatile QUAD *Watched = Plan.Watched;

  // The poll budget is worked out on the first miss: most commands of the
  // driver have completed by the time it first looks. It is never zero once
  // set, so zero means not yet.
  UINT64 Budget = 0;
  UINT64 EntryHigh;
  for (;;) {
    // The controller writes the entry by DMA: read it afresh every time.
    EntryHigh = Watched[1];
    if (__builtin_expect(CompletionMatches(EntryHigh, Key), 1)) {
      break;
    }
    if (Budget == 0) {
      Budget = (UINT64)(Request->TimeoutMs != 0 ? Request->TimeoutMs : kDefaultTimeoutMs) * kPollsPerMillisecond;
    }
    if ((ReadController32(Controller, NVME_REG_CSTS) & NVME_CSTS_CFS) != 0) {
      return EFI_ABORTED;
    }
    StallMicroseconds(kPollIntervalUs);
    if (--Budget == 0) {
      return EFI_TIMEOUT;
    }
  }
  // The rest of the entry is read only once the phase tag says it is ours.
  CompilerBarrier();
  const UINT64 EntryLow = Watched[0];

  EFI_STATUS Status = CompletionFailed(CompletionStatus(EntryHigh)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  UINT16 NewHead = CompletionSqHead(EntryHigh);
  if (__builtin_expect(NewHead > Plan.HeadLimit, 0)) {
    // A head outside the queue would send the next command's slot and watched
    // entry outside the queue memory. The entry is still consumed; the heads
    // take the position a well-behaved controller reports after our one
    // outstanding command, which is the tail.
    NewHead = (UINT16)Key;
    Status = EFI_DEVICE_ERROR;
  }
  WriteShared(Plan.Positions->SubmissionHead, NewHead);
  WriteShared(Plan.Positions->CompletionHead, NewHead);
  QUAD *Out = (QUAD *)Completion;
  Out[0] = EntryLow;
  Out[1] = EntryHigh;
  WriteShared(*Plan.CommandId, (UINT16)((UINT16)(Key >> 32) + 1));
  WriteController32(Controller, NvmeCompletionDoorbell((UINT16)(Key >> 16), Controller->DoorBellStride), NewHead);
  return Status;
}

}  // namespace

EFI_STATUS RunNvmeCommandOnRecords(NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request,
                                   NVME_COMPLETION_ENTRY *Completion) {
  // A failed controller cannot be reset from SMM: refuse without touching it.
  if (Controller->QueueRecoveryState == 1) {
    return EFI_DEVICE_ERROR;
  }
  QUEUE_VIEW View;
  const EFI_STATUS Opened = OpenQueue(Controller, Request, &View);
  if (EFI_ERROR(Opened)) {
    return Opened;
  }
  const QUEUE_SET &Set = View.Set;
  const UINT16 QueueId = View.QueueId;
  const UINT16 Tail = View.Tail;
  const UINT16 Head = View.Head;
  const UINT16 CommandId = ReadShared(*Set.CommandId);
  Request->CommandId = CommandId;

  // The queues cannot be rebuilt from SMM, so a full queue is an error.
  if (QueueIsFull(ReadShared(Set.Positions->SubmissionHead), Tail, Set.SubmissionLast)) {
    return EFI_OUT_OF_RESOURCES;
  }

  volatile QUAD *Slot = Set.SubmissionQueue + (UINTN)Tail * (NVME_SUBMISSION_ENTRY_SIZE / sizeof(UINT64));
  const QUAD *Entry = (const QUAD *)Request;
  Slot[0] = Entry[0];
  Slot[1] = Entry[1];
  Slot[2] = Entry[2];
  Slot[3] = Entry[3];
  Slot[4] = Entry[4];
  Slot[5] = Entry[5];
  Slot[6] = Entry[6];
  Slot[7] = Entry[7];

  const UINT16 NewTail = Tail < Set.SubmissionLast ? (UINT16)(Tail + 1) : (UINT16)0;
  WriteShared(Set.Positions->SubmissionTail, NewTail);
  const UINT32 Doorbell = NvmeSubmissionDoorbell(QueueId, Controller->DoorBellStride);

  // An Asynchronous Event Request completes only when an event happens,
  // perhaps never: it is left outstanding, and the phase and heads stay as
  // they are for the next command.
  if (__builtin_expect(Request->Opcode == NVME_ADMIN_ASYNC_EVENT_REQUEST, 0)) {
    CompilerBarrier();
    WriteController32(Controller, Doorbell, NewTail);
    return EFI_SUCCESS;
  }

  // Everything the wait needs is worked out before the doorbell, so that few
  // values stay live across it. The phase belongs to the queue state, not to
  // the controller, so it may move before the command is fetched.
  const WAIT_PLAN Plan = PlanWait(Set, QueueId, Head, CommandId, NewTail);
  const UINT64 Key = StartPass(Plan);
  // The whole entry is in the slot before the tail doorbell moves: the
  // controller may fetch it the moment it does.
  CompilerBarrier();
  WriteController32(Controller, Doorbell, NewTail);

  const EFI_STATUS Status = WaitOnQueue(Controller, Request, Completion, Plan, Key);
  // Without a completion the queue positions no longer describe what the
  // controller holds, and SMM cannot reset it: the controller is failed.
  if (__builtin_expect(Status == EFI_ABORTED || Status == EFI_TIMEOUT, 0) && Controller->QueueRecoveryState == 0) {
    Controller->QueueRecoveryState = 1;
  }
  return Status;
}

__attribute__((noinline)) EFI_STATUS RunNvmeCommandNative(NVME_CONTROLLER_RECORD *Controller,
                                                          NVME_COMMAND_REQUEST *Request,
                                                          NVME_COMPLETION_ENTRY *Completion) {
  if (Controller == nullptr || Request == nullptr || Completion == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return RunNvmeCommandOnRecords(Controller, Request, Completion);
}

EFI_STATUS EFIAPI RunNvmeCommand(NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request,
                                 NVME_COMPLETION_ENTRY *Completion) {
  return RunNvmeCommandNative(Controller, Request, Completion);
}

EFI_STATUS WaitForCompletion(NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request,
                             NVME_COMPLETION_ENTRY *Completion) {
  if (Controller == nullptr || Request == nullptr || Completion == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  QUEUE_VIEW View;
  const EFI_STATUS Opened = OpenQueue(Controller, Request, &View);
  if (EFI_ERROR(Opened)) {
    return Opened;
  }
  const WAIT_PLAN Plan = PlanWait(View.Set, View.QueueId, View.Head, ReadShared(*View.Set.CommandId), View.Tail);
  return WaitOnQueue(Controller, Request, Completion, Plan, StartPass(Plan));
}
