// The least any NVMe command needs from the host: write the 64-byte entry
// into the submission slot, ring the tail doorbell once, read the 16-byte
// completion once its phase tag turns, ring the head doorbell once. The
// reference for the driver's cost per command; built with the driver's flags
// and measured the same way.
#pragma once
#include "Nvme/Command.h"
#include "Nvme/Records.h"

typedef struct {
  volatile UINT64 *Submission;  // slot 0 of the submission queue
  volatile UINT64 *Completion;  // slot 0 of the completion queue
  UINT64 SubmissionDoorbell;    // register addresses
  UINT64 CompletionDoorbell;
  UINT32 Last;              // zero-based entries of both queues
  NVME_QUEUE_STATE *State;  // tail, head and phase, as shared with the DXE side
} MINIMAL_QUEUE;

// Runs Entry (64 bytes) to completion and copies the completion out.
void MinimalCommand(const MINIMAL_QUEUE *Queue, const UINT64 *Entry, UINT64 *Completion);
