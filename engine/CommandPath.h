// The command engine's path, shared by the engine's entry points and by the
// block transfer, which inlines it for its one-command requests. Internal to
// the driver: other code goes through engine/CommandEngine.h.
#pragma once
#include "Nvme/Command.h"
#include "Nvme/Records.h"
#include "Nvme/Registers.h"
#include "engine/RegisterAccess.h"

namespace NvmeCommandPath {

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

inline __attribute__((always_inline)) QUEUE_SET SelectQueueSet(NVME_CONTROLLER_RECORD *Controller, bool Admin) {
  NVME_QUEUE_STATE *State = Controller->NvmeDxeSmmDataArea;
  if (Admin) {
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

// A tail or completion head past the end of its queue would make us write a
// slot, or watch an entry, outside the pages validated at hand-off.
inline bool PositionsInsideQueues(const QUEUE_SET &Set, UINT32 Tail, UINT32 Head) {
  return Tail <= Set.SubmissionLast && Head <= Set.CompletionLast;
}

// A record without register space, queue state or the queues of the pair a
// command names has nowhere to put the command: the slot, the positions and
// the doorbell would all be computed from 0. The default record start-up
// publishes is such a record, and so is one whose admin queues a stop gave
// back. Records stored at hand-off have all of them (checked there).
inline bool QueuePairInPlace(const NVME_CONTROLLER_RECORD *Controller, bool Admin) {
  if (Controller->NvmeBarOffset == 0 || Controller->NvmeDxeSmmDataArea == nullptr) {
    return false;
  }
  if (Admin) {
    return Controller->AdminSubmissionAligned != nullptr && Controller->AdminCompletionAligned != nullptr;
  }
  return Controller->Queue1SubmissionAligned != nullptr && Controller->Queue1CompletionAligned != nullptr;
}

// Only queues 0 and 1 have doorbells inside the register range validated at
// hand-off.
inline bool QueueIdHasDoorbells(UINT16 QueueId) { return QueueId <= 1; }

// The second quadword of a completion entry: SqHead (bits 15:0), SqId
// (31:16), CommandId (47:32), Status (63:48) with the phase tag in bit 48.
// An entry is ours when it carries our identifier and queue and the phase tag
// of this pass through the completion queue; an entry left from the previous
// pass has the other phase.
constexpr UINT64 kMatchMask = 0x0001FFFFFFFF0000ULL;
constexpr unsigned kPhaseBit = 48;
inline bool CompletionMatches(UINT64 EntryHigh, UINT64 Expected) { return ((EntryHigh ^ Expected) & kMatchMask) == 0; }

inline UINT16 CompletionSqHead(UINT64 EntryHigh) { return (UINT16)EntryHigh; }
inline UINT16 CompletionStatus(UINT64 EntryHigh) { return (UINT16)(EntryHigh >> 48); }
// Bits 15:12 (CRD, More, DNR) say nothing about success.
inline bool CompletionFailed(UINT16 Status) { return (Status & (NVME_STATUS_SC_MASK | NVME_STATUS_SCT_MASK)) != 0; }

inline void CompilerBarrier() { __asm__ __volatile__("" ::: "memory"); }

// How a command is run: what the engine takes from the last eight bytes of
// the request and from its opcode. A caller that has just built the request
// itself passes what it wrote, so the compiler can drop the tests it already
// knows the outcome of; every other caller takes them from the request.
struct COMMAND_RUN {
  bool Admin;    // AdminCommand nonzero: the admin queue set
  bool Awaited;  // not an Asynchronous Event Request, which completes only on an event
  UINT16 QueueId;
  UINT32 TimeoutMs;
};
inline __attribute__((always_inline)) COMMAND_RUN RunOf(const NVME_COMMAND_REQUEST *Request) {
  return {Request->AdminCommand != 0, Request->Opcode != NVME_ADMIN_ASYNC_EVENT_REQUEST, Request->QueueId,
          Request->TimeoutMs};
}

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
inline __attribute__((always_inline)) EFI_STATUS OpenQueue(NVME_CONTROLLER_RECORD *Controller, const COMMAND_RUN &Run,
                                                           QUEUE_VIEW *View) {
  View->QueueId = Run.QueueId;
  if (!QueueIdHasDoorbells(View->QueueId)) {
    return EFI_INVALID_PARAMETER;
  }
  View->Set = SelectQueueSet(Controller, Run.Admin);
  View->Tail = ReadShared(View->Set.Positions->SubmissionTail);
  View->Head = ReadShared(View->Set.Positions->CompletionHead);
  if (!PositionsInsideQueues(View->Set, View->Tail, View->Head)) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// What the wait needs of the queue pair, worked out before the slot is
// written, while the queue fields it comes from are at hand. Tail is the
// submission tail after the command, the position a well-behaved controller
// reports once it has fetched it; Expected holds the queue identifier, the
// command identifier and (once StartPass has run) this pass's phase tag where
// the entry's second quadword carries them.
struct WAIT_PLAN {
  volatile QUAD *Watched;
  QUEUE_POSITIONS *Positions;
  UINT16 *CommandId;
  UINT64 Expected;
  UINT32 HeadLimit;     // the last slot valid in both queues
  UINT32 HeadDoorbell;  // register offset of the completion head doorbell
  UINT16 Tail;
  bool NewPass;  // the watched slot is slot 0
};

inline __attribute__((always_inline)) WAIT_PLAN PlanWait(const NVME_CONTROLLER_RECORD *Controller, const QUEUE_SET &Set,
                                                         UINT16 QueueId, UINT16 Head, UINT16 CommandId, UINT16 Tail) {
  return {Set.CompletionQueue + (UINTN)Head * (NVME_COMPLETION_ENTRY_SIZE / sizeof(UINT64)),
          Set.Positions,
          Set.CommandId,
          ((UINT64)QueueId << 16) | ((UINT64)CommandId << 32),
          Set.SubmissionLast < Set.CompletionLast ? Set.SubmissionLast : Set.CompletionLast,
          NvmeCompletionDoorbell(QueueId, Controller->DoorBellStride),
          Tail,
          Head == 0};
}

// Each pass through the completion queue the controller inverts the phase
// tag it writes; a wait that starts at slot 0 starts a new pass. The phase
// belongs to the queue state, not to the controller, so it may move before
// the command is fetched.
inline __attribute__((always_inline)) void StartPass(WAIT_PLAN &Plan) {
  UINT8 Phase = ReadShared(Plan.Positions->Phase);
  if (Plan.NewPass) {
    Phase ^= 1;
    WriteShared(Plan.Positions->Phase, Phase);
  }
  Plan.Expected |= (UINT64)(Phase & 1U) << kPhaseBit;
}

// Consumes the entry the plan waited for, whose second quadword is
// EntryHigh: heads, identifier, completion head doorbell.
inline __attribute__((always_inline)) EFI_STATUS ConsumeEntry(NVME_CONTROLLER_RECORD *Controller,
                                                              NVME_COMPLETION_ENTRY *Completion, const WAIT_PLAN &Plan,
                                                              UINT64 EntryHigh) {
  // The rest of the entry is read only once the phase tag says it is ours.
  CompilerBarrier();
  const UINT64 EntryLow = Plan.Watched[0];

  EFI_STATUS Status = CompletionFailed(CompletionStatus(EntryHigh)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  UINT16 NewHead = CompletionSqHead(EntryHigh);
  if (__builtin_expect(NewHead > Plan.HeadLimit, 0)) {
    // A head outside the queue would send the next command's slot and watched
    // entry outside the queue memory. The entry is still consumed; the heads
    // take the position a well-behaved controller reports after our one
    // outstanding command, which is the tail.
    NewHead = Plan.Tail;
    Status = EFI_DEVICE_ERROR;
  }
  WriteShared(Plan.Positions->SubmissionHead, NewHead);
  WriteShared(Plan.Positions->CompletionHead, NewHead);
  QUAD *Out = (QUAD *)Completion;
  Out[0] = EntryLow;
  Out[1] = EntryHigh;
  WriteShared(*Plan.CommandId, (UINT16)((UINT16)(Plan.Expected >> 32) + 1));
  WriteController32(Controller, Plan.HeadDoorbell, NewHead);
  return Status;
}

// The entry was not there at the first look: poll it until it arrives, the
// controller reports a fatal status, or the time-out runs out, then consume
// it (CommandEngine.cpp).
EFI_STATUS PollAndConsume(NVME_CONTROLLER_RECORD *Controller, UINT32 TimeoutMs, NVME_COMPLETION_ENTRY *Completion,
                          volatile QUAD *Watched, QUEUE_POSITIONS *Positions, UINT16 *CommandId, UINT64 Expected,
                          UINT32 HeadLimit, UINT32 HeadDoorbell, UINT16 Tail, bool MarkFailed);

// Waits for the entry the plan describes and consumes it.
inline __attribute__((always_inline)) EFI_STATUS WaitOnQueue(NVME_CONTROLLER_RECORD *Controller, UINT32 TimeoutMs,
                                                             NVME_COMPLETION_ENTRY *Completion, const WAIT_PLAN &Plan,
                                                             bool MarkFailed) {
  // Most commands of the driver have completed by the time it first looks.
  const UINT64 EntryHigh = Plan.Watched[1];
  if (__builtin_expect(!CompletionMatches(EntryHigh, Plan.Expected), 0)) {
    return PollAndConsume(Controller, TimeoutMs, Completion, Plan.Watched, Plan.Positions, Plan.CommandId,
                          Plan.Expected, Plan.HeadLimit, Plan.HeadDoorbell, Plan.Tail, MarkFailed);
  }
  return ConsumeEntry(Controller, Completion, Plan, EntryHigh);
}

// The whole of RunNvmeCommand once its pointers are known to be valid.
inline __attribute__((always_inline)) EFI_STATUS RunOnQueues(NVME_CONTROLLER_RECORD *Controller,
                                                             NVME_COMMAND_REQUEST *Request,
                                                             NVME_COMPLETION_ENTRY *Completion,
                                                             const COMMAND_RUN &Run) {
  // A failed controller cannot be reset from SMM: refuse without touching it.
  if (Controller->QueueRecoveryState == 1) {
    return EFI_DEVICE_ERROR;
  }
  QUEUE_VIEW View;
  const EFI_STATUS Opened = OpenQueue(Controller, Run, &View);
  if (EFI_ERROR(Opened)) {
    return Opened;
  }
  const QUEUE_SET &Set = View.Set;
  const UINT16 QueueId = View.QueueId;
  const UINT32 Tail = View.Tail;
  const UINT16 CommandId = ReadShared(*Set.CommandId);
  Request->CommandId = CommandId;

  // The queues cannot be rebuilt from SMM, so a full queue is an error: one
  // more entry would make the tail catch up with the head.
  const UINT32 NewTail = Tail < Set.SubmissionLast ? Tail + 1 : 0;
  const UINT32 SubmissionHead = ReadShared(Set.Positions->SubmissionHead);
  if (NewTail == SubmissionHead || Tail + 1 == SubmissionHead) {
    return EFI_OUT_OF_RESOURCES;
  }

  WAIT_PLAN Plan = PlanWait(Controller, Set, QueueId, View.Head, CommandId, (UINT16)NewTail);
  const UINT32 TailDoorbell = NvmeSubmissionDoorbell(QueueId, Controller->DoorBellStride);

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
  WriteShared(Set.Positions->SubmissionTail, (UINT16)NewTail);

  // An Asynchronous Event Request completes only when an event happens,
  // perhaps never: it is left outstanding, and the phase and heads stay as
  // they are for the next command.
  if (__builtin_expect(!Run.Awaited, 0)) {
    CompilerBarrier();
    WriteController32(Controller, TailDoorbell, NewTail);
    return EFI_SUCCESS;
  }

  StartPass(Plan);
  // The whole entry is in the slot before the tail doorbell moves: the
  // controller may fetch it the moment it does.
  CompilerBarrier();
  WriteController32(Controller, TailDoorbell, NewTail);
  return WaitOnQueue(Controller, Run.TimeoutMs, Completion, Plan, true);
}

}  // namespace NvmeCommandPath
