/* NvmeSmm: the interfaces other SMM drivers and the DXE-phase NVMe driver use,
 * for consumers written in C (C11) or C++.
 *
 *   gSmmNvmeCommandProtocolGuid      SMM_NVME_COMMAND_PROTOCOL, installed at
 *                                    ready to boot: ExecuteNvmeCommand runs one
 *                                    NVMe admin or I/O command
 *   gSmmNvmeControllerProtocolGuid   one NVME_CONTROLLER_RECORD per controller
 *                                    (in SMRAM), with its namespace records on
 *                                    NamespaceList and the AdminQueueSetup and
 *                                    ControllerStop slots
 *   gVorSmmNvmeCommunicationGuid     SMM communication: the DXE driver's
 *                                    hand-off messages, a DXE_TO_SMM_HEADER
 *                                    followed by one record
 *   software SMI 0x42                the legacy disk request, LEGACY_NVME_REQUEST
 *
 * Every layout is fixed; the size and every field offset are checked at
 * compile time, in C with _Static_assert and in C++ with static_assert.
 *
 * The header defines the UEFI base types it needs (UINT8 to UINT64, UINTN,
 * BOOLEAN, VOID, EFI_STATUS, EFI_HANDLE, EFI_GUID, LIST_ENTRY, EFIAPI). A
 * build that already has them (a UEFI or PI build environment) defines
 * NVMESMM_HAVE_UEFI_BASE_TYPES before including it. x86-64 only.
 */
#ifndef NVMESMM_H_
#define NVMESMM_H_

#if !defined(__x86_64__) && !defined(_M_X64)
#error "NvmeSmm's interfaces are defined for x86-64"
#endif

