// Records shared with the DXE-phase NVMe driver. They are an interchange
// format: every offset and width is fixed, including the ranges this driver
// does not read, which travel unchanged in the SMRAM copies.
//
// The controller and namespace records are laid out at natural alignment and
// the assertions below prove that no padding was inserted; only the 13-byte
// hand-off header is packed.
#pragma once
#include "Nvme/Command.h"
#include "Uefi/BaseTypes.h"

// Doubly linked list entry: forward link first, then back link. An empty
// list's head points at itself in both links.
typedef struct LIST_ENTRY {
  struct LIST_ENTRY *ForwardLink;
  struct LIST_ENTRY *BackLink;
} LIST_ENTRY;
VOR_ASSERT_SIZE(LIST_ENTRY, 16);
VOR_ASSERT_OFFSET(LIST_ENTRY, ForwardLink, 0);
VOR_ASSERT_OFFSET(LIST_ENTRY, BackLink, 8);

// ---- Block I/O media and protocol (UEFI layout) ---------------------------------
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
} EFI_BLOCK_IO_MEDIA;
VOR_ASSERT_SIZE(EFI_BLOCK_IO_MEDIA, 48);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_MEDIA, MediaId, 0);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_MEDIA, RemovableMedia, 4);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_MEDIA, MediaPresent, 5);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_MEDIA, LogicalPartition, 6);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_MEDIA, ReadOnly, 7);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_MEDIA, WriteCaching, 8);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_MEDIA, BlockSize, 12);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_MEDIA, IoAlign, 16);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_MEDIA, LastBlock, 24);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_MEDIA, LowestAlignedLba, 32);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock, 40);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity, 44);

typedef struct {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  VOID *Reset;
  VOID *ReadBlocks;
  VOID *WriteBlocks;
  VOID *FlushBlocks;
} EFI_BLOCK_IO_PROTOCOL;
VOR_ASSERT_SIZE(EFI_BLOCK_IO_PROTOCOL, 48);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_PROTOCOL, Revision, 0);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_PROTOCOL, Media, 8);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_PROTOCOL, Reset, 16);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_PROTOCOL, ReadBlocks, 24);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_PROTOCOL, WriteBlocks, 32);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO_PROTOCOL, FlushBlocks, 40);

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
VOR_ASSERT_SIZE(DXE_TO_SMM_HEADER, 13);
VOR_ASSERT_OFFSET(DXE_TO_SMM_HEADER, Signature, 0);
VOR_ASSERT_OFFSET(DXE_TO_SMM_HEADER, ControllerNumber, 8);
VOR_ASSERT_OFFSET(DXE_TO_SMM_HEADER, NamespaceDataFlag, 10);
VOR_ASSERT_OFFSET(DXE_TO_SMM_HEADER, InstallControllerProtocol, 12);

// ---- Shared queue state (lives in DXE memory, used live by both sides) -------------
typedef struct {
  UINT16 AdminCommandId;       // identifier of the next admin command
  UINT16 IoCommandId;          // identifier of the next I/O command
  UINT16 AdminCompletionHead;  // next admin completion slot to inspect
  UINT16 AdminReserved6;       // cleared with the admin positions at bring-up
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
VOR_ASSERT_SIZE(NVME_QUEUE_STATE, 24);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, AdminCommandId, 0);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, IoCommandId, 2);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, AdminCompletionHead, 4);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, AdminReserved6, 6);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, AdminSubmissionHead, 8);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, AdminSubmissionTail, 10);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, AdminPhase, 12);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, Reserved13, 13);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, IoCompletionHead, 14);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, IoReserved16, 16);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, IoSubmissionHead, 18);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, IoSubmissionTail, 20);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, IoPhase, 22);
VOR_ASSERT_OFFSET(NVME_QUEUE_STATE, Reserved23, 23);

// ---- Controller record ----------------------------------------------------------------
typedef struct NVME_CONTROLLER_RECORD NVME_CONTROLLER_RECORD;
// Routine slots other SMM drivers call through the controller protocol.
typedef EFI_STATUS(EFIAPI *NVME_ADMIN_QUEUE_SETUP)(NVME_CONTROLLER_RECORD *Controller);
typedef EFI_STATUS(EFIAPI *NVME_CONTROLLER_STOP)(NVME_CONTROLLER_RECORD *Controller);

