// PLACEHOLDER until the CMOS checkpoint trace lands.
#include "diag/Checkpoint.h"

VOID RecordCheckpoint(const CHAR8 *, UINTN) {}
BOOLEAN IsPeiCoreEntryMessage(const CHAR8 *, UINTN) { return FALSE; }
CHECKPOINT_ID ParseCheckpointId(const CHAR8 *, UINTN) { return CHECKPOINT_ID{}; }
VOID RotateCheckpointHistory() {}
VOID ResetCheckpointArea() {}
