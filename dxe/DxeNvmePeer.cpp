#include "dxe/DxeNvmePeer.h"

#include "Nvme/Identify.h"
#include "Nvme/Registers.h"
#include "Pi/Protocols.h"
#include "Uefi/DriverModel.h"
#include "engine/QueueRules.h"
#include "transfer/Prp.h"
#include "transfer/ReadWriteCommand.h"

namespace {

constexpr UINT32 kIdentifyNamespace = 0x00;
constexpr UINT32 kIdentifyController = 0x01;
constexpr UINT32 kIdentifyActiveList = 0x02;
constexpr UINT32 kFeatureNumberOfQueues = 0x07;
// NSIDs a controller without an active namespace list is scanned for: as
// many as one such list would hold.
constexpr UINT32 kNamespaceScanLimit = NVME_IDENTIFY_DATA_SIZE / 4;

VOID PeerZero(VOID *Buffer, UINTN Length) {
  volatile UINT8 *P = (volatile UINT8 *)Buffer;
  for (UINTN I = 0; I < Length; I++)
    P[I] = 0;
}

VOID PeerCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  volatile UINT8 *D = (volatile UINT8 *)Destination;
  const volatile UINT8 *S = (const volatile UINT8 *)Source;
  for (UINTN I = 0; I < Length; I++)
    D[I] = S[I];
}

UINT32 Read32(NVME_DXE_PEER *Peer, UINT32 Offset) { return Peer->Env->MmioRead32(Peer->Env, Peer->Bar + Offset); }
VOID Write32(NVME_DXE_PEER *Peer, UINT32 Offset, UINT32 Value) {
  Peer->Env->MmioWrite32(Peer->Env, Peer->Bar + Offset, Value);
}

VOID GiveBackRun(NVME_PEER_ENVIRONMENT *Env, const NVME_PEER_ALLOCATION &Run) {
  if (Run.Mapping != nullptr && Env->Unmap != nullptr)
    Env->Unmap(Env, Run.Mapping);
  if (Env->FreePages != nullptr)
    Env->FreePages(Env, Run.Address, Run.Pages);
}

// Every run of pages is noted, so a start that fails can give all of them
// back. A run the controller reaches (Device asked for) is mapped as a
// common buffer and *Device is its device address. Align (a power of two,
// at least a page) is where the run's first byte must lie for the
// controller, on its device address: the pages up to it are taken too, and
// given back with it. Host and device addresses move together inside a
// mapping, so the host address is as far into the run.
UINT8 *AllocatePages(NVME_DXE_PEER *Peer, UINTN Pages, UINT64 Align = EFI_PAGE_SIZE, UINT64 *Device = nullptr) {
  NVME_PEER_ENVIRONMENT *Env = Peer->Env;
  if (Peer->AllocationCount == NVME_PEER_MAX_ALLOCATIONS)
    return nullptr;
  const UINTN Slack = (UINTN)(Align / EFI_PAGE_SIZE) - 1;
  NVME_PEER_ALLOCATION Run = {0, Pages + Slack, 0, nullptr};
  if (EFI_ERROR(Env->AllocatePages(Env, Run.Pages, &Run.Address)) || Run.Address == 0) {
    return nullptr;
  }
  Run.Device = Run.Address;
  if (Device != nullptr && Env->MapCommon != nullptr &&
      EFI_ERROR(Env->MapCommon(Env, Run.Address, Run.Pages, &Run.Device, &Run.Mapping))) {
    Run.Mapping = nullptr;
    GiveBackRun(Env, Run);
    return nullptr;
  }
  Peer->Allocations[Peer->AllocationCount++] = Run;
  const UINT64 Skip = ((Run.Device + Align - 1) & ~(Align - 1)) - Run.Device;
  if (Device != nullptr)
    *Device = Run.Device + Skip;
  return (UINT8 *)(UINTN)(Run.Address + Skip);
}

// The newest runs given back, newest first, down to Count runs held.
VOID GiveBackDownTo(NVME_DXE_PEER *Peer, UINT32 Count) {
  while (Peer->AllocationCount > Count)
    GiveBackRun(Peer->Env, Peer->Allocations[--Peer->AllocationCount]);
}

VOID Report(NVME_DXE_PEER *Peer, UINT32 Event, UINT32 Nsid, UINT64 Detail) {
  if (Peer->Env->Report != nullptr)
    Peer->Env->Report(Peer->Env, Event, Nsid, Detail);
}