#if defined(__cplusplus)
#define NVMESMM_STATIC_ASSERT(Expression, Message) static_assert(Expression, Message)
#define NVMESMM_ALIGNOF(Type) alignof(Type)
#else
#define NVMESMM_STATIC_ASSERT(Expression, Message) _Static_assert(Expression, Message)
#define NVMESMM_ALIGNOF(Type) _Alignof(Type)
#endif
#if defined(__GNUC__) || defined(__clang__)
#define NVMESMM_OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)
#else
#define NVMESMM_OFFSET_OF(Type, Field) ((UINTN) & (((Type *)0)->Field))
#endif
#define NVMESMM_ASSERT_SIZE(Type, Size) NVMESMM_STATIC_ASSERT(sizeof(Type) == (Size), #Type " size")
#define NVMESMM_ASSERT_OFFSET(Type, Field, Offset)                                                                     \
  NVMESMM_STATIC_ASSERT(NVMESMM_OFFSET_OF(Type, Field) == (Offset), #Type "." #Field " offset")
#define NVMESMM_ASSERT_ALIGNMENT(Type, Alignment)                                                                      \
  NVMESMM_STATIC_ASSERT(NVMESMM_ALIGNOF(Type) == (Alignment), #Type " alignment")

// ---- UEFI base types ------------------------------------------------------------
#if !defined(NVMESMM_HAVE_UEFI_BASE_TYPES)
// Every routine in these tables uses the Microsoft x64 calling convention: the
// default on a UEFI target, asked for explicitly on other x86-64 targets.
#if !defined(EFIAPI)
#if defined(_WIN32) || defined(_MSC_VER)
#define EFIAPI
#else
#define EFIAPI __attribute__((ms_abi))
#endif
#endif

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef UINT64 UINTN;
typedef UINT8 BOOLEAN;
typedef void VOID;
typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;

// 16 bytes: the first three groups little-endian, the last eight bytes in
// the order they are written.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

// Doubly linked list entry: forward link first, then back link. An empty
// list's head points at itself in both links.
typedef struct LIST_ENTRY {
  struct LIST_ENTRY *ForwardLink;
  struct LIST_ENTRY *BackLink;
} LIST_ENTRY;
NVMESMM_ASSERT_SIZE(LIST_ENTRY, 16);
NVMESMM_ASSERT_OFFSET(LIST_ENTRY, ForwardLink, 0);
NVMESMM_ASSERT_OFFSET(LIST_ENTRY, BackLink, 8);
#endif  // NVMESMM_HAVE_UEFI_BASE_TYPES

NVMESMM_ASSERT_SIZE(UINT8, 1);
NVMESMM_ASSERT_SIZE(UINT16, 2);
NVMESMM_ASSERT_SIZE(UINT32, 4);
NVMESMM_ASSERT_SIZE(UINT64, 8);
NVMESMM_ASSERT_SIZE(UINTN, 8);
NVMESMM_ASSERT_SIZE(VOID *, 8);
NVMESMM_ASSERT_SIZE(EFI_GUID, 16);
NVMESMM_ASSERT_OFFSET(EFI_GUID, Data1, 0);
NVMESMM_ASSERT_OFFSET(EFI_GUID, Data2, 4);
NVMESMM_ASSERT_OFFSET(EFI_GUID, Data3, 6);
NVMESMM_ASSERT_OFFSET(EFI_GUID, Data4, 8);

// ---- GUIDs ----------------------------------------------------------------------
// Initialisers for EFI_GUID variables; a UEFI build gets the variables
// themselves from the package declaration (NvmeSmm.dec).
#define NVMESMM_COMMAND_PROTOCOL_GUID                                                                                  \
  {                                                                                                                    \
    0xB91547F5, 0x4D24, 0x4EEF, { 0x85, 0x07, 0x74, 0xDD, 0xAB, 0xEB, 0x71, 0xAD }                                     \
  }
#define NVMESMM_CONTROLLER_PROTOCOL_GUID                                                                               \
  {                                                                                                                    \
    0xA9DD1597, 0xF2C5, 0x4CB6, { 0xAA, 0x7B, 0xEE, 0x01, 0xAE, 0x80, 0x61, 0x85 }                                     \
  }
#define NVMESMM_COMMUNICATION_GUID                                                                                     \
  {                                                                                                                    \
    0xEC2BD1FD, 0xE3B0, 0x429B, { 0xAD, 0xDF, 0x96, 0x57, 0x93, 0x5A, 0x36, 0x84 }                                     \
  }
// The platform's buffer-validation protocol, which NvmeSmm needs before it
// can be dispatched (its dependency expression).
#define NVMESMM_BUFFER_VALIDATION_PROTOCOL_GUID                                                                        \
  {                                                                                                                    \
    0xDA473D7F, 0x4B31, 0x4D63, { 0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84 }                                     \
  }

#if defined(__cplusplus)
extern "C" {
#endif
extern EFI_GUID gSmmNvmeCommandProtocolGuid;
extern EFI_GUID gSmmNvmeControllerProtocolGuid;
extern EFI_GUID gVorSmmNvmeCommunicationGuid;
#if defined(__cplusplus)
}
#endif

// ---- Command record, completion entry, command protocol -------------------------
// A 64-byte NVMe submission queue entry followed by how to run it. Other SMM
// drivers build this record for ExecuteNvmeCommand, so every offset is fixed.
typedef struct {
  UINT8 Opcode;
  UINT8 Flags;       // FUSE in bits 1:0, PSDT in bits 7:6
  UINT16 CommandId;  // overwritten with the queue's identifier counter
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT64 MetadataPointer;  // device address
  UINT64 Prp1;             // device address
  UINT64 Prp2;             // device address, or of a PRP list
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
  UINT8 AdminCommand;  // nonzero: admin queue; 0: I/O queue pair 1
  UINT8 Reserved65;
  UINT16 QueueId;  // y of the doorbells, and the SqId a completion must carry
  UINT32 TimeoutMs;
} NVME_COMMAND_REQUEST;
NVMESMM_ASSERT_SIZE(NVME_COMMAND_REQUEST, 72);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Opcode, 0);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Flags, 1);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, CommandId, 2);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Nsid, 4);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw2, 8);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw3, 12);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, MetadataPointer, 16);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Prp1, 24);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Prp2, 32);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw10, 40);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw11, 44);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw12, 48);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw13, 52);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw14, 56);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw15, 60);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, AdminCommand, 64);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Reserved65, 65);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, QueueId, 66);
NVMESMM_ASSERT_OFFSET(NVME_COMMAND_REQUEST, TimeoutMs, 68);
#define NVME_SUBMISSION_ENTRY_SIZE 64
#define NVME_COMPLETION_ENTRY_SIZE 16

