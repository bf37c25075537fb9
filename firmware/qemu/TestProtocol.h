// Requests of the end-to-end test driver (DXE) to the SMM test client.
//
// The first request arrives through SMM communication under
// gVorQemuTestClientCommunicationGuid. On this firmware the SMM core stops
// dispatching SMM communication once legacy boot has been signalled, so that
// request also names a mailbox (a VOR_QEMU_TEST_MESSAGE in reserved memory
// outside SMRAM); later requests are written there and raised as software
// SMI VOR_QEMU_TEST_SW_SMI through the platform's software-SMI dispatcher.
#pragma once
#include "Uefi/BaseTypes.h"

#define VOR_QEMU_TEST_SW_SMI 0x43

#define VOR_QEMU_TEST_IDENTIFY 1        // Identify Controller through ExecuteNvmeCommand into DataAddress
#define VOR_QEMU_TEST_STOP_AND_SETUP 2  // ControllerStop, then AdminQueueSetup, through the record's slots

typedef struct {
  UINT32 Command;
  UINT32 Reserved;
  UINT64 DataAddress;      // 4096 bytes of reserved memory outside SMRAM
  EFI_STATUS Status;       // of ExecuteNvmeCommand, or of ControllerStop
  EFI_STATUS SetupStatus;  // of AdminQueueSetup
  UINT8 Found;             // the protocol or record the command needs was found
  UINT8 AdminQueuesReady;  // of the record after AdminQueueSetup
  UINT8 Pad[6];
  UINT64 MailboxAddress;  // communication request only: where later requests are found
} VOR_QEMU_TEST_MESSAGE;
VOR_ASSERT_SIZE(VOR_QEMU_TEST_MESSAGE, 48);

// ---- One NVM command through ExecuteNvmeCommand ------------------------------------------
// VOR_QEMU_TEST_NVM_COMMAND: DataAddress holds a VOR_QEMU_TEST_NVM_REQUEST.
// The client runs that one Read or Write on the handed-over controller's I/O
// queue, with the protection-information fields the request names, and
// writes back the completion's status field. The end-to-end suite writes and
// reads protection-information namespaces with it, as another SMM driver
// would, with the reference and guard checks on.
#define VOR_QEMU_TEST_NVM_COMMAND 3

typedef struct {
  UINT8 Opcode;  // 0x01 Write, 0x02 Read
  UINT8 Reserved[3];
  UINT32 Nsid;
  UINT64 Lba;
  UINT32 Blocks;
  UINT32 Cdw12Flags;       // PRINFO and the other bits above the block count
  UINT32 Cdw14;            // initial logical block reference tag
  UINT32 Cdw15;            // application tag and mask
  UINT64 DataAddress;      // page-aligned; the command moves at most two pages
  UINT64 DataLength;       // bytes the command moves, metadata included when interleaved
  UINT64 MetadataAddress;  // separate metadata, or 0
  UINT64 MetadataLength;
  UINT16 CompletionStatus;  // out: status field of the completion, phase tag clear
  UINT8 Pad[6];
  UINT64 Bar;  // the controller's register space (its record's NvmeBarOffset); 0: the first handed over
} VOR_QEMU_TEST_NVM_REQUEST;
VOR_ASSERT_SIZE(VOR_QEMU_TEST_NVM_REQUEST, 80);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, Opcode, 0);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, Nsid, 4);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, Lba, 8);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, Blocks, 16);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, Cdw12Flags, 20);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, Cdw14, 24);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, Cdw15, 28);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, DataAddress, 32);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, DataLength, 40);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, MetadataAddress, 48);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, MetadataLength, 56);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, CompletionStatus, 64);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_NVM_REQUEST, Bar, 72);

// ---- One admin command through ExecuteNvmeCommand ----------------------------------------
// VOR_QEMU_TEST_ADMIN_COMMAND: DataAddress holds a VOR_QEMU_TEST_ADMIN_REQUEST.
// The client runs that admin command on the handed-over controller, as
// another SMM driver would: an Asynchronous Event Request left outstanding,
// Set and Get Features, Get Log Page, Identify. It writes back the
// completion's status field and dword 0 (untouched for an Asynchronous
// Event Request, which is not waited for).
#define VOR_QEMU_TEST_ADMIN_COMMAND 4

typedef struct {
  UINT8 Opcode;
  UINT8 Reserved[3];
  UINT32 Nsid;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT64 DataAddress;       // one page outside SMRAM, or 0
  UINT16 CompletionStatus;  // out: status field of the completion, phase tag clear
  UINT8 Pad[2];
  UINT32 CompletionDw0;  // out
  UINT16 CommandId;      // out: the identifier the command went out with
  UINT8 Pad2[6];
  UINT64 Bar;  // the controller whose register space this is; 0: the first handed over
} VOR_QEMU_TEST_ADMIN_REQUEST;
VOR_ASSERT_SIZE(VOR_QEMU_TEST_ADMIN_REQUEST, 48);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_ADMIN_REQUEST, Opcode, 0);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_ADMIN_REQUEST, Nsid, 4);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_ADMIN_REQUEST, Cdw10, 8);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_ADMIN_REQUEST, Cdw11, 12);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_ADMIN_REQUEST, DataAddress, 16);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_ADMIN_REQUEST, CompletionStatus, 24);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_ADMIN_REQUEST, CompletionDw0, 28);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_ADMIN_REQUEST, CommandId, 32);
VOR_ASSERT_OFFSET(VOR_QEMU_TEST_ADMIN_REQUEST, Bar, 40);
