// Runs one NVMe command to completion on the admin queue or I/O queue pair 1.
#pragma once
#include "Nvme/Command.h"
#include "Nvme/Records.h"

EFI_STATUS EFIAPI RunNvmeCommand(NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request,
                                 NVME_COMPLETION_ENTRY *Completion);
// RunNvmeCommand in the driver's own calling convention and without the
// null-pointer tests, for callers that pass the driver's own records, none of
// which can be null: the controller of a namespace, its command record and a
// completion on the caller's stack.
EFI_STATUS RunNvmeCommandOnRecords(NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request,
                                   NVME_COMPLETION_ENTRY *Completion);
EFI_STATUS WaitForCompletion(NVME_CONTROLLER_RECORD *Controller, NVME_COMMAND_REQUEST *Request,
                             NVME_COMPLETION_ENTRY *Completion);