typedef struct {
  UINT32 Dw0;
  UINT32 Dw1;
  UINT16 SqHead;
  UINT16 SqId;
  UINT16 CommandId;
  UINT16 Status;  // bit 0 phase tag, bits 8:1 SC, bits 11:9 SCT, bits 15:12 ignored
} NVME_COMPLETION_ENTRY;
NVMESMM_ASSERT_SIZE(NVME_COMPLETION_ENTRY, 16);
NVMESMM_ASSERT_OFFSET(NVME_COMPLETION_ENTRY, Dw0, 0);
NVMESMM_ASSERT_OFFSET(NVME_COMPLETION_ENTRY, Dw1, 4);
NVMESMM_ASSERT_OFFSET(NVME_COMPLETION_ENTRY, SqHead, 8);
NVMESMM_ASSERT_OFFSET(NVME_COMPLETION_ENTRY, SqId, 10);
NVMESMM_ASSERT_OFFSET(NVME_COMPLETION_ENTRY, CommandId, 12);
NVMESMM_ASSERT_OFFSET(NVME_COMPLETION_ENTRY, Status, 14);

#define NVME_STATUS_PHASE_TAG 0x0001U
#define NVME_STATUS_SC_MASK 0x01FEU
#define NVME_STATUS_SC_SHIFT 1
#define NVME_STATUS_SCT_MASK 0x0E00U
#define NVME_STATUS_SCT_SHIFT 9

// ---- Opcodes the driver names ------------------------------------------------------
#define NVME_ADMIN_GET_LOG_PAGE 0x02
#define NVME_ADMIN_CREATE_IO_SQ 0x01
#define NVME_ADMIN_DELETE_IO_SQ 0x00
#define NVME_ADMIN_CREATE_IO_CQ 0x05
#define NVME_ADMIN_DELETE_IO_CQ 0x04
#define NVME_ADMIN_IDENTIFY 0x06
#define NVME_ADMIN_SET_FEATURES 0x09
#define NVME_ADMIN_GET_FEATURES 0x0A
#define NVME_ADMIN_ASYNC_EVENT_REQUEST 0x0C
#define NVME_ADMIN_NAMESPACE_MANAGEMENT 0x0D
#define NVME_ADMIN_NAMESPACE_ATTACHMENT 0x15
#define NVME_ADMIN_SECURITY_SEND 0x81
#define NVME_ADMIN_SECURITY_RECEIVE 0x82
#define NVME_IO_FLUSH 0x00
#define NVME_IO_WRITE 0x01
#define NVME_IO_READ 0x02
#define NVME_IO_DATASET_MANAGEMENT 0x09
#define NVME_IO_RESERVATION_REGISTER 0x0D
#define NVME_IO_RESERVATION_ACQUIRE 0x11
#define NVME_IO_RESERVATION_RELEASE 0x15

// Read/Write command dword 12.
#define NVME_RW_CDW12_NLB_MASK 0x0000FFFFU
#define NVME_RW_CDW12_PRACT (1U << 29)
#define NVME_RW_CDW12_LIMITED_RETRY (1U << 31)