UINTN PagesFor(UINT64 Bytes) { return (UINTN)((Bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE); }

// A wait's clock: the environment's timer, and the stalls the wait made,
// counted besides. Each stall lasts at least what it asks, so the count
// never ends a wait early; it ends one where no timer runs (the firmware's
// timer does not tick at TPL_HIGH_LEVEL), and the timer ends it on time
// where stalls run long (a loaded or emulated machine).
struct WaitClock {
  NVME_PEER_ENVIRONMENT *Env;
  UINT64 BudgetUs;
  UINT64 StalledUs;
  WaitClock(NVME_PEER_ENVIRONMENT *E, UINT64 Us) : Env(E), BudgetUs(Us), StalledUs(0) {
    if (Env->StartTimer != nullptr)
      Env->StartTimer(Env, Us);
  }
  BOOLEAN Expired() const { return StalledUs >= BudgetUs || (Env->TimerExpired != nullptr && Env->TimerExpired(Env)); }
  VOID Stall(UINT64 Us) {
    Env->Stall(Env, (UINTN)Us);
    StalledUs += Us;
  }
};

// CAP.TO: the most the controller takes to become ready or not ready, in
// units of kNvmeCapTimeoutUnitMs (0 would be none; one unit is taken instead).
UINT64 ReadyTimeoutUs(const NVME_DXE_PEER *Peer) {
  const UINT64 Units = NvmeCapTo(Peer->Cap);
  return (Units == 0 ? 1 : Units) * kNvmeCapTimeoutUnitMs * 1000ULL;
}

// Waits, in 1 ms steps, up to CAP.TO for (CSTS & Mask) == Value.
EFI_STATUS WaitForStatus(NVME_DXE_PEER *Peer, UINT32 Mask, UINT32 Value) {
  WaitClock Clock(Peer->Env, ReadyTimeoutUs(Peer));
  for (;;) {
    const UINT32 Csts = Read32(Peer, NVME_REG_CSTS);
    if ((Csts & Mask) == Value)
      return EFI_SUCCESS;
    if (Mask == NVME_CSTS_RDY && Value == NVME_CSTS_RDY && NvmeCstsNeverBecomesReady(Csts))
      return EFI_DEVICE_ERROR;
    if (Clock.Expired())
      return EFI_TIMEOUT;
    Clock.Stall(1000);
  }
}

// The second quadword of a completion entry: SqHead (bits 15:0), SqId
// (31:16), CommandId (47:32), Status (63:48) with the phase tag in bit 48.
constexpr UINT64 kCompletionMatchMask = 0x0001FFFFFFFF0000ULL;
constexpr UINT64 kPhaseTagBit = 1ULL << 48;
UINT64 WantedEntry(UINT16 QueueId, UINT16 CommandId, UINT8 Phase) {
  return ((UINT64)QueueId << 16) | ((UINT64)CommandId << 32) | ((UINT64)Phase << 48);
}
BOOLEAN CompletionMatches(UINT64 EntryHigh, UINT64 Wanted) {
  return ((EntryHigh ^ Wanted) & kCompletionMatchMask) == 0;
}
// The controller has written the watched slot on this pass (whoever the
// entry is for).
BOOLEAN PostedThisPass(UINT64 EntryHigh, UINT64 Wanted) { return ((EntryHigh ^ Wanted) & kPhaseTagBit) == 0; }

BOOLEAN ControllerFailed(NVME_DXE_PEER *Peer) { return (Read32(Peer, NVME_REG_CSTS) & NVME_CSTS_CFS) != 0; }

// Until the first stall the entry is only watched in memory: the
// controller writes it by DMA, so reading it costs no bus or port cycle,
// while a register read or a stall (which reads a timer) makes a round trip,
// and on an emulated controller holds up the emulation that is to answer.
// A million reads take about a millisecond where one costs a nanosecond,
// longer than most commands. No pause hint between them: under QEMU's TCG
// a pause leaves the translated code, and the wait grows several times.
constexpr UINT32 kWatchReads = 1U << 20;
// Slower commands are polled, first every microsecond, the interval
// doubling every thousand polls up to a millisecond: a command that has
// taken long already is not held up by a few percent more, and a wait of
// seconds makes thousands of polls, not millions. The controller's status
// (CSTS.CFS: it failed) and the clock are looked at once per millisecond of
// polling.
constexpr UINT64 kFirstPollIntervalUs = 1;
constexpr UINT64 kLastPollIntervalUs = 1024;
constexpr UINT64 kPollsPerInterval = 1000;
constexpr UINT64 kStatusCheckUs = 1000;

template <typename T> T ReadShared(const T &Cell) { return *(const volatile T *)&Cell; }
template <typename T> VOID WriteShared(T &Cell, T Value) { *(volatile T *)&Cell = Value; }

// The phase cell as a wait on Slot finds it, moved on when the slot starts
// a new pass.
UINT8 WatchSlot(UINT8 &PhaseCell, UINT16 Slot) {
  const UINT8 Cell = ReadShared(PhaseCell);
  const UINT8 Phase = PhaseCellWatching(Cell, Slot);
  if (Phase != Cell)
    WriteShared(PhaseCell, Phase);
  return Phase;
}

// The slot a command's completion is looked for in, and what moves when an
// entry in the way is taken off the queue.
struct CompletionWatch {
  NVME_DXE_PEER *Peer;
  UINT8 *Queue;  // the completion queue
  UINT32 Last;   // its last slot
  UINT16 *HeadCell;
  UINT8 *PhaseCell;
  UINT32 HeadDoorbell;
  BOOLEAN Admin;  // only the admin queue has Asynchronous Event Requests
  UINT16 Head;    // the watched slot
  UINT64 Wanted;  // the second quadword of the command's entry: queue, identifier, this pass's phase tag

  const volatile UINT64 *Entry() const {
    return (const volatile UINT64 *)(Queue + (UINTN)Head * NVME_COMPLETION_ENTRY_SIZE);
  }
};

// NvmeSmm leaves Asynchronous Event Requests outstanding on the admin
// queue; one completes into whatever slot the next command watches. Such an
// entry (of this pass, for queue 0, with a request's identifier) is taken
// off the queue as NvmeSmm takes it off, and the command's own completion is
// looked for in the next slot. NvmeSmm keeps nothing of it to look at later:
// the request's caller was answered when it was submitted.
BOOLEAN CompletesAnAsyncEventRequest(const CompletionWatch &Watch, UINT64 EntryHigh) {
  return Watch.Admin && PostedThisPass(EntryHigh, Watch.Wanted) &&
         CompletesAsyncEventRequest((UINT16)(EntryHigh >> 16), (UINT16)(EntryHigh >> 32));
}

VOID ReleaseWatchedSlot(CompletionWatch &Watch) {
  Watch.Head = NextSlot(Watch.Head, Watch.Last);
  WriteShared(*Watch.HeadCell, Watch.Head);
  Write32(Watch.Peer, Watch.HeadDoorbell, Watch.Head);
  const UINT8 Phase = WatchSlot(*Watch.PhaseCell, Watch.Head);
  Watch.Wanted = (Watch.Wanted & ~kPhaseTagBit) | ((UINT64)PassPhase(Phase) << 48);
}

// One look at the watched slot: TRUE, with the entry's second quadword in
// *High, when it is the command's; an event request's entry is taken off on
// the way.
BOOLEAN LookAtEntry(CompletionWatch &Watch, UINT64 *High) {
  *High = Watch.Entry()[1];
  if (CompletionMatches(*High, Watch.Wanted))
    return TRUE;
  if (CompletesAnAsyncEventRequest(Watch, *High))
    ReleaseWatchedSlot(Watch);
  return FALSE;
}

// Waits for the command's completion entry in the watched slot (identifier,
// queue and phase tag arrive together in its second quadword: only an entry
// with this pass's tag is new) and answers that quadword in *High.
// EFI_ABORTED on CSTS.CFS, EFI_TIMEOUT once TimeoutMs have passed. Entries
// of event requests met on the way are taken off within the same time.
EFI_STATUS WaitForEntry(NVME_DXE_PEER *Peer, CompletionWatch &Watch, UINT32 TimeoutMs, UINT64 *High) {
  for (UINT32 Read = 0; Read < kWatchReads; Read++) {
    if (LookAtEntry(Watch, High))
      return EFI_SUCCESS;
  }
  WaitClock Clock(Peer->Env, (UINT64)TimeoutMs * 1000);
  UINT64 Interval = kFirstPollIntervalUs;
  UINT64 Polls = 0;
  UINT64 SinceCheck = kStatusCheckUs;  // the first poll looks at the status
  for (;;) {
    if (SinceCheck >= kStatusCheckUs) {
      SinceCheck = 0;
      if (ControllerFailed(Peer))
        return EFI_ABORTED;
      if (Clock.Expired())
        return EFI_TIMEOUT;
    }
    Clock.Stall(Interval);
    SinceCheck += Interval;
    if (LookAtEntry(Watch, High))
      return EFI_SUCCESS;
    if (++Polls == kPollsPerInterval && Interval < kLastPollIntervalUs) {
      Interval *= 2;
      Polls = 0;
    }
  }
}

EFI_STATUS AdminCommand(NVME_DXE_PEER *Peer, UINT8 Opcode, UINT32 Nsid, UINT64 Prp1, UINT32 Cdw10, UINT32 Cdw11) {
  NVME_COMMAND_REQUEST Request;
  PeerZero(&Request, sizeof Request);
  Request.Opcode = Opcode;
  Request.Nsid = Nsid;
  Request.Prp1 = Prp1;
  Request.Cdw10 = Cdw10;
  Request.Cdw11 = Cdw11;
  Request.AdminCommand = 1;
  Request.QueueId = 0;
  NVME_COMPLETION_ENTRY Completion;
  return NvmePeerRunCommand(Peer, &Request, &Completion);
}

// NSATTR bit 0: the namespace is write protected.
BOOLEAN NamespaceWriteProtected(const UINT8 *IdentifyNamespace) {
  return (IdentifyNamespace[NVME_IDNS_NSATTR_OFFSET] & NVME_IDNS_NSATTR_WRITE_PROTECTED) != 0;
}
// VWC bit 0: writes may sit in a volatile cache until a Flush.
BOOLEAN VolatileWriteCachePresent(const UINT8 *IdentifyController) {
  return (IdentifyController[NVME_IDCTRL_VWC_OFFSET] & NVME_IDCTRL_VWC_PRESENT) != 0;
}

VOID ListInit(LIST_ENTRY *Head) { Head->ForwardLink = Head->BackLink = Head; }
VOID ListAppend(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
}

// The configuration the peer programs: entry sizes and the minimum page size.
UINT32 ControllerConfiguration(const NVME_DXE_PEER *Peer) {
  return NVME_CC_BRINGUP_CONFIG | (NvmeCapMpsmin(Peer->Cap) << NVME_CC_MPS_SHIFT);
}

// A disabled controller has no queues and moves no data.
EFI_STATUS DisableController(NVME_DXE_PEER *Peer) {
  if (Read32(Peer, NVME_REG_CC) & NVME_CC_EN) {
    Write32(Peer, NVME_REG_CC, 0);
  }
  return WaitForStatus(Peer, NVME_CSTS_RDY, 0);
}

// Disables the controller if it runs, points it at the admin queues of the
// controller record and enables it again.
EFI_STATUS EnableOnAdminQueues(NVME_DXE_PEER *Peer) {
  const NVME_CONTROLLER_RECORD *C = Peer->Controller;
  // Start from a disabled controller: the queues below replace any it had.
  EFI_STATUS Status = DisableController(Peer);
  if (EFI_ERROR(Status))
    return Status;
  // Admin queues, page size and entry sizes are set while disabled; 64-bit
  // registers go low half first.
  Write32(Peer, NVME_REG_AQA, NvmeAqa(C->AdminCompletionQueueSize, C->AdminSubmissionQueueSize));
  Write32(Peer, NVME_REG_ASQ_LO, (UINT32)C->AdminSubmissionMapped);
  Write32(Peer, NVME_REG_ASQ_HI, (UINT32)(C->AdminSubmissionMapped >> 32));
  Write32(Peer, NVME_REG_ACQ_LO, (UINT32)C->AdminCompletionMapped);
  Write32(Peer, NVME_REG_ACQ_HI, (UINT32)(C->AdminCompletionMapped >> 32));
  const UINT32 Cc = ControllerConfiguration(Peer);
  Peer->ProgrammedController = TRUE;
  Write32(Peer, NVME_REG_CC, Cc);
  Write32(Peer, NVME_REG_CC, Cc | NVME_CC_EN);
  return WaitForStatus(Peer, NVME_CSTS_RDY, NVME_CSTS_RDY);
}

// I/O queue pair 1 on the pages of the controller record.
EFI_STATUS CreateIoQueuePair(NVME_DXE_PEER *Peer) {
  const NVME_CONTROLLER_RECORD *C = Peer->Controller;
  // One I/O queue pair: zero-based counts of 0.
  EFI_STATUS Status = AdminCommand(Peer, NVME_ADMIN_SET_FEATURES, 0, 0, kFeatureNumberOfQueues, 0);
  if (EFI_ERROR(Status))
    return EFI_DEVICE_ERROR;
  Status = AdminCommand(Peer, NVME_ADMIN_CREATE_IO_CQ, 0, C->Queue1CompletionMapped,
                        (C->Queue1CompletionQueueSize << 16) | 1U, 1U /* physically contiguous, no interrupt */);
  if (EFI_ERROR(Status))
    return EFI_DEVICE_ERROR;
  Status = AdminCommand(Peer, NVME_ADMIN_CREATE_IO_SQ, 0, C->Queue1SubmissionMapped,
                        (C->Queue1SubmissionQueueSize << 16) | 1U, (1U << 16) | 1U /* CQ 1, contiguous */);
  return EFI_ERROR(Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

UINT64 Read64(NVME_DXE_PEER *Peer, UINT32 LowOffset) {
  const UINT32 Low = Read32(Peer, LowOffset);
  return ((UINT64)Read32(Peer, LowOffset + 4) << 32) | Low;
}

// Enabled, ready, not failed or shut down, on the admin queues and with the
// configuration this peer programmed. Whoever reset the controller or gave
// it other queues changed one of these; I/O queue pair 1 goes with a reset.
BOOLEAN RunsOnOurAdminQueues(NVME_DXE_PEER *Peer) {
  const NVME_CONTROLLER_RECORD *C = Peer->Controller;
  const UINT32 Cc = Read32(Peer, NVME_REG_CC);
  const UINT32 Csts = Read32(Peer, NVME_REG_CSTS);
  return Cc == (ControllerConfiguration(Peer) | NVME_CC_EN) && NvmeCstsTakesCommands(Csts) &&
         Read32(Peer, NVME_REG_AQA) == NvmeAqa(C->AdminCompletionQueueSize, C->AdminSubmissionQueueSize) &&
         Read64(Peer, NVME_REG_ASQ_LO) == C->AdminSubmissionMapped &&
         Read64(Peer, NVME_REG_ACQ_LO) == C->AdminCompletionMapped;
}

// New queues start empty: positions at slot 0 and phase tags cleared, so
// the first completion of each queue (phase 1) is the first one taken. The
// command identifiers keep counting.
VOID RestartQueueState(NVME_DXE_PEER *Peer) {
  NVME_CONTROLLER_RECORD *C = Peer->Controller;
  NVME_QUEUE_STATE *Q = Peer->QueueState;
  PeerZero(C->AdminCompletionAligned, C->AdminCompletionPages * EFI_PAGE_SIZE);
  PeerZero(C->Queue1CompletionAligned, C->Queue1CompletionPages * EFI_PAGE_SIZE);
  WriteShared(Q->AdminCompletionHead, (UINT16)0);
  WriteShared(Q->AdminSubmissionHead, (UINT16)0);
  WriteShared(Q->AdminSubmissionTail, (UINT16)0);
  WriteShared(Q->AdminPhase, (UINT8)0);
  WriteShared(Q->IoCompletionHead, (UINT16)0);
  WriteShared(Q->IoSubmissionHead, (UINT16)0);
  WriteShared(Q->IoSubmissionTail, (UINT16)0);
  WriteShared(Q->IoPhase, (UINT8)0);
}

// The pages of one namespace: its record, its media, its PRP-list page and,
// when its format moves metadata to the host, the controller's one
// metadata buffer, which every such namespace of the controller shares (no
// two transfers are ever in progress on one controller: NvmeSmm runs one
// command at a time, NvmeDxe runs each to completion, and the two never
// overlap). A namespace whose pages cannot be had is not served; the pages
// it got go back, and the controller and its other namespaces carry on.
EFI_STATUS AddNamespace(NVME_DXE_PEER *Peer, UINT32 Nsid, const UINT8 *Identify) {
  const UINT32 Index = Peer->NamespaceCount;
  const UINT32 Held = Peer->AllocationCount;
  UINT8 *const SharedBefore = Peer->MetadataBuffer;
  NVME_NAMESPACE_RECORD *Ns = (NVME_NAMESPACE_RECORD *)AllocatePages(Peer, PagesFor(sizeof(NVME_NAMESPACE_RECORD)));
  EFI_BLOCK_IO_MEDIA *Media = Ns ? (EFI_BLOCK_IO_MEDIA *)AllocatePages(Peer, 1) : nullptr;
  UINT64 PrpListMapped = 0;
  UINT8 *PrpList = Media ? AllocatePages(Peer, 1, EFI_PAGE_SIZE, &PrpListMapped) : nullptr;
  METADATA_ROUTE Route = kDataOnly;
  if (PrpList) {
    PeerCopy(Ns->IdentifyNamespaceData, Identify, NVME_IDENTIFY_DATA_SIZE);
    Route = MetadataRoute(Ns);
    if (Route != kDataOnly && Peer->MetadataBuffer == nullptr)
      Peer->MetadataBuffer =
          AllocatePages(Peer, PagesFor(NVME_METADATA_BUFFER_SIZE), EFI_PAGE_SIZE, &Peer->MetadataBufferMapped);
  }
  if (!PrpList || (Route != kDataOnly && Peer->MetadataBuffer == nullptr)) {
    GiveBackDownTo(Peer, Held);
    Peer->MetadataBuffer = SharedBefore;
    Report(Peer, NvmePeerNamespaceWithoutPages, Nsid, 0);
    return EFI_OUT_OF_RESOURCES;
  }
  const UINT8 Flbas = Identify[NVME_IDNS_FLBAS_OFFSET];
  const UINT8 *Format = &Identify[NVME_IDNS_LBAF_OFFSET + 4 * (Flbas & NVME_IDNS_FLBAS_FORMAT_MASK)];
  const UINT32 BlockSize = 1U << Format[2];
  UINT64 Nsze = 0;
  for (int I = 7; I >= 0; I--)
    Nsze = (Nsze << 8) | Identify[I];

  Ns->NamespaceHandle = (EFI_HANDLE)Ns;
  Ns->NamespaceId = Nsid;
  Ns->Controller = Peer->Controller;
  Ns->PRP2List = PrpList;
  Ns->PRP2ListMapped = PrpListMapped;
  Ns->NvmeBlockIO.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  Ns->NvmeBlockIO.Media = Media;
  Ns->LegacyDeviceNumber = (UINT8)(Peer->Options.FirstLegacyDeviceNumber + Index);
  if (Route == kThroughBounce) {
    Ns->ExtendedLBA = Peer->MetadataBuffer;
    Ns->ExtendedLBAMapped = Peer->MetadataBufferMapped;
    Ns->ExtendedLBAMappedSize = NVME_METADATA_BUFFER_SIZE;
  } else if (Route == kThroughSeparate) {
    Ns->MetaDataBlock = Peer->MetadataBuffer;
    Ns->MetaDataBlockMapped = Peer->MetadataBufferMapped;
    Ns->MetaDataBlockMappedSize = NVME_METADATA_BUFFER_SIZE;
  }
  ListAppend(&Peer->Controller->NamespaceList, &Ns->Link);

  Media->MediaId = Peer->Options.MediaId;
  Media->MediaPresent = 1;
  Media->ReadOnly = NamespaceWriteProtected(Identify) ? 1 : 0;
  Media->WriteCaching = VolatileWriteCachePresent(Peer->IdentifyController) ? 1 : 0;
  Media->BlockSize = BlockSize;
  Media->IoAlign = Peer->Options.MediaIoAlign;
  Media->LastBlock = Nsze - 1;
  Media->LogicalBlocksPerPhysicalBlock = 1;

  Peer->Namespaces[Index] = Ns;
  Peer->Media[Index] = Media;
  Peer->NamespaceCount = Index + 1;
  return EFI_SUCCESS;
}

}  // namespace

UINTN EFIAPI NvmePeerPagesWanted(const NVME_PEER_OPTIONS *Options) {
  NVME_PEER_OPTIONS Defaults;
  if (Options == nullptr) {
    NvmePeerDefaultOptions(&Defaults);
    Options = &Defaults;
  }
  // Every queue may need pages up to the next page-size boundary before it.
  const UINTN Slack = NVME_PEER_MAX_PAGE_SIZE / EFI_PAGE_SIZE - 1;
  const UINT64 AdminEntries = (UINT64)Options->AdminQueueSize + 1;
  const UINT64 IoEntries = (UINT64)Options->IoQueueSize + 1;
  const UINTN Queues =
      PagesFor(AdminEntries * NVME_SUBMISSION_ENTRY_SIZE) + PagesFor(AdminEntries * NVME_COMPLETION_ENTRY_SIZE) +
      PagesFor(IoEntries * NVME_SUBMISSION_ENTRY_SIZE) + PagesFor(IoEntries * NVME_COMPLETION_ENTRY_SIZE) + 4 * Slack;
  // Controller record, queue state, Identify Controller, scratch, legacy bounce and hand-off pages.
  const UINTN Controller = 5 + PagesFor(DXE_TO_SMM_NAMESPACE_BUFFER_SIZE);
  const UINTN Namespace = PagesFor(sizeof(NVME_NAMESPACE_RECORD)) + 2;  // record, media, PRP list
  return Controller + Queues + NVME_PEER_MAX_NAMESPACES * Namespace + PagesFor(NVME_METADATA_BUFFER_SIZE);
}

VOID EFIAPI NvmePeerDefaultOptions(NVME_PEER_OPTIONS *Options) {
  PeerZero(Options, sizeof *Options);
  Options->ControllerNumber = 0;
  Options->FirstLegacyDeviceNumber = 0x80;
  Options->AdminQueueSize = 31;
  Options->IoQueueSize = 63;
  Options->MediaIoAlign = 4;
  Options->MediaId = 0;
  Options->IoTimeoutMs = kDxeIoCommandTimeoutMs;
  Options->AdminTimeoutMs = kDxeAdminCommandTimeoutMs;
}

namespace {

// NSZE, the first 8 bytes of Identify Namespace: 0 for an NSID that names
// no active namespace (the controller answers such an Identify with zeros).
BOOLEAN NamespaceActive(const UINT8 *Identify) {
  for (UINT32 I = 0; I < 8; I++) {
    if (Identify[I] != 0)
      return TRUE;
  }
  return FALSE;
}

UINT32 Le32(const UINT8 *P) { return (UINT32)P[0] | ((UINT32)P[1] << 8) | ((UINT32)P[2] << 16) | ((UINT32)P[3] << 24); }

// The active namespaces, in NSID order, at most NVME_PEER_MAX_NAMESPACES;
// the first one past that is reported. From NVMe 1.1 on the controller
// lists them (Identify, CNS 02h); an older one knows no such list, and each
// NSID from 1 to NN is identified in turn, up to kNamespaceScanLimit of them.
EFI_STATUS FindNamespaces(NVME_DXE_PEER *Peer, UINT32 *Ids, UINT32 *Count) {
  const UINT64 Scratch = Peer->ScratchPageMapped;
  *Count = 0;
  if (Peer->Version >= NVME_VS_1_1_0) {
    if (EFI_ERROR(AdminCommand(Peer, NVME_ADMIN_IDENTIFY, 0, Scratch, kIdentifyActiveList, 0)))
      return EFI_DEVICE_ERROR;
    for (UINT32 I = 0; I < NVME_IDENTIFY_DATA_SIZE / 4; I++) {
      const UINT32 Id = Le32(Peer->ScratchPage + (UINTN)4 * I);
      if (Id == 0)
        break;
      if (*Count == NVME_PEER_MAX_NAMESPACES) {
        Report(Peer, NvmePeerNamespacesBeyondLimit, Id, NVME_PEER_MAX_NAMESPACES);
        break;
      }
      Ids[(*Count)++] = Id;
    }
    return EFI_SUCCESS;
  }
  const UINT32 Nn = Le32(Peer->IdentifyController + NVME_IDENTIFY_CONTROLLER_NN_OFFSET);
  for (UINT32 Nsid = 1; Nsid != 0 && Nsid <= Nn; Nsid++) {
    if (Nsid > kNamespaceScanLimit) {
      Report(Peer, NvmePeerNamespaceScanStopped, Nsid, Nn);
      break;
    }
    if (EFI_ERROR(AdminCommand(Peer, NVME_ADMIN_IDENTIFY, Nsid, Scratch, kIdentifyNamespace, 0)))
      return EFI_DEVICE_ERROR;
    if (!NamespaceActive(Peer->ScratchPage))
      continue;
    if (*Count == NVME_PEER_MAX_NAMESPACES) {
      Report(Peer, NvmePeerNamespacesBeyondLimit, Nsid, NVME_PEER_MAX_NAMESPACES);
      break;
    }
    Ids[(*Count)++] = Nsid;
  }
  return EFI_SUCCESS;
}

EFI_STATUS StartController(NVME_DXE_PEER *Peer, NVME_PEER_ENVIRONMENT *Env, UINT64 Bar,
                           const NVME_PEER_OPTIONS *Options) {
  PeerZero(Peer, sizeof *Peer);
  Peer->Env = Env;
  Peer->Bar = Bar;
  if (Options) {
    Peer->Options = *Options;
  } else {
    NvmePeerDefaultOptions(&Peer->Options);
  }
  if (Peer->Options.IoTimeoutMs == 0)
    Peer->Options.IoTimeoutMs = kDxeIoCommandTimeoutMs;
  if (Peer->Options.AdminTimeoutMs == 0)
    Peer->Options.AdminTimeoutMs = kDxeAdminCommandTimeoutMs;

  Peer->Version = Read32(Peer, NVME_REG_VS);
  if (NvmeControllerAbsent(Peer->Version))
    return EFI_NOT_FOUND;
  const UINT32 CapHigh = Read32(Peer, NVME_REG_CAP_HI);
  const UINT32 CapLow = Read32(Peer, NVME_REG_CAP_LO);
  Peer->Cap = ((UINT64)CapHigh << 32) | CapLow;
  Peer->Dstrd = NvmeCapDstrd(Peer->Cap);
  Peer->PageSize = 4096U << NvmeCapMpsmin(Peer->Cap);
  const UINT32 Mqes = NvmeCapMqes(Peer->Cap);
  if (Peer->Options.IoQueueSize > Mqes)
    Peer->Options.IoQueueSize = Mqes;
  if (Peer->Options.IoQueueSize == 0)
    Peer->Options.IoQueueSize = 1;
  if (Peer->Options.AdminQueueSize == 0)
    Peer->Options.AdminQueueSize = 1;
  if (Peer->Options.AdminQueueSize > 4095)
    Peer->Options.AdminQueueSize = 4095;

  // Queues start on a memory page of the size CC.MPS is programmed with:
  // the controller takes their bases as page addresses.
  if (Peer->PageSize > NVME_PEER_MAX_PAGE_SIZE)
    return EFI_UNSUPPORTED;
  const UINT32 AdminEntries = Peer->Options.AdminQueueSize + 1U;
  const UINT32 IoEntries = Peer->Options.IoQueueSize + 1U;
  const UINTN AdminSqPages = PagesFor((UINT64)AdminEntries * NVME_SUBMISSION_ENTRY_SIZE);
  const UINTN AdminCqPages = PagesFor((UINT64)AdminEntries * NVME_COMPLETION_ENTRY_SIZE);
  const UINTN IoSqPages = PagesFor((UINT64)IoEntries * NVME_SUBMISSION_ENTRY_SIZE);
  const UINTN IoCqPages = PagesFor((UINT64)IoEntries * NVME_COMPLETION_ENTRY_SIZE);

  // What the controller reaches is mapped for it, the records only the two
  // drivers read are not. NvmeSmm bounces INT13 requests through the legacy
  // buffer at its host address (the record has no device address for it):
  // it is mapped too, which is what gives the controller the page where a
  // mapping keeps the host address (DMA remapping set to the identity, the
  // shared pages of an encrypted guest).
  UINT64 AdminSqMapped = 0, AdminCqMapped = 0, IoSqMapped = 0, IoCqMapped = 0, LegacyMapped = 0;
  NVME_CONTROLLER_RECORD *C = (NVME_CONTROLLER_RECORD *)AllocatePages(Peer, 1);
  UINT8 *Shared = AllocatePages(Peer, 1);  // queue state and the DXE side's scratch command
  UINT8 *AdminSq = AllocatePages(Peer, AdminSqPages, Peer->PageSize, &AdminSqMapped);
  UINT8 *AdminCq = AllocatePages(Peer, AdminCqPages, Peer->PageSize, &AdminCqMapped);
  UINT8 *IoSq = AllocatePages(Peer, IoSqPages, Peer->PageSize, &IoSqMapped);
  UINT8 *IoCq = AllocatePages(Peer, IoCqPages, Peer->PageSize, &IoCqMapped);
  Peer->IdentifyController = AllocatePages(Peer, 1, EFI_PAGE_SIZE, &Peer->IdentifyControllerMapped);
  Peer->ScratchPage = AllocatePages(Peer, 1, EFI_PAGE_SIZE, &Peer->ScratchPageMapped);
  UINT8 *Legacy = AllocatePages(Peer, 1, EFI_PAGE_SIZE, &LegacyMapped);
  Peer->HandOffBuffer = AllocatePages(Peer, PagesFor(DXE_TO_SMM_NAMESPACE_BUFFER_SIZE));
  if (!C || !Shared || !AdminSq || !AdminCq || !IoSq || !IoCq || !Peer->IdentifyController || !Peer->ScratchPage ||
      !Legacy || !Peer->HandOffBuffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  Peer->Controller = C;
  Peer->QueueState = (NVME_QUEUE_STATE *)Shared;

  C->NvmeBarOffset = Bar;
  C->ControllerHandle = (EFI_HANDLE)C;
  C->ControllerCapabilities = Peer->Cap;
  C->TimeOut = (UINT8)NvmeCapTo(Peer->Cap);
  C->DoorBellStride = (UINT8)Peer->Dstrd;
  C->MemoryPageSizeMin = 4096U << NvmeCapMpsmin(Peer->Cap);
  C->MemoryPageSize = Peer->PageSize;
  C->CommandRequest = (NVME_COMMAND_REQUEST *)(Shared + 64);
  C->AdminSubmissionAligned = AdminSq;
  C->AdminSubmissionMapped = AdminSqMapped;
  C->AdminSubmissionPages = AdminSqPages;
  C->AdminCompletionAligned = AdminCq;
  C->AdminCompletionMapped = AdminCqMapped;
  C->AdminCompletionPages = AdminCqPages;
  C->AdminSubmissionQueueSize = Peer->Options.AdminQueueSize;
  C->AdminCompletionQueueSize = Peer->Options.AdminQueueSize;
  C->IoQueueId = 1;
  C->Queue1SubmissionPages = IoSqPages;
  C->Queue1SubmissionAligned = IoSq;
  C->Queue1SubmissionMapped = IoSqMapped;
  C->Queue1CompletionPages = IoCqPages;
  C->Queue1CompletionAligned = IoCq;
  C->Queue1CompletionMapped = IoCqMapped;
  C->Queue1SubmissionQueueSize = Peer->Options.IoQueueSize;
  C->Queue1CompletionQueueSize = Peer->Options.IoQueueSize;
  C->LegacyNvmeBuffer = Legacy;
  C->NvmeDxeSmmDataArea = Peer->QueueState;
  C->RunningInSmm = 0;
  C->IdentifyControllerData = Peer->IdentifyController;
  ListInit(&C->NamespaceList);
  C->NvmeVersion = Peer->Version;

  EFI_STATUS Status = EnableOnAdminQueues(Peer);
  if (EFI_ERROR(Status))
    return Status;

  const UINT64 Scratch = Peer->ScratchPageMapped;
  Status = AdminCommand(Peer, NVME_ADMIN_IDENTIFY, 0, Peer->IdentifyControllerMapped, kIdentifyController, 0);
  if (EFI_ERROR(Status))
    return EFI_DEVICE_ERROR;
  Status = CreateIoQueuePair(Peer);
  if (EFI_ERROR(Status))
    return Status;

  UINT32 Ids[NVME_PEER_MAX_NAMESPACES];
  UINT32 Count = 0;
  Status = FindNamespaces(Peer, Ids, &Count);
  if (EFI_ERROR(Status))
    return Status;
  for (UINT32 I = 0; I < Count; I++) {
    Status = AdminCommand(Peer, NVME_ADMIN_IDENTIFY, Ids[I], Scratch, kIdentifyNamespace, 0);
    if (EFI_ERROR(Status))
      return EFI_DEVICE_ERROR;
    AddNamespace(Peer, Ids[I], Peer->ScratchPage);  // a namespace without pages is left out, with a report
  }
  return EFI_SUCCESS;
}

// Nothing of a failed start stays behind: a caller that tries again, on
// this controller or another, gets the same pages, not more. A controller
// we programmed may hold queue addresses in these pages and is disabled
// first; one that does not confirm it keeps them.
VOID ReleaseFailedStart(NVME_DXE_PEER *Peer) {
  NVME_PEER_ENVIRONMENT *Env = Peer->Env;
  const BOOLEAN Quiet = !Peer->ProgrammedController || !EFI_ERROR(DisableController(Peer));
  if (Quiet) {
    for (UINT32 I = Peer->AllocationCount; I-- != 0;)
      GiveBackRun(Env, Peer->Allocations[I]);
  }
  PeerZero(Peer, sizeof *Peer);
  Peer->Env = Env;
}

}  // namespace

EFI_STATUS EFIAPI NvmePeerStart(NVME_DXE_PEER *Peer, NVME_PEER_ENVIRONMENT *Env, UINT64 Bar,
                                const NVME_PEER_OPTIONS *Options) {
  const EFI_STATUS Status = StartController(Peer, Env, Bar, Options);
  if (EFI_ERROR(Status))
    ReleaseFailedStart(Peer);
  else
    Peer->Started = TRUE;
  return Status;
}

namespace {

// The controller disabled and enabled again on the admin queue pages of
// the records, I/O queue pair 1 created again on its pages, the shared
// positions and phases back at the start: the records the SMM driver took
// at hand-off describe it again, and both sides carry on from empty queues.
// Our pages are cleared only once nothing can post into them. A reset that
// does not come through leaves the peer failed; its own commands are not
// recovered from.
EFI_STATUS ResetOntoOurQueues(NVME_DXE_PEER *Peer) {
  const BOOLEAN Recovering = Peer->Recovering;
  Peer->Recovering = TRUE;
  Peer->Failed = TRUE;
  EFI_STATUS Status = DisableController(Peer);
  if (!EFI_ERROR(Status)) {
    RestartQueueState(Peer);
    Peer->Failed = FALSE;
    Status = EnableOnAdminQueues(Peer);
    if (!EFI_ERROR(Status))
      Status = CreateIoQueuePair(Peer);
    if (EFI_ERROR(Status))
      Peer->Failed = TRUE;
  }
  Peer->Recovering = Recovering;
  return Status;
}

// After a command of ours was lost (timed out, or the controller failed):
// the controller is reset onto its queues at once, so that neither driver's
// next command waits on a slot the lost one holds.
VOID RecoverFromLostCommand(NVME_DXE_PEER *Peer, EFI_STATUS Lost, UINT32 Nsid, UINT32 TimeoutMs) {
  if (!Peer->Started || Peer->Recovering)
    return;
  Report(Peer, Lost == EFI_TIMEOUT ? NvmePeerCommandTimedOut : NvmePeerControllerFatal, Nsid, TimeoutMs);
  const EFI_STATUS Status = ResetOntoOurQueues(Peer);
  Report(Peer, EFI_ERROR(Status) ? NvmePeerControllerNotRecovered : NvmePeerControllerRecovered, 0, Status);
}

}  // namespace

EFI_STATUS EFIAPI NvmePeerResume(NVME_DXE_PEER *Peer) {
  if (Peer->Controller == nullptr)
    return EFI_NOT_STARTED;
  if (!Peer->Failed && RunsOnOurAdminQueues(Peer))
    return EFI_SUCCESS;
  // Someone reset the controller or moved it to queues of its own, or a
  // command of ours never completed and the reset after it failed: the SMM
  // driver's records still name our pages, so the controller goes back
  // onto exactly those.
  return ResetOntoOurQueues(Peer);
}

EFI_STATUS EFIAPI NvmePeerReset(NVME_DXE_PEER *Peer) {
  if (Peer->Controller == nullptr)
    return EFI_NOT_STARTED;
  return EFI_ERROR(ResetOntoOurQueues(Peer)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmePeerFlushAll(NVME_DXE_PEER *Peer) {
  if (Peer->Controller == nullptr || !VolatileWriteCachePresent(Peer->IdentifyController))
    return EFI_SUCCESS;  // every completed write is on the medium already
  EFI_STATUS First = EFI_SUCCESS;
  for (UINT32 I = 0; I < Peer->NamespaceCount; I++) {
    NVME_COMMAND_REQUEST Request;
    PeerZero(&Request, sizeof Request);
    Request.Opcode = NVME_IO_FLUSH;
    Request.Nsid = Peer->Namespaces[I]->NamespaceId;
    Request.QueueId = Peer->Controller->IoQueueId;
    NVME_COMPLETION_ENTRY Completion;
    const EFI_STATUS Status = NvmePeerRunCommand(Peer, &Request, &Completion);
    if (EFI_ERROR(Status) && !EFI_ERROR(First))
      First = Status;
  }
  return First;
}

namespace {

// How long a normal shutdown may take: RTD3E, the controller's own word
// for it, within 5 s and 60 s (a controller that gives none, or a tiny
// one, still gets the time operating systems give it).
constexpr UINT64 kShutdownMinUs = 5000000;
constexpr UINT64 kShutdownMaxUs = 60000000;
UINT64 ShutdownTimeoutUs(const NVME_DXE_PEER *Peer) {
  const UINT64 Rtd3e = ((const NVME_IDENTIFY_CONTROLLER_DATA *)Peer->IdentifyController)->Rtd3e;
  return Rtd3e < kShutdownMinUs ? kShutdownMinUs : Rtd3e > kShutdownMaxUs ? kShutdownMaxUs : Rtd3e;
}

}  // namespace

EFI_STATUS EFIAPI NvmePeerShutdown(NVME_DXE_PEER *Peer) {
  if (Peer->Controller == nullptr)
    return EFI_NOT_STARTED;
  NvmePeerFlushAll(Peer);
  const UINT32 Cc = Read32(Peer, NVME_REG_CC);
  if ((Cc & NVME_CC_EN) == 0)
    return EFI_SUCCESS;  // a disabled controller holds nothing to shut down
  Write32(Peer, NVME_REG_CC, (Cc & ~NVME_CC_SHN_MASK) | NVME_CC_SHN_NORMAL);
  WaitClock Clock(Peer->Env, ShutdownTimeoutUs(Peer));
  for (;;) {
    if ((Read32(Peer, NVME_REG_CSTS) & NVME_CSTS_SHST_MASK) == NVME_CSTS_SHST_COMPLETE)
      return EFI_SUCCESS;
    if (Clock.Expired())
      return EFI_TIMEOUT;
    Clock.Stall(1000);
  }
}

EFI_STATUS EFIAPI NvmePeerHandOff(NVME_DXE_PEER *Peer) {
  EFI_STATUS First = EFI_SUCCESS;
  Peer->HandOffCount = 0;
  for (UINT32 I = 0; I <= Peer->NamespaceCount; I++) {
    DXE_TO_SMM_HEADER *Header = (DXE_TO_SMM_HEADER *)Peer->HandOffBuffer;
    Header->Signature = DXE_TO_SMM_SIGNATURE;
    Header->ControllerNumber = Peer->Options.ControllerNumber;
    Header->NamespaceDataFlag = I == 0 ? 0 : 1;
    Header->InstallControllerProtocol = (I != 0 && I == Peer->NamespaceCount) ? 1 : 0;
    UINTN Size;
    if (I == 0) {
      PeerCopy(Peer->HandOffBuffer + sizeof(DXE_TO_SMM_HEADER), Peer->Controller, sizeof(NVME_CONTROLLER_RECORD));
      Size = DXE_TO_SMM_CONTROLLER_BUFFER_SIZE;
    } else {
      PeerCopy(Peer->HandOffBuffer + sizeof(DXE_TO_SMM_HEADER), Peer->Namespaces[I - 1], sizeof(NVME_NAMESPACE_RECORD));
      Size = DXE_TO_SMM_NAMESPACE_BUFFER_SIZE;
    }
    const EFI_STATUS Status =
        Peer->Env->Communicate(Peer->Env, &gVorSmmNvmeCommunicationGuid, Peer->HandOffBuffer, Size);
    Peer->HandOffStatus[I] = Status;
    Peer->HandOffCount++;
    if (EFI_ERROR(Status) && !EFI_ERROR(First))
      First = Status;
  }
  return First;
}

EFI_STATUS EFIAPI NvmePeerRunCommand(NVME_DXE_PEER *Peer, NVME_COMMAND_REQUEST *Request,
                                     NVME_COMPLETION_ENTRY *Completion) {
  NVME_CONTROLLER_RECORD *C = Peer->Controller;
  NVME_QUEUE_STATE *Q = Peer->QueueState;
  const BOOLEAN Admin = Request->AdminCommand != 0;
  const UINT16 QueueId = Admin ? 0 : C->IoQueueId;
  UINT16 *CommandIdCell = Admin ? &Q->AdminCommandId : &Q->IoCommandId;
  UINT16 *SqHeadCell = Admin ? &Q->AdminSubmissionHead : &Q->IoSubmissionHead;
  UINT16 *SqTailCell = Admin ? &Q->AdminSubmissionTail : &Q->IoSubmissionTail;
  UINT16 *CqHeadCell = Admin ? &Q->AdminCompletionHead : &Q->IoCompletionHead;
  UINT8 *PhaseCell = Admin ? &Q->AdminPhase : &Q->IoPhase;
  const UINT32 Size = Admin ? C->AdminSubmissionQueueSize : C->Queue1SubmissionQueueSize;
  const UINT32 CqSize = Admin ? C->AdminCompletionQueueSize : C->Queue1CompletionQueueSize;
  UINT8 *Sq = Admin ? C->AdminSubmissionAligned : C->Queue1SubmissionAligned;
  UINT8 *Cq = Admin ? C->AdminCompletionAligned : C->Queue1CompletionAligned;

  if (Peer->Failed)
    return EFI_DEVICE_ERROR;
  if (Admin && Request->Opcode == NVME_ADMIN_ASYNC_EVENT_REQUEST)
    return EFI_UNSUPPORTED;
  // The SMM driver runs its commands on these queues between ours and leaves
  // its positions in the shared state: each is loaded once, now, and only
  // the loaded value is checked and used. Both drivers keep the same rules
  // for them (engine/QueueRules.h).
  const UINT16 CommandId = CommandIdentifierFrom(ReadShared(*CommandIdCell));
  const UINT16 SqHead = ReadShared(*SqHeadCell);
  const UINT16 SqTail = ReadShared(*SqTailCell);
  const UINT16 CqHead = ReadShared(*CqHeadCell);
  Request->CommandId = CommandId;
  Request->QueueId = QueueId;
  if (!PositionsInsideQueues(SqTail, CqHead, Size, CqSize))
    return EFI_DEVICE_ERROR;
  const UINT16 Tail = NextSlot(SqTail, Size);
  if (QueueIsFull(SqTail, Tail, SqHead))
    return EFI_OUT_OF_RESOURCES;
  // The whole entry is in place before the tail moves: the controller may
  // fetch it the moment the doorbell is written.
  WriteSubmissionEntry((volatile NVME_SUBMISSION_SLOT *)Sq + SqTail, Request);
  WriteShared(*SqTailCell, Tail);
  // I/O entries taken off since the last command go back with this one.
  if (ReleasesEntriesWithNextCommand(QueueId))
    Write32(Peer, NvmeCompletionDoorbell(QueueId, Peer->Dstrd), CqHead);
  Write32(Peer, NvmeSubmissionDoorbell(QueueId, Peer->Dstrd), Tail);

  const UINT8 Phase = WatchSlot(*PhaseCell, CqHead);
  const UINT32 TimeoutMs = Request->TimeoutMs ? Request->TimeoutMs
                           : Admin            ? Peer->Options.AdminTimeoutMs
                                              : Peer->Options.IoTimeoutMs;
  CompletionWatch Watch = {.Peer = Peer,
                           .Queue = Cq,
                           .Last = CqSize,
                           .HeadCell = CqHeadCell,
                           .PhaseCell = PhaseCell,
                           .HeadDoorbell = NvmeCompletionDoorbell(QueueId, Peer->Dstrd),
                           .Admin = Admin,
                           .Head = CqHead,
                           .Wanted = WantedEntry(QueueId, CommandId, PassPhase(Phase))};
  UINT64 High = 0;
  const EFI_STATUS Waited = WaitForEntry(Peer, Watch, TimeoutMs, &High);
  if (EFI_ERROR(Waited)) {
    // The command stays in the controller's hands, its identifier and slot
    // unaccounted for in the shared state: the queues no longer say what the
    // controller holds, and the SMM driver's next command would wait on the
    // slot this one holds. The identifier is not handed out again (should
    // the completion still come, no later command takes it for its own),
    // and the controller is reset onto its queues.
    Peer->Failed = TRUE;
    WriteShared(*CommandIdCell, IdentifierAfter(CommandId));
    RecoverFromLostCommand(Peer, Waited, Request->Nsid, TimeoutMs);
    return Waited;
  }
  // The second quadword was read by the wait (its phase tag first); the
  // first one is read only now, after it.
  NVME_COMPLETION_ENTRY Copy = {};
  const UINT64 Low = Watch.Entry()[0];
  Copy.Dw0 = (UINT32)Low;
  Copy.Dw1 = (UINT32)(Low >> 32);
  Copy.SqHead = (UINT16)High;
  Copy.SqId = (UINT16)(High >> 16);
  Copy.CommandId = (UINT16)(High >> 32);
  Copy.Status = (UINT16)(High >> 48);
  EFI_STATUS Result = CompletionFailed(Copy.Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  const QUEUE_HEADS Heads = HeadsAfterEntry(Copy.SqHead, Tail, Watch.Head, ReportedHeadLimit(Size, CqSize), CqSize);
  if (!Heads.ReportedHeadValid)
    Result = EFI_DEVICE_ERROR;
  WriteShared(*SqHeadCell, Heads.Submission);
  WriteShared(*CqHeadCell, Heads.Completion);
  if (!ReleasesEntriesWithNextCommand(QueueId))
    Write32(Peer, NvmeCompletionDoorbell(QueueId, Peer->Dstrd), Heads.Completion);
  WriteShared(*CommandIdCell, IdentifierAfter(CommandId));
  if (Completion)
    *Completion = Copy;
  return Result;
}

EFI_STATUS EFIAPI NvmePeerReadWrite(NVME_DXE_PEER *Peer, UINT32 NamespaceIndex, UINT8 Opcode, UINT64 Lba, UINT32 Blocks,
                                    UINT64 DataAddress) {
  if (NamespaceIndex >= Peer->NamespaceCount || Blocks == 0 || Blocks > kNvmeMaxBlocksPerCommand)
    return EFI_INVALID_PARAMETER;
  NVME_NAMESPACE_RECORD *Ns = Peer->Namespaces[NamespaceIndex];
  const METADATA_ROUTE Route = MetadataRoute(Ns);
  if (!RecordServesRoute(Ns, Route))
    return EFI_UNSUPPORTED;
  if (!DwordAligned(DataAddress))
    return EFI_INVALID_PARAMETER;
  const UINT64 Length = (UINT64)Blocks * WireBytesPerBlock(Ns, Route, Peer->Media[NamespaceIndex]->BlockSize);

  // The caller sizes a step to what one command carries (MDTS, one list
  // page): a buffer the PRP entries do not cover whole is refused, not cut.
  NVME_COMMAND_REQUEST Request = {};
  Request.Opcode = Opcode;
  UINT64 Covered = 0;
  const EFI_STATUS Built = BuildPrpEntries(Ns->Controller, &Request, Length, DataAddress, Ns, &Covered);
  if (EFI_ERROR(Built) || Covered != Length)
    return EFI_BAD_BUFFER_SIZE;
  BuildReadWrite(&Request, Ns, Opcode, Lba, Blocks, RouteMetadataPointer(Ns, Route), Request.Prp1, Request.Prp2,
                 Peer->Options.IoTimeoutMs);
  NVME_COMPLETION_ENTRY Completion;
  return NvmePeerRunCommand(Peer, &Request, &Completion);
}
