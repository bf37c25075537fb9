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

constexpr UINT32 kStateStepTicks = kNvmeStateStepTicks;
constexpr UINT64 kReadyStepMicroseconds = kNvmeReadyStepMicroseconds;
constexpr UINT64 kStepsPerTimeoutUnit = kNvmeStateStepsPerTimeoutUnit;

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
BOOLEAN NeverBecomesReady(NVME_CSTS Csts) { return Csts.NeverBecomesReady(); }

enum WAIT_STEP { WaitStepStateTicks, WaitStepStall };

// At most Budget checks of CSTS, one step between two checks; no check after
// the last step. A budget of 0 fails at once. A wait with a GivesUp
// predicate fails at the first check that meets it: the condition will not
// come.
BOOLEAN WaitForStatus(const NVME_CONTROLLER_RECORD *Controller, BOOLEAN (*Condition)(NVME_CSTS), WAIT_STEP Step,
                      BOOLEAN (*GivesUp)(NVME_CSTS) = nullptr) {
  const UINT64 Budget = StepBudget(Controller);
  for (UINT64 Steps = 0; Steps < Budget; ++Steps) {
    const NVME_CSTS Csts = ReadCsts(Controller);
    if (Condition(Csts)) {
      return TRUE;
    }
    if (GivesUp != nullptr && GivesUp(Csts)) {
      return FALSE;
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

// The record's cells for one admin queue, and the SMRAM cell beside the
// record where the IoMmu allocation that holds the queue is kept (null for a
// record the hand-off did not store).
struct QUEUE_CELLS {
  UINT8 **Host;
  UINT64 *Device;
  UINT64 *Pages;
  NVME_SMM_QUEUE_ALLOCATION *Allocation;
};

QUEUE_CELLS SubmissionCells(NVME_CONTROLLER_RECORD *Controller, NVME_SMM_CONTROLLER_STATE *Kept) {
  return {&Controller->AdminSubmissionAligned, &Controller->AdminSubmissionMapped, &Controller->AdminSubmissionPages,
          Kept != nullptr ? &Kept->AdminSubmissionAllocation : nullptr};
}

QUEUE_CELLS CompletionCells(NVME_CONTROLLER_RECORD *Controller, NVME_SMM_CONTROLLER_STATE *Kept) {
  return {&Controller->AdminCompletionAligned, &Controller->AdminCompletionMapped, &Controller->AdminCompletionPages,
          Kept != nullptr ? &Kept->AdminCompletionAllocation : nullptr};
}

// One admin queue's buffer: the host address the driver writes, the device
// address the controller is given, and its 4 KiB pages.
struct QUEUE_BUFFER {
  UINT8 *Host;
  UINT64 Device;
  UINT64 Pages;
};

QUEUE_BUFFER RecordedQueue(const QUEUE_CELLS &Cells) { return {*Cells.Host, *Cells.Device, *Cells.Pages}; }

// A queue buffer a bring-up took from the IoMmu: the queue, and the whole
// allocation it lies in, which is what goes back. Allocation.Base is null
// when none was taken (the record's own buffer stays the queue).
struct TAKEN_QUEUE {
  QUEUE_BUFFER Queue;
  NVME_SMM_QUEUE_ALLOCATION Allocation;
};

// The IoMmu hands out 4 KiB pages, and the controller takes a queue base
// only on a boundary of its memory page (CC.MPS): a queue on a larger page
// gets the pages up to the next boundary besides its own, and starts there.
UINT64 AlignmentSlackPages(UINT32 PageSize) { return PageSize / EFI_PAGE_SIZE - 1; }

// Allocates one admin queue buffer of Pages pages on a PageSize boundary.
// Success fills Taken; EFI_NOT_READY and warnings take nothing (the record's
// buffer stays the queue); any other error is the caller's to report.
EFI_STATUS TakeQueue(EDKII_IOMMU_PROTOCOL *IoMmu, UINT64 Pages, UINT32 PageSize, TAKEN_QUEUE *Taken) {
  const UINT64 AllocationPages = Pages + AlignmentSlackPages(PageSize);
  VOID *Host = nullptr;
  EFI_STATUS Status =
      IoMmu->AllocateBuffer(IoMmu, AllocateAnyPages, EfiReservedMemoryType, (UINTN)AllocationPages, &Host, 0);
  if (Status == EFI_SUCCESS) {
    // SMM runs identity-mapped: the device sees the host address.
    const UINT64 Queue = ((UINT64)(UINTN)Host + PageSize - 1) & ~((UINT64)PageSize - 1);
    Taken->Queue = {(UINT8 *)(UINTN)Queue, Queue, Pages};
    Taken->Allocation = {(UINT8 *)Host, AllocationPages};
  }
  return Status;
}

BOOLEAN AllocationHolds(const NVME_SMM_QUEUE_ALLOCATION &Allocation, const UINT8 *Queue) {
  const UINT64 Base = (UINT64)(UINTN)Allocation.Base;
  const UINT64 Address = (UINT64)(UINTN)Queue;
  return Allocation.Base != nullptr && Address >= Base && Address - Base < Allocation.Pages * EFI_PAGE_SIZE;
}

// Gives one admin queue buffer back to the IoMmu: the whole allocation a
// bring-up took for it, or what the record names when no bring-up took it.
// Once it is taken back the record names it no more: a later command, or a
// second stop, would otherwise write into (or free again) memory that is no
// longer ours. A buffer the IoMmu refuses (one it never handed out) stays
// named.
VOID GiveQueueBack(EDKII_IOMMU_PROTOCOL *IoMmu, const QUEUE_CELLS &Cells) {
  if (*Cells.Host == nullptr) {
    return;
  }
  NVME_SMM_QUEUE_ALLOCATION Whole = {*Cells.Host, *Cells.Pages};
  if (Cells.Allocation != nullptr && AllocationHolds(*Cells.Allocation, *Cells.Host)) {
    Whole = *Cells.Allocation;
  }
  if (!EFI_ERROR(IoMmu->FreeBuffer(IoMmu, (UINTN)Whole.Pages, Whole.Base))) {
    *Cells.Host = nullptr;
    *Cells.Device = 0;
    *Cells.Pages = 0;
    if (Cells.Allocation != nullptr) {
      *Cells.Allocation = {};
    }
  }
}

VOID GiveTakenBack(EDKII_IOMMU_PROTOCOL *IoMmu, const TAKEN_QUEUE &Taken) {
  if (Taken.Allocation.Base != nullptr) {
    IoMmu->FreeBuffer(IoMmu, (UINTN)Taken.Allocation.Pages, Taken.Allocation.Base);
  }
}

// The queue the record names from now on. A buffer an earlier bring-up took
// from the IoMmu and this one replaces goes back: the controller, disabled,
// no longer reads it. Buffers of the DXE side are never given back here.
VOID RecordTakenQueue(EDKII_IOMMU_PROTOCOL *IoMmu, const QUEUE_CELLS &Cells, const TAKEN_QUEUE &Taken) {
  if (Taken.Allocation.Base == nullptr) {
    return;
  }
  if (Cells.Allocation != nullptr && Cells.Allocation->Base != nullptr) {
    IoMmu->FreeBuffer(IoMmu, (UINTN)Cells.Allocation->Pages, Cells.Allocation->Base);
  }
  *Cells.Host = Taken.Queue.Host;
  *Cells.Device = Taken.Queue.Device;
  *Cells.Pages = Taken.Queue.Pages;
  if (Cells.Allocation != nullptr) {
    *Cells.Allocation = Taken.Allocation;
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

// A queue buffer that can become the queue: one that holds every entry AQA
// will announce for it, at a device address on a boundary of the memory
// page the controller is programmed with (ASQ and ACQ ignore the bits
// below it).
BOOLEAN QueueUsable(const QUEUE_BUFFER &Queue, UINT32 ZeroBasedSize, UINT64 EntrySize, UINT32 PageSize) {
  return Queue.Host != nullptr && Queue.Pages >= PagesForQueue(ZeroBasedSize, EntrySize) &&
         (Queue.Device & ((UINT64)PageSize - 1)) == 0;
}

BOOLEAN QueuesUsable(const NVME_CONTROLLER_RECORD *Controller, const QUEUE_BUFFER &Submission,
                     const QUEUE_BUFFER &Completion) {
  const UINT32 PageSize = Controller->MemoryPageSizeMin;
  return QueueUsable(Submission, Controller->AdminSubmissionQueueSize, NVME_SUBMISSION_ENTRY_SIZE, PageSize) &&
         QueueUsable(Completion, Controller->AdminCompletionQueueSize, NVME_COMPLETION_ENTRY_SIZE, PageSize);
}

// The memory page size the driver programs is the record's smallest
// (MemoryPageSizeMin, the unit of MDTS and the PRP page size after a
// bring-up): it must be a power of two of at least 4 KiB that the
// controller offers, CAP.MPSMIN to CAP.MPSMAX. Any other CC.MPS makes the
// enable fail with a fatal status, and the controller is lost to both
// drivers.
BOOLEAN PageSizeOffered(const NVME_CONTROLLER_RECORD *Controller) {
  const UINT32 PageSize = Controller->MemoryPageSizeMin;
  if (PageSize < EFI_PAGE_SIZE || (PageSize & (PageSize - 1)) != 0) {
    return FALSE;
  }
  const UINT32 Mps = NvmeCcMpsFor(PageSize);
  const NVME_CAP Cap = {Controller->ControllerCapabilities};
  return Mps >= Cap.Mpsmin() && Mps <= Cap.Mpsmax();
}

VOID ZeroQueue(const QUEUE_BUFFER &Queue) {
  if (Queue.Host != nullptr) {
    ZeroBytes(Queue.Host, (UINTN)(Queue.Pages * EFI_PAGE_SIZE));
  }
}

// Empty admin queue, identifiers from 0, first completion expected with
// phase tag 1. The I/O side's positions are left alone; its phase bit is
// cleared too, for the I/O queue pair a caller creates again after the
// reset.
VOID ResetAdminQueueState(NVME_QUEUE_STATE *State) {
  State->AdminPhase = (UINT8)(State->AdminPhase & ~1U);
  State->IoPhase = (UINT8)(State->IoPhase & ~1U);
  State->AdminCompletionHead = 0;
  State->AdminReserved6 = 0;
  State->AdminSubmissionHead = 0;
  State->AdminSubmissionTail = 0;
  State->AdminCommandId = 0;
}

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
// it so) and no buffer of its own: what it took from the IoMmu goes back.
// Before the new queues were recorded the record still names the ones it
// had; after, it names none. A controller that never reported ready has
// fetched nothing from the new queues, so they may go back at once. Its
// positions no longer describe what the controller holds: the controller is
// failed until a bring-up succeeds.
EFI_STATUS FailBringUp(NVME_CONTROLLER_RECORD *Controller, EDKII_IOMMU_PROTOCOL *IoMmu, const TAKEN_QUEUE (&Taken)[2],
                       BOOLEAN Recorded, BOOLEAN EnableAlreadyCleared, EFI_STATUS Status) {
  if (!EnableAlreadyCleared) {
    ClearEnable(Controller);
  }
  if (IoMmu != nullptr && !Recorded) {
    GiveTakenBack(IoMmu, Taken[1]);
    GiveTakenBack(IoMmu, Taken[0]);
  } else if (IoMmu != nullptr) {
    NVME_SMM_CONTROLLER_STATE *Kept = ControllerStateOf(Controller);
    if (Taken[1].Allocation.Base != nullptr) {
      GiveQueueBack(IoMmu, CompletionCells(Controller, Kept));
    }
    if (Taken[0].Allocation.Base != nullptr) {
      GiveQueueBack(IoMmu, SubmissionCells(Controller, Kept));
    }
  }
  Controller->QueueRecoveryState = NVME_QUEUE_RECOVERY_FAILED;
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
  if (!PageSizeOffered(Controller)) {
    return EFI_UNSUPPORTED;
  }
  NVME_SMM_CONTROLLER_STATE *Kept = ControllerStateOf(Controller);
  const QUEUE_CELLS Submission = SubmissionCells(Controller, Kept);
  const QUEUE_CELLS Completion = CompletionCells(Controller, Kept);
  const UINT32 PageSize = Controller->MemoryPageSizeMin;
  EDKII_IOMMU_PROTOCOL *IoMmu = LocateIoMmu();
  if (IoMmu == nullptr && !QueuesUsable(Controller, RecordedQueue(Submission), RecordedQueue(Completion))) {
    return EFI_NOT_READY;
  }
  // A queue that had to be placed inside a larger allocation can only be
  // given back if the allocation is remembered, beside a stored record.
  if (IoMmu != nullptr && AlignmentSlackPages(PageSize) != 0 && Kept == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (NvmeControllerAbsent(ReadController32(Controller, NVME_REG_VS))) {
    return EFI_NOT_FOUND;
  }

  // Queues brought up before and still programmed, on a controller nobody
  // has taken over since and that has not failed: nothing to do. AQA alone
  // proves nothing: an operating system may have reset the controller onto
  // queues of its own of the same sizes. A failed controller goes the whole
  // way: its queue positions no longer describe what it holds, and a quick
  // success would leave every command refused. So does one that reports a
  // fatal status or has been shut down: it takes no command until reset.
  if (Controller->AdminQueuesReady != 0) {
    if (Controller->QueueRecoveryState != NVME_QUEUE_RECOVERY_FAILED &&
        ReadController32(Controller, NVME_REG_AQA) == AdminQueueAttributes(Controller) &&
        ControllerStillOurs(Controller) && ReadCsts(Controller).TakesCommands()) {
      return EFI_SUCCESS;
    }
    Controller->AdminQueuesReady = 0;
  }

  // The new queues are taken before anything else changes: a bring-up that
  // cannot have them leaves the controller, its registers, the shared queue
  // state (I/O phase included) and the record as they were, and both
  // drivers go on using the queues they had. Each queue gets the pages its
  // own entry count needs: a completion queue of 16-byte entries needs fewer
  // than a submission queue of the same count, and more than a shorter one.
  TAKEN_QUEUE Taken[2] = {};  // submission, completion
  if (IoMmu != nullptr) {
    EFI_STATUS Status = TakeQueue(
        IoMmu, PagesForQueue(Controller->AdminSubmissionQueueSize, NVME_SUBMISSION_ENTRY_SIZE), PageSize, &Taken[0]);
    if (AllocationFailed(Status)) {
      DebugMessage(DEBUG_ERROR, kAllocationFailed, "submission", Status);
      return Status;
    }
    Status = TakeQueue(IoMmu, PagesForQueue(Controller->AdminCompletionQueueSize, NVME_COMPLETION_ENTRY_SIZE), PageSize,
                       &Taken[1]);
    if (AllocationFailed(Status)) {
      DebugMessage(DEBUG_ERROR, kAllocationFailed, "completion", Status);
      GiveTakenBack(IoMmu, Taken[0]);
      return Status;
    }
  }
  // A queue the IoMmu was not ready for stays the record's own buffer, which
  // must then hold the queue as well.
  const QUEUE_BUFFER NewSubmission = Taken[0].Allocation.Base != nullptr ? Taken[0].Queue : RecordedQueue(Submission);
  const QUEUE_BUFFER NewCompletion = Taken[1].Allocation.Base != nullptr ? Taken[1].Queue : RecordedQueue(Completion);
  if (!QueuesUsable(Controller, NewSubmission, NewCompletion)) {
    if (IoMmu != nullptr) {
      GiveTakenBack(IoMmu, Taken[1]);
      GiveTakenBack(IoMmu, Taken[0]);
    }
    return EFI_NOT_READY;
  }

  // From here on the controller is reset onto the new queues: the admin
  // positions start over, and whatever was outstanding on it goes with the
  // reset.
  ResetAdminQueueState(Controller->NvmeDxeSmmDataArea);
  ForgetAsyncEventRequests(Controller);

  DebugMessage(DEBUG_VERBOSE, kQueueAddress, "Submission", (UINT32)(UINTN)NewSubmission.Host);
  DebugMessage(DEBUG_VERBOSE, kQueueAddress, "Completion", (UINT32)(UINTN)NewCompletion.Host);

  // Stale entries would be taken for new ones: the phase tags start over.
  ZeroQueue(NewSubmission);
  ZeroQueue(NewCompletion);

  // A controller still shutting down ignores CC until it has finished.
  if (!WaitForStatus(Controller, ShutdownNotInProgress, WaitStepStateTicks)) {
    return FailBringUp(Controller, IoMmu, Taken, FALSE, FALSE, EFI_DEVICE_ERROR);
  }
  // AQA, ASQ and ACQ may only be changed while the controller is disabled.
  if (!DisableController(Controller)) {
    return FailBringUp(Controller, IoMmu, Taken, FALSE, TRUE, EFI_DEVICE_ERROR);
  }
  if (IoMmu != nullptr) {
    RecordTakenQueue(IoMmu, Submission, Taken[0]);
    RecordTakenQueue(IoMmu, Completion, Taken[1]);
  }

  // CC.MPS is the page the record's PRPs and MDTS are counted in.
  WriteCc(Controller, {NVME_CC_BRINGUP_CONFIG | NvmeCcMpsField(PageSize)});
  Controller->MemoryPageSize = PageSize;

  WriteController32(Controller, NVME_REG_AQA, AdminQueueAttributes(Controller));
  WriteController64(Controller, NVME_REG_ASQ_LO, Controller->AdminSubmissionMapped);
  WriteController64(Controller, NVME_REG_ACQ_LO, Controller->AdminCompletionMapped);

  WriteCc(Controller, ReadCc(Controller).WithEn(true));
  if (!WaitForStatus(Controller, Ready, WaitStepStall, NeverBecomesReady)) {
    return FailBringUp(Controller, IoMmu, Taken, TRUE, FALSE, EFI_DEVICE_ERROR);
  }

  // The failed-controller latch says the queue positions no longer describe
  // what the controller holds. A full bring-up has just made them true
  // again for the admin queue: fresh, zeroed queues that the controller
  // starts on from slot 0, with the positions reset to match. The reset also
  // deleted I/O queue pair 1 on the device; until a caller creates it again
  // (and sets its positions), an I/O command finds no queue, times out and
  // fails the controller once more.
  Controller->QueueRecoveryState = NVME_QUEUE_RECOVERY_NORMAL;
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
    NVME_SMM_CONTROLLER_STATE *Kept = ControllerStateOf(Controller);
    GiveQueueBack(IoMmu, CompletionCells(Controller, Kept));
    GiveQueueBack(IoMmu, SubmissionCells(Controller, Kept));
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