// ---- Command protocol exported at ready to boot ----------------------------------
// ExecuteNvmeCommand(Controller, Request, Completion): Controller is a record
// published under gSmmNvmeControllerProtocolGuid; the request's CommandId is
// replaced by the queue's own identifier; Completion receives the entry the
// controller posted. Answers EFI_SUCCESS when the controller completed the
// command with a zero status, an error status otherwise.
struct NVME_CONTROLLER_RECORD;
typedef EFI_STATUS(EFIAPI *SMM_NVME_EXECUTE_COMMAND)(struct NVME_CONTROLLER_RECORD *Controller,
                                                     NVME_COMMAND_REQUEST *Request, NVME_COMPLETION_ENTRY *Completion);
typedef struct {
  SMM_NVME_EXECUTE_COMMAND ExecuteNvmeCommand;
} SMM_NVME_COMMAND_PROTOCOL;
NVMESMM_ASSERT_SIZE(SMM_NVME_COMMAND_PROTOCOL, 8);
NVMESMM_ASSERT_OFFSET(SMM_NVME_COMMAND_PROTOCOL, ExecuteNvmeCommand, 0);

// ---- Records shared with the DXE-phase NVMe driver ------------------------------
// The UEFI Block I/O media and protocol layouts, under names of their own so
// that this header can sit beside a UEFI build's Block I/O protocol header.
typedef struct {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT8 Padding9[3];
  UINT32 BlockSize;
  UINT32 IoAlign;
  UINT32 Padding20;
  UINT64 LastBlock;
  UINT64 LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
} NVMESMM_BLOCK_IO_MEDIA;
NVMESMM_ASSERT_SIZE(NVMESMM_BLOCK_IO_MEDIA, 48);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_MEDIA, MediaId, 0);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_MEDIA, RemovableMedia, 4);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_MEDIA, MediaPresent, 5);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_MEDIA, LogicalPartition, 6);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_MEDIA, ReadOnly, 7);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_MEDIA, WriteCaching, 8);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_MEDIA, BlockSize, 12);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_MEDIA, IoAlign, 16);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_MEDIA, LastBlock, 24);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_MEDIA, LowestAlignedLba, 32);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock, 40);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity, 44);

typedef struct {
  UINT64 Revision;
  NVMESMM_BLOCK_IO_MEDIA *Media;
  VOID *Reset;
  VOID *ReadBlocks;
  VOID *WriteBlocks;
  VOID *FlushBlocks;
} NVMESMM_BLOCK_IO_PROTOCOL;
NVMESMM_ASSERT_SIZE(NVMESMM_BLOCK_IO_PROTOCOL, 48);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_PROTOCOL, Revision, 0);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_PROTOCOL, Media, 8);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_PROTOCOL, Reset, 16);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_PROTOCOL, ReadBlocks, 24);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_PROTOCOL, WriteBlocks, 32);
NVMESMM_ASSERT_OFFSET(NVMESMM_BLOCK_IO_PROTOCOL, FlushBlocks, 40);

// ---- Hand-off header --------------------------------------------------------------
#define DXE_TO_SMM_SIGNATURE 0x4D4D534F54455844ULL /* "DXETOSMM" */
#define NVME_MAX_CONTROLLERS 32

#pragma pack(push, 1)
typedef struct {
  UINT64 Signature;                 // "DXETOSMM"
  UINT16 ControllerNumber;          // slot in ControllerTable, 0-31
  UINT16 NamespaceDataFlag;         // 0: controller data follows
  UINT8 InstallControllerProtocol;  // nonzero: install the controller protocol after a namespace
} DXE_TO_SMM_HEADER;
#pragma pack(pop)
NVMESMM_ASSERT_SIZE(DXE_TO_SMM_HEADER, 13);
NVMESMM_ASSERT_OFFSET(DXE_TO_SMM_HEADER, Signature, 0);
NVMESMM_ASSERT_OFFSET(DXE_TO_SMM_HEADER, ControllerNumber, 8);
NVMESMM_ASSERT_OFFSET(DXE_TO_SMM_HEADER, NamespaceDataFlag, 10);
NVMESMM_ASSERT_OFFSET(DXE_TO_SMM_HEADER, InstallControllerProtocol, 12);

