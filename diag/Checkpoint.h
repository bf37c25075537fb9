// CMOS checkpoint trace: module-entry messages stamped into the extended bank.
#pragma once
#include "Uefi/BaseTypes.h"

typedef struct {
  UINT8 Bytes[5];  // GUID bytes 0-3, then the sum of all sixteen modulo 256
} CHECKPOINT_ID;

VOID RecordCheckpoint(const CHAR8 *Text, UINTN Count);
BOOLEAN IsPeiCoreEntryMessage(const CHAR8 *Text, UINTN Count);
CHECKPOINT_ID ParseCheckpointId(const CHAR8 *Text, UINTN Count);
VOID RotateCheckpointHistory();
VOID ResetCheckpointArea();
