// Command submission and completion on the admin queue and I/O queue pair 1.
//
// The queues, and the positions, phase tags and identifiers that go with
// them, were set up by the DXE driver and are shared with it: whichever side
// runs the next command continues where the other left off. One command is
// outstanding at a time, so the completion head can follow the controller's
// reported submission head (lockstep) instead of being counted on its own.
#include "engine/CommandEngine.h"

#include "core/Bytes.h"
#include "engine/CommandPath.h"
#include "engine/PmTimer.h"

namespace NvmeCommandPath {

// The entry was not there at the first look: poll it every 10 us until it
// arrives, the controller reports a fatal status, or the time-out runs out.
// Out of line, so that the common case (the entry already posted) carries
// none of the loop's state. A submitted command that ends without its
// completion leaves the controller failed when MarkFailed is set: the queue
// positions no longer describe what it holds, and SMM cannot reset it.
// The plan comes as its fields, not as a record: the copy an argument record
// needs would be made on every command, this call or not.
__attribute__((noinline)) EFI_STATUS PollAndConsume(NVME_CONTROLLER_RECORD *Controller, UINT32 TimeoutMs,
                                                    NVME_COMPLETION_ENTRY *Completion, volatile QUAD *Watched,
                                                    QUEUE_POSITIONS *Positions, UINT16 *CommandId, UINT64 Expected,
                                                    UINT32 HeadLimit, UINT32 HeadDoorbell, UINT16 Tail,
                                                    bool MarkFailed) {
  const WAIT_PLAN Plan = {Watched, Positions, CommandId, Expected, HeadLimit, HeadDoorbell, Tail, false};
  UINT64 Budget = (UINT64)(TimeoutMs != 0 ? TimeoutMs : kDefaultTimeoutMs) * kPollsPerMillisecond;
  EFI_STATUS Status;
  for (;;) {
    if ((ReadController32(Controller, NVME_REG_CSTS) & NVME_CSTS_CFS) != 0) {
      Status = EFI_ABORTED;
      break;
    }
    // A PM timer that has stopped would make every stall end at once and the
    // budget a count of reads: its stop is the time-out.
    if (StallMicroseconds(kPollIntervalUs) != kPollIntervalUs || --Budget == 0) {
      Status = EFI_TIMEOUT;
      break;
    }
    // The controller writes the entry by DMA: read it afresh every time.
    const UINT64 EntryHigh = Plan.Watched[1];
    if (CompletionMatches(EntryHigh, Plan.Expected)) {
      return ConsumeEntry(Controller, Completion, Plan, EntryHigh);
    }
  }
  if (MarkFailed && Controller->QueueRecoveryState == 0) {
    Controller->QueueRecoveryState = 1;
  }
  return Status;
}

}  // namespace NvmeCommandPath

using namespace NvmeCommandPath;

// Out of line: the exported routine and the block transfer's stepped path
// share one copy of the engine.
__attribute__((noinline)) EFI_STATUS RunNvmeCommandOnRecords(NVME_CONTROLLER_RECORD *Controller,
                                                             NVME_COMMAND_REQUEST *Request,
                                                             NVME_COMPLETION_ENTRY *Completion) {
  return RunOnQueues(Controller, Request, Completion, RunOf(Request));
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
  const UINT16 CallersCommandId = Local.CommandId;
  const EFI_STATUS Status = RunNvmeCommandOnRecords(Controller, &Local, Completion);
  // The caller learns the identifier its command went out with; a request
  // refused before it was given one is not written at all.
  if (Local.CommandId != CallersCommandId) {
    Request->CommandId = Local.CommandId;
  }
  return Status;
}

EFI_STATUS WaitForCompletion(NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request,
                             NVME_COMPLETION_ENTRY *Completion) {
  if (Controller == nullptr || Request == nullptr || Completion == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!QueuePairInPlace(Controller, Request->AdminCommand != 0)) {
    return EFI_NOT_READY;
  }
  QUEUE_VIEW View;
  const EFI_STATUS Opened = OpenQueue(Controller, RunOf(Request), &View);
  if (EFI_ERROR(Opened)) {
    return Opened;
  }
  WAIT_PLAN Plan = PlanWait(Controller, View.Set, View.QueueId, View.Head, ReadShared(*View.Set.CommandId), View.Tail);
  StartPass(Plan);
  return WaitOnQueue(Controller, Request->TimeoutMs, Completion, Plan, false);
}