// ---- Shared queue state (lives in DXE memory, used live by both sides) -------------
typedef struct {
  UINT16 AdminCommandId;       // identifier of the next admin command
  UINT16 IoCommandId;          // identifier of the next I/O command
  UINT16 AdminCompletionHead;  // next admin completion slot to inspect
  UINT16 AdminReserved6;       // cleared together with the admin group
  UINT16 AdminSubmissionHead;  // as last reported by the controller
  UINT16 AdminSubmissionTail;  // next admin slot to fill
  UINT8 AdminPhase;            // bit 0: phase tag expected in the next admin completion
  UINT8 Reserved13;
  UINT16 IoCompletionHead;
  UINT16 IoReserved16;  // cleared together with the I/O group
  UINT16 IoSubmissionHead;
  UINT16 IoSubmissionTail;
  UINT8 IoPhase;  // bit 0 as for AdminPhase
  UINT8 Reserved23;
} NVME_QUEUE_STATE;
NVMESMM_ASSERT_SIZE(NVME_QUEUE_STATE, 24);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, AdminCommandId, 0);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, IoCommandId, 2);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, AdminCompletionHead, 4);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, AdminReserved6, 6);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, AdminSubmissionHead, 8);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, AdminSubmissionTail, 10);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, AdminPhase, 12);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, Reserved13, 13);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, IoCompletionHead, 14);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, IoReserved16, 16);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, IoSubmissionHead, 18);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, IoSubmissionTail, 20);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, IoPhase, 22);
NVMESMM_ASSERT_OFFSET(NVME_QUEUE_STATE, Reserved23, 23);
// The admin group: offsets 4 to 11, set back to zero when the admin queues
// are brought up again.
#define NVME_QUEUE_STATE_ADMIN_GROUP_OFFSET 4

// ---- Controller record ----------------------------------------------------------------
typedef struct NVME_CONTROLLER_RECORD NVME_CONTROLLER_RECORD;
// Routine slots other SMM drivers call through the controller protocol.
typedef EFI_STATUS(EFIAPI *NVME_ADMIN_QUEUE_SETUP)(NVME_CONTROLLER_RECORD *Controller);
typedef EFI_STATUS(EFIAPI *NVME_CONTROLLER_STOP)(NVME_CONTROLLER_RECORD *Controller);

