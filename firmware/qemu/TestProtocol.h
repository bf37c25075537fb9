// Message the end-to-end test driver (DXE) sends to the SMM test client
// through SMM communication under gVorQemuTestClientCommunicationGuid.
#pragma once
#include "Uefi/BaseTypes.h"

#define VOR_QEMU_TEST_IDENTIFY 1         // Identify Controller through ExecuteNvmeCommand into DataAddress
#define VOR_QEMU_TEST_STOP_AND_SETUP 2   // ControllerStop, then AdminQueueSetup, through the record's slots

typedef struct {
  UINT32 Command;
  UINT32 Reserved;
  UINT64 DataAddress;       // 4096 bytes of reserved memory outside SMRAM
  EFI_STATUS Status;        // of ExecuteNvmeCommand, or of ControllerStop
  EFI_STATUS SetupStatus;   // of AdminQueueSetup
  UINT8 Found;              // the protocol or record the command needs was found
  UINT8 AdminQueuesReady;   // of the record after AdminQueueSetup
  UINT8 Pad[6];
} VOR_QEMU_TEST_MESSAGE;
VOR_ASSERT_SIZE(VOR_QEMU_TEST_MESSAGE, 40);
