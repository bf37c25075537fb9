// The DXE-side NVMe peer: what the DXE-phase NVMe driver does before the SMM
// driver takes over. It brings a controller up, creates I/O queue pair 1,
// identifies the controller and its namespaces, builds the controller and
// namespace records and the shared queue state in DXE memory, and hands the
// records over through SMM communication.
//
// Afterwards it can run its own commands on the same queues through the shared
// NVME_QUEUE_STATE, following the conventions both sides keep (see
// NvmePeerRunCommand), so DXE-side and SMM-side commands can be interleaved.
//
// Freestanding: include/ and PeerEnvironment.h only, no library, no heap but
// the environment's pages.
#pragma once
#include "Nvme/Records.h"
#include "dxe/PeerEnvironment.h"

// NvmeDxe's command time-outs, for the commands that name none (the
// options' defaults), set as an operating system's NVMe driver sets them: a
// slow device (a large volatile cache flushing, a drive spinning up, garbage
// collection, thermal throttling) takes seconds, not milliseconds, and a
// command that times out costs a controller reset. I/O commands get 30 s,
// admin commands 60 s; a failed controller (CSTS.CFS) ends a wait at once.
// They rightly differ from NvmeSmm's (kSmmCommandTimeoutMs), which an SMI's
// length bounds.
constexpr UINT32 kDxeIoCommandTimeoutMs = 30000;
constexpr UINT32 kDxeAdminCommandTimeoutMs = 60000;

// Active namespaces served per controller; those past it are reported and
// left out. Legacy device numbers are given 16 a controller.
#define NVME_PEER_MAX_NAMESPACES 16
// Page runs a start takes: ten for the controller, three a namespace and
// the controller's one metadata buffer.
#define NVME_PEER_MAX_ALLOCATIONS (10 + 3 * NVME_PEER_MAX_NAMESPACES + 1)
// The largest memory page (CAP.MPSMIN) the peer brings a controller up with.
#define NVME_PEER_MAX_PAGE_SIZE 0x10000U

typedef struct {
  UINT16 ControllerNumber;        // slot asked for in the hand-off header
  UINT8 FirstLegacyDeviceNumber;  // namespace n gets this + n (0x80 by default)
  UINT16 AdminQueueSize;          // zero-based entries of both admin queues
  UINT32 IoQueueSize;             // zero-based entries of both I/O queues (capped at CAP.MQES)
  UINT32 MediaIoAlign;            // EFI_BLOCK_IO_MEDIA.IoAlign of every namespace
  UINT32 MediaId;                 // EFI_BLOCK_IO_MEDIA.MediaId of every namespace
  UINT32 IoTimeoutMs;             // of I/O commands that name none (Block I/O, Flush)
  UINT32 AdminTimeoutMs;          // of admin commands that name none (bring-up, Identify)
} NVME_PEER_OPTIONS;

typedef struct {
  UINT64 Address;
  UINTN Pages;
  UINT64 Device;  // the run's device address, for one the controller reaches
  VOID *Mapping;  // its common-buffer mapping; 0: none
} NVME_PEER_ALLOCATION;