struct NVME_CONTROLLER_RECORD {
  UINT8 Reserved000[8];
  UINT64 NvmeBarOffset;  // physical base of BAR0 register space
  VOID *PciIo;           // DXE driver's PCI I/O protocol; 0 in SMM copies
  EFI_HANDLE ControllerHandle;
  UINT64 ControllerCapabilities;  // CAP, re-read from the live register at hand-off
  UINT8 Reserved028[6];
  UINT8 TimeOut;         // CAP.TO, units of 500 ms
  UINT8 DoorBellStride;  // CAP.DSTRD, re-read at hand-off
  UINT8 Reserved030[4];
  UINT32 MemoryPageSizeMin;  // bytes; the unit of MDTS
  UINT8 Reserved038[4];
  UINT32 MemoryPageSize;                 // bytes; PRP page size
  NVME_COMMAND_REQUEST *CommandRequest;  // scratch command; SMM copies own a fresh one
  UINT32 QueueRecoveryState;             // 0 normal, 1 failed: every command refused
  UINT8 Reserved04C[12];
  UINT8 *AdminSubmissionAligned;  // host address of the admin SQ
  UINT64 AdminSubmissionMapped;   // device address, programmed into ASQ
  UINT8 Reserved068[8];
  UINT64 AdminSubmissionPages;  // 4 KiB pages
  UINT8 Reserved078[8];
  UINT8 *AdminCompletionAligned;  // host address of the admin CQ
  UINT64 AdminCompletionMapped;   // device address, programmed into ACQ
  UINT8 Reserved090[8];
  UINT64 AdminCompletionPages;      // 4 KiB pages
  UINT16 AdminSubmissionQueueSize;  // zero-based entries (AQA.ASQS)
  UINT16 AdminCompletionQueueSize;  // zero-based entries (AQA.ACQS)
  UINT16 IoQueueId;                 // queue id in the driver's own I/O commands
  UINT8 Reserved0A6[10];
  UINT64 Queue1SubmissionPages;    // 4 KiB pages
  UINT8 *Queue1SubmissionAligned;  // host address of I/O SQ 1
  UINT64 Queue1SubmissionMapped;
  UINT8 Reserved0C8[16];
  UINT64 Queue1CompletionPages;    // 4 KiB pages
  UINT8 *Queue1CompletionAligned;  // host address of I/O CQ 1
  UINT64 Queue1CompletionMapped;
  UINT8 Reserved0F0[8];
  UINT32 Queue1SubmissionQueueSize;        // zero-based entries
  UINT32 Queue1CompletionQueueSize;        // zero-based entries
  NVME_ADMIN_QUEUE_SETUP AdminQueueSetup;  // set by this driver in every SMM record
  NVME_CONTROLLER_STOP ControllerStop;     // set by this driver in every SMM record
  UINT8 AdminQueuesReady;                  // set by a successful AdminQueueSetup
  UINT8 ControllerStopped;                 // set by ControllerStop, cleared by a successful AdminQueueSetup
  UINT8 Reserved112[6];
  UINT8 *LegacyNvmeBuffer;  // 4096-byte bounce buffer outside SMRAM
  UINT8 Reserved120[56];
  NVME_QUEUE_STATE *NvmeDxeSmmDataArea;  // shared queue state, outside SMRAM
  UINT8 RunningInSmm;                    // 1 in every SMM record
  UINT8 Reserved161[7];
  UINT8 *IdentifyControllerData;  // 4096 bytes; byte 77 is MDTS
  UINT8 Reserved170[32];
  LIST_ENTRY NamespaceList;  // this controller's namespace records
  UINT32 NvmeVersion;        // VS register value
  UINT8 Reserved1A4[36];
};
NVMESMM_ASSERT_SIZE(NVME_CONTROLLER_RECORD, 456);
NVMESMM_ASSERT_ALIGNMENT(NVME_CONTROLLER_RECORD, 8);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved000, 0x000);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, NvmeBarOffset, 0x008);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, PciIo, 0x010);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, ControllerHandle, 0x018);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, ControllerCapabilities, 0x020);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved028, 0x028);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, TimeOut, 0x02E);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, DoorBellStride, 0x02F);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved030, 0x030);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, MemoryPageSizeMin, 0x034);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved038, 0x038);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, MemoryPageSize, 0x03C);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, CommandRequest, 0x040);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, QueueRecoveryState, 0x048);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved04C, 0x04C);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminSubmissionAligned, 0x058);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminSubmissionMapped, 0x060);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved068, 0x068);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminSubmissionPages, 0x070);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved078, 0x078);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminCompletionAligned, 0x080);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminCompletionMapped, 0x088);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved090, 0x090);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminCompletionPages, 0x098);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminSubmissionQueueSize, 0x0A0);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminCompletionQueueSize, 0x0A2);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, IoQueueId, 0x0A4);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved0A6, 0x0A6);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1SubmissionPages, 0x0B0);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1SubmissionAligned, 0x0B8);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1SubmissionMapped, 0x0C0);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved0C8, 0x0C8);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1CompletionPages, 0x0D8);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1CompletionAligned, 0x0E0);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1CompletionMapped, 0x0E8);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved0F0, 0x0F0);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1SubmissionQueueSize, 0x0F8);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1CompletionQueueSize, 0x0FC);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminQueueSetup, 0x100);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, ControllerStop, 0x108);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminQueuesReady, 0x110);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, ControllerStopped, 0x111);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved112, 0x112);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, LegacyNvmeBuffer, 0x118);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved120, 0x120);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, NvmeDxeSmmDataArea, 0x158);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, RunningInSmm, 0x160);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved161, 0x161);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, IdentifyControllerData, 0x168);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved170, 0x170);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, NamespaceList, 0x190);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, NvmeVersion, 0x1A0);
NVMESMM_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved1A4, 0x1A4);