// QueueRecoveryState, the failed-controller latch. A command that times out
// or meets a fatal status moves it from NORMAL to FAILED, and from then on
// every command is refused untouched: the queue positions no longer say what
// the controller holds. Only a full bring-up (AdminQueueSetup) clears it,
// and a failed bring-up sets it. Any other value is the DXE side's and is
// kept as it stands: commands run as under NORMAL and a time-out does not
// latch (the engine only ever moves NORMAL to FAILED).
#define NVME_QUEUE_RECOVERY_NORMAL 0u
#define NVME_QUEUE_RECOVERY_FAILED 1u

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
  UINT32 QueueRecoveryState;             // failed-controller latch: NVME_QUEUE_RECOVERY_*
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
  UINT8 *IdentifyControllerData;  // 4096 bytes of Identify Controller data
  UINT8 Reserved170[32];
  LIST_ENTRY NamespaceList;  // this controller's namespace records
  UINT32 NvmeVersion;        // VS register value
  UINT8 Reserved1A4[36];
};
VOR_ASSERT_SIZE(NVME_CONTROLLER_RECORD, 456);
VOR_ASSERT_ALIGNMENT(NVME_CONTROLLER_RECORD, 8);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved000, 0x000);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, NvmeBarOffset, 0x008);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, PciIo, 0x010);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, ControllerHandle, 0x018);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, ControllerCapabilities, 0x020);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved028, 0x028);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, TimeOut, 0x02E);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, DoorBellStride, 0x02F);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved030, 0x030);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, MemoryPageSizeMin, 0x034);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved038, 0x038);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, MemoryPageSize, 0x03C);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, CommandRequest, 0x040);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, QueueRecoveryState, 0x048);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved04C, 0x04C);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminSubmissionAligned, 0x058);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminSubmissionMapped, 0x060);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved068, 0x068);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminSubmissionPages, 0x070);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved078, 0x078);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminCompletionAligned, 0x080);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminCompletionMapped, 0x088);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved090, 0x090);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminCompletionPages, 0x098);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminSubmissionQueueSize, 0x0A0);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminCompletionQueueSize, 0x0A2);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, IoQueueId, 0x0A4);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved0A6, 0x0A6);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1SubmissionPages, 0x0B0);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1SubmissionAligned, 0x0B8);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1SubmissionMapped, 0x0C0);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved0C8, 0x0C8);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1CompletionPages, 0x0D8);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1CompletionAligned, 0x0E0);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1CompletionMapped, 0x0E8);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved0F0, 0x0F0);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1SubmissionQueueSize, 0x0F8);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Queue1CompletionQueueSize, 0x0FC);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminQueueSetup, 0x100);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, ControllerStop, 0x108);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, AdminQueuesReady, 0x110);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, ControllerStopped, 0x111);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved112, 0x112);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, LegacyNvmeBuffer, 0x118);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved120, 0x120);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, NvmeDxeSmmDataArea, 0x158);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, RunningInSmm, 0x160);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved161, 0x161);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, IdentifyControllerData, 0x168);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved170, 0x170);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, NamespaceList, 0x190);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, NvmeVersion, 0x1A0);
VOR_ASSERT_OFFSET(NVME_CONTROLLER_RECORD, Reserved1A4, 0x1A4);

// The unit of the controller record's page counts (AdminSubmissionPages,
// ...): the 4 KiB page the DXE side allocates queues in, whatever the
// controller's memory page size.
#define NVME_RECORD_PAGE_SIZE 4096ULL
#define NVME_IDENTIFY_DATA_SIZE 4096
#define NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET 77
#define NVME_IDENTIFY_CONTROLLER_NN_OFFSET 516  // u32: the highest namespace identifier
#define NVME_LEGACY_BUFFER_SIZE 4096
#define NVME_PRP_LIST_PAGE_SIZE 4096
#define NVME_METADATA_BUFFER_SIZE 0x200000ULL /* 2 MiB, as validated at hand-off */

// ---- Namespace record -----------------------------------------------------------------
// Offsets inside IdentifyNamespaceData (the Identify Namespace data
// structure).
#define NVME_IDNS_FLBAS_OFFSET 26  // bits 3:0 select the current LBA format
#define NVME_IDNS_DPS_OFFSET 29    // bits 2:0 nonzero: end-to-end protection on
#define NVME_IDNS_LBAF_OFFSET 128  // LBA format table, 4 bytes a format
#define NVME_IDNS_FLBAS_FORMAT_MASK 0x0F
#define NVME_IDNS_FLBAS_EXTENDED 0x10  // metadata travel at the end of each block's data
#define NVME_IDNS_DPS_TYPE_MASK 0x07
// Protection types in DPS bits 2:0.
#define NVME_PROTECTION_TYPE_1 1
#define NVME_PROTECTION_TYPE_2 2
#define NVME_PROTECTION_TYPE_3 3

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
  EFI_BLOCK_IO_PROTOCOL NvmeBlockIO;  // only Media is used; SMM copies own their media copy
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
VOR_ASSERT_SIZE(NVME_NAMESPACE_RECORD, 4456);
VOR_ASSERT_ALIGNMENT(NVME_NAMESPACE_RECORD, 8);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved000, 0x000);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, NamespaceHandle, 0x008);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved010, 0x010);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, NamespaceId, 0x014);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Controller, 0x018);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, PRP2List, 0x020);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, PRP2ListMapped, 0x028);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved030, 0x030);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, IdentifyNamespaceData, 0x038);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, NvmeBlockIO, 0x1038);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, NvmeBlockIO.Media, 0x1040);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved1068, 0x1068);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved1098, 0x1098);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved10A0, 0x10A0);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, LegacyDeviceNumber, 0x10B0);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved10B1, 0x10B1);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Link, 0x1108);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, ExtendedLBA, 0x1118);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, ExtendedLBAMapped, 0x1120);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved1128, 0x1128);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, ExtendedLBAMappedSize, 0x1138);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, MetaDataBlock, 0x1140);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, MetaDataBlockMapped, 0x1148);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, Reserved1150, 0x1150);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, MetaDataBlockMappedSize, 0x1160);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, IdentifyNamespaceData[NVME_IDNS_FLBAS_OFFSET], 0x052);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, IdentifyNamespaceData[NVME_IDNS_DPS_OFFSET], 0x055);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_RECORD, IdentifyNamespaceData[NVME_IDNS_LBAF_OFFSET], 0x0B8);

#define DXE_TO_SMM_CONTROLLER_BUFFER_SIZE (sizeof(DXE_TO_SMM_HEADER) + sizeof(NVME_CONTROLLER_RECORD))
#define DXE_TO_SMM_NAMESPACE_BUFFER_SIZE (sizeof(DXE_TO_SMM_HEADER) + sizeof(NVME_NAMESPACE_RECORD))
VOR_STATIC_ASSERT(DXE_TO_SMM_CONTROLLER_BUFFER_SIZE == 469, "controller hand-off buffer");
VOR_STATIC_ASSERT(DXE_TO_SMM_NAMESPACE_BUFFER_SIZE == 4469, "namespace hand-off buffer");