typedef struct {
  NVME_PEER_ENVIRONMENT *Env;
  NVME_PEER_OPTIONS Options;
  UINT64 Bar;
  UINT64 Cap;  // as read at start
  UINT32 Version;
  UINT32 Dstrd;
  UINT32 PageSize;  // CC.MPS page size programmed (CAP.MPSMIN)
  NVME_CONTROLLER_RECORD *Controller;
  NVME_QUEUE_STATE *QueueState;
  UINT8 *IdentifyController;  // 4096 bytes
  UINT8 *ScratchPage;         // one page for the peer's own data transfers (Identify, logs)
  UINT8 *MetadataBuffer;      // 2 MiB, shared by every namespace whose metadata cross to the host; 0: none
  // Device addresses of the three, as the controller is given them.
  UINT64 IdentifyControllerMapped;
  UINT64 ScratchPageMapped;
  UINT64 MetadataBufferMapped;
  UINT32 NamespaceCount;
  NVME_NAMESPACE_RECORD *Namespaces[NVME_PEER_MAX_NAMESPACES];
  EFI_BLOCK_IO_MEDIA *Media[NVME_PEER_MAX_NAMESPACES];
  UINT8 *HandOffBuffer;  // header + record, rebuilt for every message
  UINT32 HandOffCount;   // messages sent
  EFI_STATUS HandOffStatus[1 + NVME_PEER_MAX_NAMESPACES];
  // A command of ours timed out or met a fatal controller status: it may
  // still complete, or its slot be fetched again, so nothing more goes onto
  // the queues until the controller is reset onto them (at once, by the
  // command path; else by NvmePeerResume or NvmePeerReset).
  BOOLEAN Failed;
  BOOLEAN Started;               // NvmePeerStart succeeded: a lost command is recovered from
  BOOLEAN Recovering;            // the reset after a lost command runs (its own commands are not recovered again)
  BOOLEAN ProgrammedController;  // this start wrote CC: a failed start disables the controller
  UINT32 AllocationCount;        // the pages this start took, oldest first
  NVME_PEER_ALLOCATION Allocations[NVME_PEER_MAX_ALLOCATIONS];
} NVME_DXE_PEER;

VOID EFIAPI NvmePeerDefaultOptions(NVME_PEER_OPTIONS *Options);

// The most pages NvmePeerStart takes for one controller with these options
// (0: the defaults): its records and queues at any page size up to
// NVME_PEER_MAX_PAGE_SIZE, NVME_PEER_MAX_NAMESPACES namespaces and the
// metadata buffer. What a platform reserves for a controller before it
// knows the controller's namespaces.
UINTN EFIAPI NvmePeerPagesWanted(const NVME_PEER_OPTIONS *Options);

// Resets and enables the controller at Bar, creates I/O CQ 1 then SQ 1,
// identifies the controller and every active namespace (at most
// NVME_PEER_MAX_NAMESPACES; past them the first is reported) and builds all
// records. Sends nothing. A namespace whose pages cannot be had is left out
// and reported (NvmePeerNamespaceWithoutPages); the start goes on.
// EFI_NOT_FOUND: no controller answers at Bar; EFI_TIMEOUT: it never became
// ready; EFI_DEVICE_ERROR: a bring-up command failed; EFI_OUT_OF_RESOURCES:
// no pages for the controller's own records and queues; EFI_UNSUPPORTED: its
// smallest memory page is larger than NVME_PEER_MAX_PAGE_SIZE.
// A start that fails leaves the peer as never started: the controller, if
// it was programmed, disabled, and every page given back through FreePages,
// newest first. Should the controller not confirm the disable, the pages are
// kept: it may still write into them.
EFI_STATUS EFIAPI NvmePeerStart(NVME_DXE_PEER *Peer, NVME_PEER_ENVIRONMENT *Env, UINT64 Bar,
                                const NVME_PEER_OPTIONS *Options);

// Takes the controller of a started peer back, as its DXE driver does when
// it is started again on the same controller. A controller still enabled on
// the peer's admin queues with the peer's configuration is used as it is:
// nothing is written to it. Otherwise (someone reset it, or gave it queues
// of its own) it is disabled, enabled again on the same admin queue pages
// and given I/O queue pair 1 on the same pages, with the shared positions
// and phases back at the start, so the records the SMM driver took at
// hand-off describe it again. Namespaces are not identified again. A peer
// that failed (see NVME_DXE_PEER::Failed) is always put back that way, and
// runs commands again once it is.
// EFI_NOT_STARTED: the peer never started; else as NvmePeerStart.
EFI_STATUS EFIAPI NvmePeerResume(NVME_DXE_PEER *Peer);

// Resets the controller of a started peer whatever its state and puts it
// back onto its queue pages, as NvmePeerResume does for one that needs it
// (Block I/O Reset with extended verification). EFI_DEVICE_ERROR when the
// controller does not come back: the peer stays failed.
EFI_STATUS EFIAPI NvmePeerReset(NVME_DXE_PEER *Peer);

