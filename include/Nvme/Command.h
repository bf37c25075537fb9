// The command record the engine runs, the NVMe completion entry, and the
// command protocol exported to other SMM drivers.
#pragma once
#include "Uefi/BaseTypes.h"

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
VOR_ASSERT_SIZE(NVME_COMMAND_REQUEST, 72);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Opcode, 0);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Flags, 1);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, CommandId, 2);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Nsid, 4);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw2, 8);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw3, 12);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, MetadataPointer, 16);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Prp1, 24);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Prp2, 32);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw10, 40);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw11, 44);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw12, 48);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw13, 52);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw14, 56);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Cdw15, 60);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, AdminCommand, 64);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, Reserved65, 65);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, QueueId, 66);
VOR_ASSERT_OFFSET(NVME_COMMAND_REQUEST, TimeoutMs, 68);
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
VOR_ASSERT_SIZE(NVME_COMPLETION_ENTRY, 16);
VOR_ASSERT_OFFSET(NVME_COMPLETION_ENTRY, Dw0, 0);
VOR_ASSERT_OFFSET(NVME_COMPLETION_ENTRY, Dw1, 4);
VOR_ASSERT_OFFSET(NVME_COMPLETION_ENTRY, SqHead, 8);
VOR_ASSERT_OFFSET(NVME_COMPLETION_ENTRY, SqId, 10);
VOR_ASSERT_OFFSET(NVME_COMPLETION_ENTRY, CommandId, 12);
VOR_ASSERT_OFFSET(NVME_COMPLETION_ENTRY, Status, 14);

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
#define NVME_ADMIN_DOORBELL_BUFFER_CONFIG 0x7C
#define NVME_ADMIN_SECURITY_SEND 0x81
#define NVME_ADMIN_SECURITY_RECEIVE 0x82
#define NVME_IO_FLUSH 0x00
#define NVME_IO_WRITE 0x01
#define NVME_IO_READ 0x02
#define NVME_IO_DATASET_MANAGEMENT 0x09
#define NVME_IO_RESERVATION_REGISTER 0x0D
#define NVME_IO_RESERVATION_ACQUIRE 0x11
#define NVME_IO_RESERVATION_RELEASE 0x15

// Read/Write: the starting LBA is one 64-bit field over dwords 10 (its low
// half) and 11.
VOR_STATIC_ASSERT(VOR_OFFSET_OF(NVME_COMMAND_REQUEST, Cdw11) == VOR_OFFSET_OF(NVME_COMMAND_REQUEST, Cdw10) + 4,
                  "the starting LBA spans dwords 10 and 11");
#if defined(__cplusplus)
inline void SetStartingLba(NVME_COMMAND_REQUEST *Command, UINT64 Lba) {
  __builtin_memcpy(&Command->Cdw10, &Lba, sizeof(Lba));
}
#endif

// Read/Write command dword 12.
#define NVME_RW_CDW12_NLB_MASK 0x0000FFFFU
#define NVME_RW_CDW12_PRACT (1U << 29)
#define NVME_RW_CDW12_LIMITED_RETRY (1U << 31)

// ---- Command protocol exported at ready-to-boot -------------------------------------------
struct NVME_CONTROLLER_RECORD;
typedef EFI_STATUS(EFIAPI *SMM_NVME_EXECUTE_COMMAND)(struct NVME_CONTROLLER_RECORD *Controller,
                                                     NVME_COMMAND_REQUEST *Request, NVME_COMPLETION_ENTRY *Completion);
typedef struct {
  SMM_NVME_EXECUTE_COMMAND ExecuteNvmeCommand;
} SMM_NVME_COMMAND_PROTOCOL;
VOR_ASSERT_SIZE(SMM_NVME_COMMAND_PROTOCOL, 8);
VOR_ASSERT_OFFSET(SMM_NVME_COMMAND_PROTOCOL, ExecuteNvmeCommand, 0);