#define NVME_IDENTIFY_DATA_SIZE 4096
#define NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET 77
#define NVME_LEGACY_BUFFER_SIZE 4096
#define NVME_PRP_LIST_PAGE_SIZE 4096
#define NVME_METADATA_BUFFER_SIZE 0x200000ULL /* 2 MiB, as validated at hand-off */

// ---- Namespace record -----------------------------------------------------------------
// Offsets inside IdentifyNamespaceData (Identify Namespace data structure).
#define NVME_IDNS_FLBAS_OFFSET 26  // bits 3:0 select the current LBA format
#define NVME_IDNS_DPS_OFFSET 29    // bits 2:0 nonzero: end-to-end protection on
#define NVME_IDNS_LBAF_OFFSET 128  // LBA format table, 4 bytes a format
#define NVME_IDNS_FLBAS_FORMAT_MASK 0x0F
#define NVME_IDNS_DPS_TYPE_MASK 0x07

typedef struct NVME_NAMESPACE_RECORD {
  UINT8 Reserved000[8];
  EFI_HANDLE NamespaceHandle;
  UINT8 Reserved010[4];
  UINT32 NamespaceId;                  // NSID in I/O commands
  NVME_CONTROLLER_RECORD *Controller;  // owning record; SMM copies: the ControllerTable record
  UINT8 *PRP2List;                     // 4096-byte PRP list page outside SMRAM
  UINT64 PRP2ListMapped;               // its device address (placed in PRP2)
  UINT8 Reserved030[8];
  UINT8 IdentifyNamespaceData[NVME_IDENTIFY_DATA_SIZE];
  NVMESMM_BLOCK_IO_PROTOCOL NvmeBlockIO;  // only Media is used; SMM copies own their media copy
  UINT8 Reserved1068[48];
  VOID *Reserved1098;  // cleared in SMM copies
  UINT8 Reserved10A0[16];
  UINT8 LegacyDeviceNumber;  // INT13 drive number of this namespace
  UINT8 Reserved10B1[87];
  LIST_ENTRY Link;     // entry in the controller's NamespaceList
  UINT8 *ExtendedLBA;  // 2 MiB interleave buffer outside SMRAM, or 0
  UINT64 ExtendedLBAMapped;
  UINT8 Reserved1128[16];
  UINT64 ExtendedLBAMappedSize;  // usable bytes
  UINT8 *MetaDataBlock;          // 2 MiB separate-metadata buffer outside SMRAM, or 0
  UINT64 MetaDataBlockMapped;
  UINT8 Reserved1150[16];
  UINT64 MetaDataBlockMappedSize;  // usable bytes
} NVME_NAMESPACE_RECORD;
NVMESMM_ASSERT_SIZE(NVME_NAMESPACE_RECORD, 4456);
NVMESMM_ASSERT_ALIGNMENT(NVME_NAMESPACE_RECORD, 8);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved000, 0x000);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, NamespaceHandle, 0x008);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved010, 0x010);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, NamespaceId, 0x014);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Controller, 0x018);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, PRP2List, 0x020);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, PRP2ListMapped, 0x028);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved030, 0x030);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, IdentifyNamespaceData, 0x038);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, NvmeBlockIO, 0x1038);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, NvmeBlockIO.Media, 0x1040);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved1068, 0x1068);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved1098, 0x1098);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved10A0, 0x10A0);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, LegacyDeviceNumber, 0x10B0);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved10B1, 0x10B1);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Link, 0x1108);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, ExtendedLBA, 0x1118);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, ExtendedLBAMapped, 0x1120);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved1128, 0x1128);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, ExtendedLBAMappedSize, 0x1138);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, MetaDataBlock, 0x1140);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, MetaDataBlockMapped, 0x1148);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved1150, 0x1150);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, MetaDataBlockMappedSize, 0x1160);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, IdentifyNamespaceData[NVME_IDNS_FLBAS_OFFSET], 0x052);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, IdentifyNamespaceData[NVME_IDNS_DPS_OFFSET], 0x055);
NVMESMM_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, IdentifyNamespaceData[NVME_IDNS_LBAF_OFFSET], 0x0B8);

