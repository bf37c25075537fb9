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
