// Runs one NVMe command to completion on the admin queue or I/O queue pair 1.
#pragma once
#include "Nvme/Command.h"
#include "Nvme/Records.h"

// A command must end: one whose request names no time-out, and every command
// the driver builds itself, gets one second.
constexpr UINT32 kNvmeCommandTimeoutMs = 1000;

EFI_STATUS EFIAPI RunNvmeCommand(NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request,
                                 NVME_COMPLETION_ENTRY *Completion);
// RunNvmeCommand in the driver's own calling convention, for the driver's own
// records: the stored controller of a namespace (its queues checked at
// hand-off), a request in SMRAM, and a completion in SMRAM or null when the
// caller needs only the status. The request is read as it stands; its
// CommandId becomes the queue's identifier.
EFI_STATUS RunNvmeCommandOnRecords(NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request,
                                   NVME_COMPLETION_ENTRY *Completion);

// The controller was reset or disabled: the Asynchronous Event Requests left
// outstanding on it were aborted with it, and will never complete.
VOID ForgetAsyncEventRequests(const NVME_CONTROLLER_RECORD *Controller);