// Writes every served namespace's volatile write cache to the medium
// (Flush; nothing on a controller without one). The controller stays
// enabled on its queues: NvmeSmm may still serve INT13 after a legacy boot.
// What NvmeDxe does at ExitBootServices. The first failing status, else
// EFI_SUCCESS.
EFI_STATUS EFIAPI NvmePeerFlushAll(NVME_DXE_PEER *Peer);

// Before the platform resets: every namespace flushed (NvmePeerFlushAll),
// then a normal shutdown (CC.SHN = 01b), awaited until CSTS.SHST reads
// complete for as long as the controller says a shutdown takes (RTD3E, at
// least 5 s, at most 60 s). Takes no lock and raises no TPL: it runs from
// the reset path, where nothing else runs. EFI_TIMEOUT when the shutdown
// does not complete.
EFI_STATUS EFIAPI NvmePeerShutdown(NVME_DXE_PEER *Peer);

// Sends the controller record, then each namespace record (the last one asks
// for the controller protocol), each behind a DXE_TO_SMM_HEADER through SMM
// communication under gVorSmmNvmeCommunicationGuid. Every message is sent;
// the answer is the first failing status (each one is in HandOffStatus).
EFI_STATUS EFIAPI NvmePeerHandOff(NVME_DXE_PEER *Peer);

// Runs one command to completion on the admin queue (Request->AdminCommand
// nonzero) or I/O queue pair 1, through the shared queue state, by the rules
// NvmeSmm keeps too (engine/QueueRules.h): the identifier from the queue's
// counter, which skips those kept for NvmeSmm's Asynchronous Event
// Requests; the submission head takes the completion's SqHead and the
// completion head moves on one slot per entry taken; the completion of an
// event request met in the watched slot is taken off the queue and the
// command's own looked for in the next; the expected phase toggles when a
// wait watches slot 0; the tail wraps past the zero-based size. EFI_TIMEOUT
// after Request->TimeoutMs (the options' I/O or admin time-out when 0), as
// the environment's clock measures it; EFI_DEVICE_ERROR for a nonzero
// SC/SCT; EFI_ABORTED on CSTS.CFS; EFI_OUT_OF_RESOURCES when full.
// A time-out or CSTS.CFS leaves the queues no longer saying what the
// controller holds: a started peer resets the controller at once onto its
// queue pages (the shared positions back at the start, as NvmePeerResume)
// and reports it, and the next command of either driver runs on the queues
// again. Should the reset fail, every command answers EFI_DEVICE_ERROR
// without touching the queues until NvmePeerResume or NvmePeerReset.
// EFI_UNSUPPORTED for an Asynchronous Event Request: it completes only on an
// event, into the slot the next command of either side waits on, and the
// identifiers both drivers recognise there are those of the requests
// NvmeSmm keeps outstanding and remembers; NvmeDxe keeps none.
EFI_STATUS EFIAPI NvmePeerRunCommand(NVME_DXE_PEER *Peer, NVME_COMMAND_REQUEST *Request,
                                     NVME_COMPLETION_ENTRY *Completion);

// One NVMe Read (0x02) or Write (0x01) of Blocks blocks at Lba on namespace
// NamespaceIndex, built by the Read/Write builder both drivers share: the
// reference tag, PRACT and the metadata pointer follow the namespace's
// format. DataAddress holds the data as the controller moves them (BS, or
// BS + MS per block on an extended format, whose data pass through
// ExtendedLBA). A PRP list goes into the namespace's PRP-list page (one
// page, never chained: EFI_BAD_BUFFER_SIZE beyond what it holds).
// EFI_UNSUPPORTED when the record lacks the metadata buffer the format
// needs; EFI_INVALID_PARAMETER for a DataAddress off a dword boundary.
EFI_STATUS EFIAPI NvmePeerReadWrite(NVME_DXE_PEER *Peer, UINT32 NamespaceIndex, UINT8 Opcode, UINT64 Lba, UINT32 Blocks,
                                    UINT64 DataAddress);
