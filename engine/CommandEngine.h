// Runs one NVMe command to completion on the admin queue or I/O queue pair 1.
#pragma once
#include "Nvme/Command.h"
#include "Nvme/Records.h"

// NvmeSmm's command time-out: a command must end, and one whose request
// names no time-out, and every command the driver builds itself (block
// transfers, INT13), gets this long. An SMI holds every processor of the
// platform while it runs, so a wait inside one is bounded to a second: a
// device slower than that is failed rather than left to stall the operating
// system. NvmeDxe, which runs outside an SMI, waits far longer
// (kDxeIoCommandTimeoutMs, kDxeAdminCommandTimeoutMs in dxe/DxeNvmePeer.h).
constexpr UINT32 kSmmCommandTimeoutMs = 1000;
// A command not complete at the first look is looked for again every 10 us:
// a fast command ends soon after its completion lands, while the CSTS read
// and the look at the slot stay small beside the stall. The time-out counts
// in these polls.
constexpr UINT32 kSmmCommandPollIntervalUs = 10;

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

// The controller is still driven on the admin queue pair the record names:
// enabled, with ASQ and ACQ holding those queues' device addresses (five
// register reads). An operating system's NVMe driver resets the controller
// onto queues of its own when it starts, on every boot and after every
// resume; from then on the controller is no longer ours, and a command
// written into our queue memory with the doorbell rung would have the
// controller run whatever the new owner's queue holds at that slot.
// AdminQueueSetup takes a controller back by bringing it up on our queues.
bool ControllerStillOurs(const NVME_CONTROLLER_RECORD *Controller);

// Whether a request (one exported command, one INT13 transfer) may start on
// the controller: EFI_SUCCESS, or the refusal its first command would meet
// before any slot is written: EFI_DEVICE_ERROR for a failed controller,
// EFI_NOT_READY for a stopped one, EFI_ACCESS_DENIED for one that someone
// else has taken over (ControllerStillOurs).
EFI_STATUS ControllerTakesRequests(const NVME_CONTROLLER_RECORD *Controller);
