// Admin queue bring-up and controller stop, for other SMM drivers that reach
// a controller record through the controller protocol and call its slots.
#include "engine/AdminQueue.h"

#include "Nvme/Registers.h"
#include "Pi/Protocols.h"
#include "core/Bytes.h"
#include "core/Debug.h"
#include "core/DriverState.h"
#include "core/SharedBuffers.h"
#include "engine/CommandEngine.h"
#include "engine/PmTimer.h"
#include "engine/RegisterAccess.h"

namespace {

// One step of the shutdown and disable waits, about 0.93 ms of PM-timer ticks.
constexpr UINT32 kStateStepTicks = 3334;
// One step of the ready wait.
constexpr UINT64 kReadyStepMicroseconds = 1000;
// CAP.TO is in units of 500 ms; each budget step lasts about 1 ms.
constexpr UINT64 kStepsPerTimeoutUnit = 500;

UINT64 StepBudget(const NVME_CONTROLLER_RECORD *Controller) {
  return (UINT64)Controller->TimeOut * kStepsPerTimeoutUnit;
}

// AQA as programmed and as the quick path expects to find it.
UINT32 AdminQueueAttributes(const NVME_CONTROLLER_RECORD *Controller) {
  return NvmeAqa(Controller->AdminCompletionQueueSize, Controller->AdminSubmissionQueueSize);
}

// Predicates on CSTS, one per controller state the waits look for.
BOOLEAN ShutdownNotInProgress(NVME_CSTS Csts) { return !Csts.ShutdownOccurring(); }
BOOLEAN NotReady(NVME_CSTS Csts) { return !Csts.Rdy(); }
BOOLEAN Ready(NVME_CSTS Csts) { return Csts.Rdy(); }

enum WAIT_STEP { WaitStepStateTicks, WaitStepStall };

// At most Budget checks of CSTS, one step between two checks; no check after
// the last step. A budget of 0 fails at once.
BOOLEAN WaitForStatus(const NVME_CONTROLLER_RECORD *Controller, BOOLEAN (*Condition)(NVME_CSTS), WAIT_STEP Step) {
  const UINT64 Budget = StepBudget(Controller);
  for (UINT64 Steps = 0; Steps < Budget; ++Steps) {
    if (Condition(ReadCsts(Controller))) {
      return TRUE;
    }
    // A PM timer that has stopped ends the budget: the steps would no longer
    // take any time.
    const BOOLEAN Waited = Step == WaitStepStateTicks
                               ? PmTimerAccumulatedWait(kStateStepTicks)
                               : StallMicroseconds(kReadyStepMicroseconds) == kReadyStepMicroseconds;
    if (!Waited) {
      return FALSE;
    }
  }
  return FALSE;
}

// A controller disabled (CC.EN clear) that has reported it (CSTS.RDY clear)
// has finished its reset: it fetches no more commands and posts no more
// completions, so the queue memory may go back. One still ready may do
// either at any time.
BOOLEAN ControllerQuiet(const NVME_CONTROLLER_RECORD *Controller) {
  return !ReadCc(Controller).En() && !ReadCsts(Controller).Rdy();
}

// Clears CC.EN if it is set and waits for CSTS.RDY to drop. With EN already
// clear nothing is written and nothing awaited.
BOOLEAN DisableController(const NVME_CONTROLLER_RECORD *Controller) {
  if (!ReadCc(Controller).En()) {
    return TRUE;
  }
  WriteCc(Controller, ReadCc(Controller).WithEn(false));
  return WaitForStatus(Controller, NotReady, WaitStepStateTicks);
}

// Allocates one admin queue buffer. Success fills the cells; EFI_NOT_READY
// and warnings keep the buffer the record already names; any other error is
// the caller's to report.
EFI_STATUS AllocateQueueBuffer(EDKII_IOMMU_PROTOCOL *IoMmu, UINT64 Pages, UINT8 **Aligned, UINT64 *Mapped,
                               UINT64 *PageCount) {
  VOID *Host = nullptr;
  EFI_STATUS Status = IoMmu->AllocateBuffer(IoMmu, AllocateAnyPages, EfiReservedMemoryType, (UINTN)Pages, &Host, 0);
  if (Status == EFI_SUCCESS) {
    // SMM runs identity-mapped: the device sees the host address.
    *Aligned = (UINT8 *)Host;
    *Mapped = (UINT64)(UINTN)Host;
    *PageCount = Pages;
  }
  return Status;
}

// Gives one admin queue buffer back to the IoMmu. Once it is taken back the
// record names it no more: a later command, or a second stop, would
// otherwise write into (or free again) memory that is no longer ours. A
// buffer the IoMmu refuses (one it never handed out) stays named.
VOID GiveQueueBack(EDKII_IOMMU_PROTOCOL *IoMmu, UINT8 **Aligned, UINT64 *Mapped, UINT64 *PageCount) {
  if (*Aligned == nullptr) {
    return;
  }
  if (!EFI_ERROR(IoMmu->FreeBuffer(IoMmu, (UINTN)*PageCount, *Aligned))) {
    *Aligned = nullptr;
    *Mapped = 0;
    *PageCount = 0;
  }
}

BOOLEAN AllocationFailed(EFI_STATUS Status) { return EFI_ERROR(Status) && Status != EFI_NOT_READY; }

// The texts platform logs know, each for either queue of the pair.
const CHAR8 kAllocationFailed[] =
    "\nFailled to allocate admin %a queue buffer using EdkiiIoMmu SMM protocol with Status:%r";
const CHAR8 kQueueAddress[] = "Admin%aQueue Addr - 0x%x\n";

// Pages that hold a queue of ZeroBasedSize + 1 entries of EntrySize bytes.
// AQA tells the controller the entry count, and it writes (or fetches)
// every one of those slots: a queue given fewer pages runs into whatever
// follows its buffer.
UINT64 PagesForQueue(UINT32 ZeroBasedSize, UINT64 EntrySize) {
  const UINT64 Bytes = ((UINT64)ZeroBasedSize + 1) * EntrySize;
  return (Bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
}

// A queue buffer named by the record that holds every entry AQA will
// announce for it.
BOOLEAN QueueHoldsEntries(const UINT8 *Buffer, UINT64 Pages, UINT32 ZeroBasedSize, UINT64 EntrySize) {
  return Buffer != nullptr && Pages >= PagesForQueue(ZeroBasedSize, EntrySize);
}

BOOLEAN RecordedQueuesHoldTheirEntries(const NVME_CONTROLLER_RECORD *Controller) {
  return QueueHoldsEntries(Controller->AdminSubmissionAligned, Controller->AdminSubmissionPages,
                           Controller->AdminSubmissionQueueSize, NVME_SUBMISSION_ENTRY_SIZE) &&
         QueueHoldsEntries(Controller->AdminCompletionAligned, Controller->AdminCompletionPages,
                           Controller->AdminCompletionQueueSize, NVME_COMPLETION_ENTRY_SIZE);
}

VOID ZeroQueue(UINT8 *Buffer, UINT64 Pages) {
  if (Buffer != nullptr) {
    ZeroBytes(Buffer, (UINTN)(Pages * EFI_PAGE_SIZE));
  }
}

// Empty admin queue, identifiers from 0, first completion expected with
// phase tag 1. The I/O side's positions are left alone.
VOID ResetAdminQueueState(NVME_QUEUE_STATE *State) {
  if (State == nullptr) {
    return;
  }
  State->AdminPhase = (UINT8)(State->AdminPhase & ~1U);
  State->IoPhase = (UINT8)(State->IoPhase & ~1U);
  State->AdminCompletionHead = 0;
  State->AdminReserved6 = 0;
  State->AdminSubmissionHead = 0;
  State->AdminSubmissionTail = 0;
  State->AdminCommandId = 0;
}

// The admin queue buffers one bring-up took from the IoMmu.
struct TAKEN_BUFFERS {
  BOOLEAN Submission;
  BOOLEAN Completion;
};

// Clears CC.EN without waiting for CSTS.RDY: the controller this is used on
// has just failed a wait already, and another budget would only double the
// time SMM is held.
VOID ClearEnable(const NVME_CONTROLLER_RECORD *Controller) {
  const NVME_CC Cc = ReadCc(Controller);
  if (Cc.En()) {
    WriteCc(Controller, Cc.WithEn(false));
  }
}

// A bring-up that fails after it has reset the admin positions leaves no
// enabled controller behind (CC.EN clear, unless the disable already wrote
// it so) and no buffer of its own: what it took from the IoMmu goes back and
// the record names it no more. A controller that never reported ready has
// fetched nothing from the new queues, so they may go back at once. Its
// positions no longer describe what the controller holds: the controller is
// failed until a bring-up succeeds.
EFI_STATUS FailBringUp(NVME_CONTROLLER_RECORD *Controller, EDKII_IOMMU_PROTOCOL *IoMmu, const TAKEN_BUFFERS &Taken,
                       BOOLEAN EnableAlreadyCleared, EFI_STATUS Status) {
  if (!EnableAlreadyCleared) {
    ClearEnable(Controller);
  }
  if (Taken.Completion) {
    GiveQueueBack(IoMmu, &Controller->AdminCompletionAligned, &Controller->AdminCompletionMapped,
                  &Controller->AdminCompletionPages);
  }
  if (Taken.Submission) {
    GiveQueueBack(IoMmu, &Controller->AdminSubmissionAligned, &Controller->AdminSubmissionMapped,
                  &Controller->AdminSubmissionPages);
  }
  Controller->QueueRecoveryState = 1;
  return Status;
}

}  // namespace

EDKII_IOMMU_PROTOCOL *LocateIoMmu() {
  EFI_SMM_SYSTEM_TABLE2 *Smst = gNvmeSmm.Smst;
  if (Smst == nullptr || Smst->SmmLocateProtocol == nullptr) {
    return nullptr;
  }
  EDKII_IOMMU_PROTOCOL *IoMmu = nullptr;
  if (EFI_ERROR(Smst->SmmLocateProtocol(&gEdkiiIoMmuProtocolGuid, nullptr, (VOID **)&IoMmu))) {
    return nullptr;
  }
  return IoMmu;
}

namespace {

EFI_STATUS BringUpAdminQueues(NVME_CONTROLLER_RECORD *Controller) {
  if (Controller == nullptr || Controller->NvmeBarOffset == 0) {
    return EFI_NOT_FOUND;
  }
  // Without queue state there are no positions to start again from; without
  // an IoMmu the record's own buffers become the queues and must hold them.
  // Neither is a controller to bring up: nothing is touched.
  if (Controller->NvmeDxeSmmDataArea == nullptr) {
    return EFI_NOT_READY;
  }
  EDKII_IOMMU_PROTOCOL *IoMmu = LocateIoMmu();
  if (IoMmu == nullptr && !RecordedQueuesHoldTheirEntries(Controller)) {
    return EFI_NOT_READY;
  }
  if (ReadController32(Controller, NVME_REG_VS) == NVME_VS_ABSENT) {
    return EFI_NOT_FOUND;
  }

  // Queues brought up before and still programmed: nothing to do.
  if (Controller->AdminQueuesReady != 0) {
    if (ReadController32(Controller, NVME_REG_AQA) == AdminQueueAttributes(Controller)) {
      return EFI_SUCCESS;
    }
    Controller->AdminQueuesReady = 0;
  }

  ResetAdminQueueState(Controller->NvmeDxeSmmDataArea);
  // The reset below aborts every command outstanding on the controller.
  ForgetAsyncEventRequests(Controller);

  // Each queue gets the pages its own entry count needs: a completion queue
  // of 16-byte entries needs fewer than a submission queue of the same
  // count, and more than a shorter one.
  TAKEN_BUFFERS Taken = {FALSE, FALSE};
  if (IoMmu != nullptr) {
    const UINT64 SubmissionPages = PagesForQueue(Controller->AdminSubmissionQueueSize, NVME_SUBMISSION_ENTRY_SIZE);
    const UINT64 CompletionPages = PagesForQueue(Controller->AdminCompletionQueueSize, NVME_COMPLETION_ENTRY_SIZE);
    EFI_STATUS Status = AllocateQueueBuffer(IoMmu, SubmissionPages, &Controller->AdminSubmissionAligned,
                                            &Controller->AdminSubmissionMapped, &Controller->AdminSubmissionPages);
    Taken.Submission = Status == EFI_SUCCESS;
    if (AllocationFailed(Status)) {
      DebugMessage(DEBUG_ERROR, kAllocationFailed, "submission", Status);
      return FailBringUp(Controller, IoMmu, Taken, FALSE, Status);
    }
    Status = AllocateQueueBuffer(IoMmu, CompletionPages, &Controller->AdminCompletionAligned,
                                 &Controller->AdminCompletionMapped, &Controller->AdminCompletionPages);
    Taken.Completion = Status == EFI_SUCCESS;
    if (AllocationFailed(Status)) {
      DebugMessage(DEBUG_ERROR, kAllocationFailed, "completion", Status);
      return FailBringUp(Controller, IoMmu, Taken, FALSE, Status);
    }
    // A buffer kept because the IoMmu was not ready is the record's own and
    // must hold the queue as well.
    if (!RecordedQueuesHoldTheirEntries(Controller)) {
      return FailBringUp(Controller, IoMmu, Taken, FALSE, EFI_NOT_READY);
    }
  }

  DebugMessage(DEBUG_VERBOSE, kQueueAddress, "Submission", (UINT32)(UINTN)Controller->AdminSubmissionAligned);
  DebugMessage(DEBUG_VERBOSE, kQueueAddress, "Completion", (UINT32)(UINTN)Controller->AdminCompletionAligned);

  // Stale entries would be taken for new ones: the phase tags start over.
  ZeroQueue(Controller->AdminSubmissionAligned, Controller->AdminSubmissionPages);
  ZeroQueue(Controller->AdminCompletionAligned, Controller->AdminCompletionPages);

  // A controller still shutting down ignores CC until it has finished.
  if (!WaitForStatus(Controller, ShutdownNotInProgress, WaitStepStateTicks)) {
    return FailBringUp(Controller, IoMmu, Taken, FALSE, EFI_DEVICE_ERROR);
  }
  // AQA, ASQ and ACQ may only be changed while the controller is disabled.
  if (!DisableController(Controller)) {
    return FailBringUp(Controller, IoMmu, Taken, TRUE, EFI_DEVICE_ERROR);
  }

  WriteCc(Controller, {NVME_CC_BRINGUP_CONFIG});
  Controller->MemoryPageSize = Controller->MemoryPageSizeMin;

  WriteController32(Controller, NVME_REG_AQA, AdminQueueAttributes(Controller));
  WriteController64(Controller, NVME_REG_ASQ_LO, Controller->AdminSubmissionMapped);
  WriteController64(Controller, NVME_REG_ACQ_LO, Controller->AdminCompletionMapped);

  WriteCc(Controller, ReadCc(Controller).WithEn(true));
  if (!WaitForStatus(Controller, Ready, WaitStepStall)) {
    return FailBringUp(Controller, IoMmu, Taken, FALSE, EFI_DEVICE_ERROR);
  }

  // The failed-controller latch says the queue positions no longer describe
  // what the controller holds. A full bring-up has just made them true
  // again for the admin queue: fresh, zeroed queues that the controller
  // starts on from slot 0, with the positions reset to match. The reset also
  // deleted I/O queue pair 1 on the device; until a caller creates it again
  // (and sets its positions), an I/O command finds no queue, times out and
  // fails the controller once more.
  Controller->QueueRecoveryState = 0;
  Controller->ControllerStopped = 0;
  Controller->AdminQueuesReady = 1;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI AdminQueueSetup(NVME_CONTROLLER_RECORD *Controller) {
  const EFI_STATUS Status = BringUpAdminQueues(Controller);
  // The admin queues may now lie elsewhere (taken from the IoMmu, or given
  // back after a failure): data buffers are kept off them from here on.
  RecordSharedBuffers();
  return Status;
}

EFI_STATUS EFIAPI ControllerStop(NVME_CONTROLLER_RECORD *Controller) {
  if (Controller == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  // Register space at 0 is no controller: CC would be read and written at
  // physical 0x14.
  if (Controller->NvmeBarOffset == 0) {
    return EFI_NOT_FOUND;
  }
  // From here on no command goes to the controller until a bring-up: a
  // disabled controller would take it, never complete it, and hold SMM for
  // the caller's whole time-out before the controller is latched failed.
  Controller->ControllerStopped = 1;
  // The controller is disabled before its queues go back, and they go back
  // only once it is quiet: an enabled controller, or one whose CSTS.RDY
  // never drops, may still post a completion or fetch a command, and memory
  // the IoMmu has taken back may already belong to someone else. Queues kept
  // stay named by the record, and data buffers stay off them.
  const BOOLEAN Stopped = DisableController(Controller);
  const BOOLEAN Quiet = ControllerQuiet(Controller);
  EDKII_IOMMU_PROTOCOL *IoMmu = LocateIoMmu();
  if (IoMmu != nullptr && Quiet) {
    GiveQueueBack(IoMmu, &Controller->AdminCompletionAligned, &Controller->AdminCompletionMapped,
                  &Controller->AdminCompletionPages);
    GiveQueueBack(IoMmu, &Controller->AdminSubmissionAligned, &Controller->AdminSubmissionMapped,
                  &Controller->AdminSubmissionPages);
    RecordSharedBuffers();
  }
  // The queues are gone: a later AdminQueueSetup must bring the controller
  // up the whole way, not take AQA, which survives a disable, as proof that
  // it is up.
  Controller->AdminQueuesReady = 0;

  if (!Stopped || !Quiet || StepBudget(Controller) == 0) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}
