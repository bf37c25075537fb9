// Command submission and completion on the admin queue and I/O queue pair 1.
//
// The queues, and the positions, phase tags and identifiers that go with
// them, were set up by the DXE driver and are shared with it: whichever side
// runs the next command continues where the other left off, by the rules
// both keep (engine/QueueRules.h). The driver waits for each command it
// submits, with one exception: an Asynchronous Event Request, which
// completes only when the controller has an event to report, stays
// outstanding on the admin queue. So a completion queue can hold one entry
// more than the commands waited for, and the completion head is counted on
// its own, one slot per entry taken, while the submission head follows what
// the controller reports.
#include "engine/CommandEngine.h"

#include "core/Bytes.h"
#include "core/DriverState.h"
#include "engine/PmTimer.h"
#include "engine/QueueRules.h"
#include "engine/RegisterAccess.h"

namespace {

// A wait that has missed its completion at the first look polls for it.
constexpr UINT64 kPollIntervalUs = kSmmCommandPollIntervalUs;
constexpr UINT64 kPollsPerMillisecond = 1000 / kPollIntervalUs;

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
#define VOR_POSITIONS_MIRROR(Group, Field)                                                                             \
  static_assert(VOR_OFFSET_OF(NVME_QUEUE_STATE, Group##Field) -                                                        \
                        VOR_OFFSET_OF(NVME_QUEUE_STATE, Group##CompletionHead) ==                                      \
                    VOR_OFFSET_OF(QUEUE_POSITIONS, Field),                                                             \
                #Group #Field " in the positions view")
VOR_POSITIONS_MIRROR(Admin, SubmissionHead);
VOR_POSITIONS_MIRROR(Admin, SubmissionTail);
VOR_POSITIONS_MIRROR(Admin, Phase);
VOR_POSITIONS_MIRROR(Io, SubmissionHead);
VOR_POSITIONS_MIRROR(Io, SubmissionTail);
VOR_POSITIONS_MIRROR(Io, Phase);
#undef VOR_POSITIONS_MIRROR

// The queue state lives in DXE memory, which another processor or a DMA
// device can rewrite while we run. Each shared value is loaded exactly once
// into a local, and only that local is checked and used: a second load could
// return something the check never saw.
template <typename T> inline T ReadShared(const T &Field) { return *(const volatile T *)&Field; }
template <typename T> inline void WriteShared(T &Field, T Value) { *(volatile T *)&Field = Value; }

inline void CompilerBarrier() { __asm__ __volatile__("" ::: "memory"); }

static_assert(sizeof(NVME_COMPLETION_ENTRY) == NVME_COMPLETION_ENTRY_SIZE, "completion slot");

// The queues of one pair and the shared cells that go with them.
struct QUEUE_PAIR {
  volatile NVME_SUBMISSION_SLOT *SubmissionQueue;
  volatile NVME_COMPLETION_ENTRY *CompletionQueue;
  UINT32 SubmissionLast;  // zero-based entry counts
  UINT32 CompletionLast;
  UINT16 *CommandId;  // the identifier the next command goes out with
  QUEUE_POSITIONS *Positions;
};

QUEUE_PAIR QueuePairOf(NVME_CONTROLLER_RECORD *Controller, bool Admin) {
  NVME_QUEUE_STATE *State = Controller->NvmeDxeSmmDataArea;
  if (Admin) {
    return {(volatile NVME_SUBMISSION_SLOT *)Controller->AdminSubmissionAligned,
            (volatile NVME_COMPLETION_ENTRY *)Controller->AdminCompletionAligned,
            Controller->AdminSubmissionQueueSize,
            Controller->AdminCompletionQueueSize,
            &State->AdminCommandId,
            (QUEUE_POSITIONS *)&State->AdminCompletionHead};
  }
  return {(volatile NVME_SUBMISSION_SLOT *)Controller->Queue1SubmissionAligned,
          (volatile NVME_COMPLETION_ENTRY *)Controller->Queue1CompletionAligned,
          Controller->Queue1SubmissionQueueSize,
          Controller->Queue1CompletionQueueSize,
          &State->IoCommandId,
          (QUEUE_POSITIONS *)&State->IoCompletionHead};
}

// ---- The rules of the queues, one predicate each ---------------------------------------

// A failed controller cannot be reset from SMM: its commands are refused
// without touching it.
inline bool ControllerFailed(const NVME_CONTROLLER_RECORD *Controller) {
  return Controller->QueueRecoveryState == NVME_QUEUE_RECOVERY_FAILED;
}

// A stopped controller is disabled: a command would be written and rung
// for nothing. Refused untouched until AdminQueueSetup brings it up.
inline bool ControllerStopped(const NVME_CONTROLLER_RECORD *Controller) { return Controller->ControllerStopped != 0; }

// A record without register space, queue state or the queues of the pair a
// command names has nowhere to put the command: the slot, the positions and
// the doorbell would all be computed from 0. The default record start-up
// publishes is such a record, and so is one whose admin queues a stop gave
// back. Records stored at hand-off have all of them (checked there).
bool QueuePairInPlace(const NVME_CONTROLLER_RECORD *Controller, bool Admin) {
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

// An Asynchronous Event Request completes only when an event happens,
// perhaps never: it is not waited for.
inline bool IsAsyncEventRequest(const NVME_COMMAND_REQUEST *Request) {
  return Request->AdminCommand != 0 && Request->Opcode == NVME_ADMIN_ASYNC_EVENT_REQUEST;
}

// ---- Asynchronous Event Requests left outstanding ------------------------------------------

inline bool AsyncEventOutstanding(const NVME_SMM_CONTROLLER_STATE *Tracked, UINT16 Identifier) {
  for (UINT8 Index = 0; Index < Tracked->AsyncEventCount; Index++) {
    if (Tracked->AsyncEventIds[Index] == Identifier) {
      return true;
    }
  }
  return false;
}

// An Asynchronous Event Request takes the first identifier of the reserved
// range no outstanding request holds. There is one for each request the
// driver can remember.
static_assert(NVME_SMM_TRACKED_ASYNC_EVENTS <= kNvmeAsyncEventIds, "an identifier for every request remembered");
inline UINT16 FreeAsyncEventIdentifier(const NVME_SMM_CONTROLLER_STATE *Tracked) {
  UINT16 Identifier = kNvmeAsyncEventIdFirst;
  while (AsyncEventOutstanding(Tracked, Identifier)) {
    Identifier++;
  }
  return Identifier;
}

// The DXE driver takes the completion of a request off the queue when it
// meets it in the slot its own command watches, and a controller reset
// aborts every request: neither tells us. With no entry outstanding on the
// admin queue (tail and completion head count the same), nothing remembered
// is outstanding any more, and it is forgotten, so that the identifiers and
// the room are there for the next requests. The positions count modulo the
// queue's entries: that says "none" for certain only while fewer requests
// are remembered than the queue has entries.
inline void ForgetSettledAsyncEvents(NVME_SMM_CONTROLLER_STATE *Tracked, UINT32 Tail, UINT32 Head, UINT32 Last) {
  if (Tracked != nullptr && Tracked->AsyncEventCount != 0 && Tracked->AsyncEventCount <= Last &&
      EntriesOutstanding(Tail, Head, Last) == 0) {
    Tracked->AsyncEventCount = 0;
  }
}

// The requests remembered beside a controller (null for a record the
// hand-off did not store), once those the positions show settled are
// forgotten. Out of line: only admin commands need it, and the I/O path
// keeps its registers.
__attribute__((noinline)) NVME_SMM_CONTROLLER_STATE *AdminRequestsRemembered(const NVME_CONTROLLER_RECORD *Controller,
                                                                             UINT32 Tail, UINT32 Head, UINT32 Last) {
  NVME_SMM_CONTROLLER_STATE *Tracked = ControllerStateOf(Controller);
  ForgetSettledAsyncEvents(Tracked, Tail, Head, Last);
  return Tracked;
}

// Room to remember one more. The record must be one the hand-off stored:
// there is nowhere else to keep what is outstanding on it.
inline bool AsyncEventCanBeTracked(const NVME_SMM_CONTROLLER_STATE *Tracked) {
  return Tracked != nullptr && Tracked->AsyncEventCount < NVME_SMM_TRACKED_ASYNC_EVENTS;
}

inline void TrackAsyncEvent(NVME_SMM_CONTROLLER_STATE *Tracked, UINT16 Identifier) {
  Tracked->AsyncEventIds[Tracked->AsyncEventCount++] = Identifier;
}

inline void ForgetAsyncEvent(NVME_SMM_CONTROLLER_STATE *Tracked, UINT16 Identifier) {
  UINT8 Kept = 0;
  for (UINT8 Index = 0; Index < Tracked->AsyncEventCount; Index++) {
    if (Tracked->AsyncEventIds[Index] != Identifier) {
      Tracked->AsyncEventIds[Kept++] = Tracked->AsyncEventIds[Index];
    }
  }
  Tracked->AsyncEventCount = Kept;
}

// The phase tag of the pass the watched slot belongs to. The phase belongs
// to the queue state, not to the controller, so it may move before the
// command is fetched.
inline UINT8 PhaseOfPass(QUEUE_POSITIONS *Positions, UINT16 Head) {
  const UINT8 Cell = ReadShared(Positions->Phase);
  const UINT8 Phase = PhaseCellWatching(Cell, Head);
  if (Phase != Cell) {
    WriteShared(Positions->Phase, Phase);
  }
  return PassPhase(Phase);
}

// ---- Waiting for the completion ---------------------------------------------------------

// Where a submitted command's completion will land, what it must carry, and
// what consuming it moves on.
struct WAIT_PLAN {
  NVME_CONTROLLER_RECORD *Controller;
  volatile NVME_COMPLETION_ENTRY *CompletionQueue;
  volatile NVME_COMPLETION_ENTRY *Entry;  // the slot at the completion head
  QUEUE_POSITIONS *Positions;
  UINT16 *CommandId;                   // the queue's identifier counter
  NVME_SMM_CONTROLLER_STATE *Tracked;  // admin queue: the outstanding Asynchronous Event Requests
  UINT32 HeadLimit;                    // the last slot valid in both queues
  UINT32 CompletionLast;               // the completion queue's last slot
  UINT32 HeadDoorbell;                 // register offset of the completion head doorbell
  UINT16 QueueId;
  UINT16 Identifier;  // the command's identifier
  UINT16 NewTail;     // the submission tail after the command
  UINT16 Head;        // the completion head: the watched slot
  UINT8 Phase;        // the phase tag of this pass
};

// The controller has posted an entry in the watched slot on this pass. The
// phase tag is read first, and alone: until it shows this pass's phase the
// rest of the entry is left from an earlier pass.
inline bool CompletionPending(UINT16 Status, const WAIT_PLAN &Plan) {
  return (Status & NVME_STATUS_PHASE_TAG) == Plan.Phase;
}

// The entry is this command's: posted for its queue, with its identifier.
inline bool CompletionMatches(const NVME_COMPLETION_ENTRY &Entry, const WAIT_PLAN &Plan) {
  return Entry.SqId == Plan.QueueId && Entry.CommandId == Plan.Identifier;
}

// What a look at the watched slot found.
enum ENTRY_SEEN : UINT8 {
  kNothingPosted,  // no entry of this pass yet
  kOurs,           // the command's completion
  kAnotherEntry,   // an entry of this pass for another command
};

// Reads the watched entry into Seen, every field once: the phase tag, then
// whose it is, then (if it is the command's) the rest. The controller writes
// the entry by DMA: each look reads it afresh.
inline ENTRY_SEEN TakeEntry(const WAIT_PLAN &Plan, NVME_COMPLETION_ENTRY *Seen) {
  Seen->Status = Plan.Entry->Status;
  if (!CompletionPending(Seen->Status, Plan)) {
    return kNothingPosted;
  }
  CompilerBarrier();
  Seen->SqId = Plan.Entry->SqId;
  Seen->CommandId = Plan.Entry->CommandId;
  if (!CompletionMatches(*Seen, Plan)) {
    return kAnotherEntry;
  }
  Seen->SqHead = Plan.Entry->SqHead;
  Seen->Dw0 = Plan.Entry->Dw0;
  Seen->Dw1 = Plan.Entry->Dw1;
  return kOurs;
}

// The entry in the watched slot completes an Asynchronous Event Request this
// driver left outstanding on the admin queue. Any other entry that is not
// the command's is left where it is: it belongs to nothing we know of.
inline bool CompletesOutstandingAsyncEvent(const WAIT_PLAN &Plan, const NVME_COMPLETION_ENTRY &Seen) {
  return Plan.Tracked != nullptr && CompletesAsyncEventRequest(Seen.SqId, Seen.CommandId) &&
         AsyncEventOutstanding(Plan.Tracked, Seen.CommandId);
}

// Takes the entry in the watched slot off the completion queue: the
// completion head moves on by one slot and the controller is told so. The
// phase tag of the slot now watched is that of its pass.
inline void ReleaseWatchedSlot(WAIT_PLAN &Plan) {
  Plan.Head = NextSlot(Plan.Head, Plan.CompletionLast);
  WriteShared(Plan.Positions->CompletionHead, Plan.Head);
  WriteController32(Plan.Controller, Plan.HeadDoorbell, Plan.Head);
  Plan.Entry = Plan.CompletionQueue + Plan.Head;
  Plan.Phase = PhaseOfPass(Plan.Positions, Plan.Head);
}

// An Asynchronous Event Request has completed ahead of the command: its
// entry is taken off the queue (the caller that submitted it was answered
// when it did), its identifier is free again, and the command's completion
// is looked for in the next slot.
inline void ConsumeAsyncEvent(WAIT_PLAN &Plan, const NVME_COMPLETION_ENTRY &Seen) {
  ForgetAsyncEvent(Plan.Tracked, Seen.CommandId);
  ReleaseWatchedSlot(Plan);
}

// Takes the command's entry off the queue: the heads move as both drivers
// move them (HeadsAfterEntry), the identifier counter follows, so does the
// completion head doorbell on the admin queue (an I/O entry goes back with
// the next command), and the caller gets the entry if it asked for it.
inline EFI_STATUS ConsumeEntry(const WAIT_PLAN &Plan, const NVME_COMPLETION_ENTRY &Seen,
                               NVME_COMPLETION_ENTRY *Completion) {
  EFI_STATUS Status = CompletionFailed(Seen.Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  const QUEUE_HEADS Heads = HeadsAfterEntry(Seen.SqHead, Plan.NewTail, Plan.Head, Plan.HeadLimit, Plan.CompletionLast);
  if (__builtin_expect(!Heads.ReportedHeadValid, 0)) {
    Status = EFI_DEVICE_ERROR;
  }
  WriteShared(Plan.Positions->SubmissionHead, Heads.Submission);
  WriteShared(Plan.Positions->CompletionHead, Heads.Completion);
  if (Completion != nullptr) {
    *Completion = Seen;
  }
  WriteShared(*Plan.CommandId, IdentifierAfter(Plan.Identifier));
  if (!ReleasesEntriesWithNextCommand(Plan.QueueId)) {
    WriteController32(Plan.Controller, Plan.HeadDoorbell, Heads.Completion);
  }
  return Status;
}

// The entry was not there at the first look: polls it every 10 us until it
// arrives, the controller reports a fatal status, or the time-out runs out,
// and consumes it. Out of line, so that the common case (the entry already
// posted) carries none of the loop's state. A submitted command that ends
// without its completion leaves the controller failed: the queue positions
// no longer describe what it holds, and SMM cannot reset it. So the slot is
// looked at once more after the last stall, before the wait gives up: a
// command whose completion is in the queue is never failed.
//
// The budget is TimeoutMs x 100 polls. A PM timer that has stopped would
// make every stall end at once and the budget a count of reads: a stall that
// finds it stopped (after 100,000 reads of one value) ends the wait, with
// that last look, since nothing measures the time-out any more.
//
// Seen and Look are what the first look found. Entries of Asynchronous Event
// Requests that completed ahead of the command are taken off on the way; a
// request leaves the tracked set as its entry goes, so a controller cannot
// keep the wait here with entries of its own making.
__attribute__((noinline)) EFI_STATUS PollAndConsume(WAIT_PLAN Plan, UINT32 TimeoutMs, ENTRY_SEEN Look,
                                                    NVME_COMPLETION_ENTRY Seen, NVME_COMPLETION_ENTRY *Completion) {
  UINT64 Budget = (UINT64)(TimeoutMs != 0 ? TimeoutMs : kSmmCommandTimeoutMs) * kPollsPerMillisecond;
  bool TimeRanOut = false;
  EFI_STATUS Status;
  for (;;) {
    while (Look == kAnotherEntry && CompletesOutstandingAsyncEvent(Plan, Seen)) {
      ConsumeAsyncEvent(Plan, Seen);
      Look = TakeEntry(Plan, &Seen);
    }
    if (Look == kOurs) {
      return ConsumeEntry(Plan, Seen, Completion);
    }
    if (TimeRanOut) {
      Status = EFI_TIMEOUT;
      break;
    }
    if (ReadCsts(Plan.Controller).Cfs()) {
      Status = EFI_ABORTED;
      break;
    }
    TimeRanOut = StallMicroseconds(kPollIntervalUs) != kPollIntervalUs || --Budget == 0;
    Look = TakeEntry(Plan, &Seen);
  }
  if (Plan.Controller->QueueRecoveryState == NVME_QUEUE_RECOVERY_NORMAL) {
    Plan.Controller->QueueRecoveryState = NVME_QUEUE_RECOVERY_FAILED;
  }
  return Status;
}

}  // namespace

// ---- The command ---------------------------------------------------------------------------

// Out of line: the exported routine and the block transfer share one copy.
__attribute__((noinline)) EFI_STATUS RunNvmeCommandOnRecords(NVME_CONTROLLER_RECORD *Controller,
                                                             NVME_COMMAND_REQUEST *Request,
                                                             NVME_COMPLETION_ENTRY *Completion) {
  if (ControllerFailed(Controller)) {
    return EFI_DEVICE_ERROR;
  }
  if (ControllerStopped(Controller)) {
    return EFI_NOT_READY;
  }
  const UINT16 QueueId = Request->QueueId;
  if (!QueueIdHasDoorbells(QueueId)) {
    return EFI_INVALID_PARAMETER;
  }
  const bool Admin = Request->AdminCommand != 0;
  const QUEUE_PAIR Pair = QueuePairOf(Controller, Admin);
  const UINT16 Tail = ReadShared(Pair.Positions->SubmissionTail);
  const UINT16 Head = ReadShared(Pair.Positions->CompletionHead);
  if (!PositionsInsideQueues(Tail, Head, Pair.SubmissionLast, Pair.CompletionLast)) {
    return EFI_DEVICE_ERROR;
  }
  // Only the admin queue has Asynchronous Event Requests outstanding.
  NVME_SMM_CONTROLLER_STATE *Tracked =
      Admin ? AdminRequestsRemembered(Controller, Tail, Head, Pair.CompletionLast) : nullptr;
  const bool AsyncEvent = IsAsyncEventRequest(Request);
  if (__builtin_expect(AsyncEvent, 0) && !AsyncEventCanBeTracked(Tracked)) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINT16 NewTail = NextSlot(Tail, Pair.SubmissionLast);
  if (QueueIsFull(Tail, NewTail, ReadShared(Pair.Positions->SubmissionHead))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The command gets its identifier only once it is sure to go out: a
  // refused request keeps the one its caller gave it.
  const UINT16 Identifier = __builtin_expect(AsyncEvent, 0) ? FreeAsyncEventIdentifier(Tracked)
                                                            : CommandIdentifierFrom(ReadShared(*Pair.CommandId));
  Request->CommandId = Identifier;

  // Submit.
  WriteSubmissionEntry(Pair.SubmissionQueue + Tail, Request);
  WriteShared(Pair.Positions->SubmissionTail, NewTail);
  const UINT32 TailDoorbell = NvmeSubmissionDoorbell(QueueId, Controller->DoorBellStride);
  if (__builtin_expect(AsyncEvent, 0)) {
    // Left outstanding with its identifier, which no other command takes;
    // the counter, the phase and the heads stay as they are for the next
    // command, which takes the request's entry off the queue if it finds it
    // in its way.
    TrackAsyncEvent(Tracked, Identifier);
    CompilerBarrier();
    WriteController32(Controller, TailDoorbell, NewTail);
    return EFI_SUCCESS;
  }
  const WAIT_PLAN Plan = {Controller,
                          Pair.CompletionQueue,
                          Pair.CompletionQueue + Head,
                          Pair.Positions,
                          Pair.CommandId,
                          Tracked,
                          ReportedHeadLimit(Pair.SubmissionLast, Pair.CompletionLast),
                          Pair.CompletionLast,
                          NvmeCompletionDoorbell(QueueId, Controller->DoorBellStride),
                          QueueId,
                          Identifier,
                          NewTail,
                          Head,
                          PhaseOfPass(Pair.Positions, Head)};
  // The whole entry is in the slot before the tail doorbell moves: the
  // controller may fetch it the moment it does.
  CompilerBarrier();
  // I/O entries taken off since the last command go back with this one.
  if (ReleasesEntriesWithNextCommand(QueueId)) {
    WriteController32(Controller, Plan.HeadDoorbell, Head);
  }
  WriteController32(Controller, TailDoorbell, NewTail);

  // Wait and consume: most commands of the driver have completed by the time
  // it first looks. The wait that has to poll gets a copy of the plan, made
  // only then: the common case keeps the plan in registers.
  NVME_COMPLETION_ENTRY Seen;
  const ENTRY_SEEN Look = TakeEntry(Plan, &Seen);
  if (__builtin_expect(Look != kOurs, 0)) {
    return PollAndConsume(Plan, Request->TimeoutMs, Look, Seen, Completion);
  }
  return ConsumeEntry(Plan, Seen, Completion);
}

bool ControllerStillOurs(const NVME_CONTROLLER_RECORD *Controller) {
  return ReadCc(Controller).En() &&
         ReadController64(Controller, NVME_REG_ASQ_LO) == Controller->AdminSubmissionMapped &&
         ReadController64(Controller, NVME_REG_ACQ_LO) == Controller->AdminCompletionMapped;
}

EFI_STATUS ControllerTakesRequests(const NVME_CONTROLLER_RECORD *Controller) {
  if (ControllerFailed(Controller)) {
    return EFI_DEVICE_ERROR;
  }
  if (ControllerStopped(Controller)) {
    return EFI_NOT_READY;
  }
  if (!ControllerStillOurs(Controller)) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

VOID ForgetAsyncEventRequests(const NVME_CONTROLLER_RECORD *Controller) {
  NVME_SMM_CONTROLLER_STATE *Tracked = ControllerStateOf(Controller);
  if (Tracked != nullptr) {
    Tracked->AsyncEventCount = 0;
  }
}

EFI_STATUS EFIAPI RunNvmeCommand(NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request,
                                 NVME_COMPLETION_ENTRY *Completion) {
  if (Controller == nullptr || Request == nullptr || Completion == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The caller's request may lie where another processor or a device can
  // rewrite it while we run. It is read once, into this copy; the queue, the
  // wait and the entry written into the slot all come from the copy, so what
  // is submitted is what was decided on (never, say, an Asynchronous Event
  // Request that is then waited for).
  NVME_COMMAND_REQUEST Local;
  CopyRecordIn<sizeof(Local)>(&Local, Request);
  if (!QueuePairInPlace(Controller, Local.AdminCommand != 0)) {
    return EFI_NOT_READY;
  }
  // Other SMM drivers call this at any time, also long after an operating
  // system has taken the controller over: each call is a request of its own.
  EFI_STATUS Status = ControllerTakesRequests(Controller);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT16 CallersCommandId = Local.CommandId;
  Status = RunNvmeCommandOnRecords(Controller, &Local, Completion);
  // The caller learns the identifier its command went out with; a request
  // refused before it was given one is not written at all.
  if (Local.CommandId != CallersCommandId) {
    Request->CommandId = Local.CommandId;
  }
  return Status;
}