#define DXE_TO_SMM_CONTROLLER_BUFFER_SIZE (sizeof(DXE_TO_SMM_HEADER) + sizeof(NVME_CONTROLLER_RECORD))
#define DXE_TO_SMM_NAMESPACE_BUFFER_SIZE (sizeof(DXE_TO_SMM_HEADER) + sizeof(NVME_NAMESPACE_RECORD))
NVMESMM_STATIC_ASSERT(DXE_TO_SMM_CONTROLLER_BUFFER_SIZE == 469, "controller hand-off buffer");
NVMESMM_STATIC_ASSERT(DXE_TO_SMM_NAMESPACE_BUFFER_SIZE == 4469, "namespace hand-off buffer");

// ---- Legacy disk request (software SMI 0x42) -------------------------------------
#pragma pack(push, 1)
typedef struct {
  UINT8 Function;      // must be 0x27
  UINT8 SubFunction;   // 0 to 11
  UINT8 StatusCode;    // result; the only field the driver writes back
  UINT8 DeviceNumber;  // legacy device number of the namespace
  UINT8 Reserved4;
  UINT64 Lba;  // first block (not naturally aligned)
  UINT16 BlockCount;
  UINT32 BufferAddress;  // flat physical address of the data buffer
  UINT8 Reserved19[79];
} LEGACY_NVME_REQUEST;
#pragma pack(pop)
NVMESMM_ASSERT_SIZE(LEGACY_NVME_REQUEST, 98);
NVMESMM_ASSERT_OFFSET(LEGACY_NVME_REQUEST, Function, 0);
NVMESMM_ASSERT_OFFSET(LEGACY_NVME_REQUEST, SubFunction, 1);
NVMESMM_ASSERT_OFFSET(LEGACY_NVME_REQUEST, StatusCode, 2);
NVMESMM_ASSERT_OFFSET(LEGACY_NVME_REQUEST, DeviceNumber, 3);
NVMESMM_ASSERT_OFFSET(LEGACY_NVME_REQUEST, Reserved4, 4);
NVMESMM_ASSERT_OFFSET(LEGACY_NVME_REQUEST, Lba, 5);
NVMESMM_ASSERT_OFFSET(LEGACY_NVME_REQUEST, BlockCount, 13);
NVMESMM_ASSERT_OFFSET(LEGACY_NVME_REQUEST, BufferAddress, 15);
NVMESMM_ASSERT_OFFSET(LEGACY_NVME_REQUEST, Reserved19, 19);

#define LEGACY_NVME_FUNCTION 0x27
#define LEGACY_NVME_SW_SMI 0x42
#define LEGACY_NVME_SUBFUNCTION_COUNT 12
#define LEGACY_NVME_SUBFUNCTION_READ 3
#define LEGACY_NVME_SUBFUNCTION_WRITE 4

// Where the block is found: the BIOS data area word at 0x40E holds the EBDA
// segment; the u32 at EBDA + 0x104 holds the block's physical address.
#define LEGACY_BDA_EBDA_SEGMENT_ADDRESS 0x40EULL
#define LEGACY_EBDA_REQUEST_POINTER_OFFSET 0x104ULL

// One-byte INT13 result codes.
#define INT13_STATUS_SUCCESS 0x00
#define INT13_STATUS_READ_FAILED 0x04
#define INT13_STATUS_WRITE_FAILED 0x05
#define INT13_STATUS_REFUSED 0x07
#define INT13_STATUS_NOT_READY 0x1A
#define INT13_STATUS_UNSUPPORTED 0x20

#endif  // NVMESMM_H_
