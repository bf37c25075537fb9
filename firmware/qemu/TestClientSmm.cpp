// SMM test client of the end-to-end suite: another SMM driver using NvmeSmm's
// exported interfaces the way a real one would, on request of the test driver.
#include "Nvme/Records.h"
#include "firmware/qemu/KitGuids.h"
#include "firmware/qemu/KitSupport.h"
#include "firmware/qemu/TestProtocol.h"

namespace {

EFI_SMM_SYSTEM_TABLE2 *gSmst;
SMM_BUFFER_VALIDATION_PROTOCOL *gValidation;
UINT64 gMailbox;  // reserved memory of the test driver, named by its first request

// The controller protocol is installed once with an empty default record and
// once per handed-over controller: the record whose register space is Bar,
// or with Bar 0 the first record with a BAR, is the one.
NVME_CONTROLLER_RECORD *FindControllerRecord(UINT64 Bar = 0) {
  EFI_HANDLE Handles[40];
  UINTN Size = sizeof(Handles);
  if (EFI_ERROR(gSmst->SmmLocateHandle(ByProtocol, &gSmmNvmeControllerProtocolGuid, nullptr, &Size, Handles))) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Size / sizeof(EFI_HANDLE); Index++) {
    NVME_CONTROLLER_RECORD *Record = nullptr;
    if (!EFI_ERROR(gSmst->SmmHandleProtocol(Handles[Index], &gSmmNvmeControllerProtocolGuid, (VOID **)&Record)) &&
        Record != nullptr && Record->NvmeBarOffset != 0 && (Bar == 0 || Record->NvmeBarOffset == Bar)) {
      return Record;
    }
  }
  return nullptr;
}

// The exported command routine and the controller it is to run on; the
// message says whether both were found.
bool FindCommandTarget(VOR_QEMU_TEST_MESSAGE *Message, SMM_NVME_COMMAND_PROTOCOL **Command,
                       NVME_CONTROLLER_RECORD **Record, UINT64 Bar = 0) {
  *Command = nullptr;
  *Record = FindControllerRecord(Bar);
  Message->Found = !EFI_ERROR(gSmst->SmmLocateProtocol(&gSmmNvmeCommandProtocolGuid, nullptr, (VOID **)Command)) &&
                   *Record != nullptr;
  return Message->Found != 0;
}

VOID RunIdentify(VOR_QEMU_TEST_MESSAGE *Message) {
  SMM_NVME_COMMAND_PROTOCOL *Command = nullptr;
  NVME_CONTROLLER_RECORD *Record = nullptr;
  if (!FindCommandTarget(Message, &Command, &Record)) {
    return;
  }
  NVME_COMMAND_REQUEST Request;
  KitFill(&Request, 0, sizeof(Request));
  Request.Opcode = NVME_ADMIN_IDENTIFY;
  Request.Prp1 = Message->DataAddress;
  Request.Cdw10 = 1;  // CNS 01h: Identify Controller
  Request.AdminCommand = 1;
  Request.QueueId = 0;
  Request.TimeoutMs = 1000;
  NVME_COMPLETION_ENTRY Completion;
  KitFill(&Completion, 0, sizeof(Completion));
  Message->Status = Command->ExecuteNvmeCommand(Record, &Request, &Completion);
}

VOID RunStopAndSetup(VOR_QEMU_TEST_MESSAGE *Message) {
  NVME_CONTROLLER_RECORD *Record = FindControllerRecord();
  if (Record == nullptr || Record->ControllerStop == nullptr || Record->AdminQueueSetup == nullptr) {
    Message->Found = 0;
    return;
  }
  Message->Found = 1;
  Message->Status = Record->ControllerStop(Record);
  Message->SetupStatus = Record->AdminQueueSetup(Record);
  Message->AdminQueuesReady = Record->AdminQueuesReady;
}

// ---- One NVM command for the end-to-end suite -----------------------------------------
constexpr UINT64 kClientPageSize = 4096;

// PRP entry 2 of a buffer of at most two pages: the second page, if the
// buffer reaches it. A longer buffer would need a list; it is refused.
bool TwoPagePrps(UINT64 Address, UINT64 Length, UINT64 *Prp2) {
  const UINT64 First = kClientPageSize - (Address & (kClientPageSize - 1));
  *Prp2 = 0;
  if (Length <= First) {
    return true;
  }
  if (Length - First > kClientPageSize) {
    return false;
  }
  *Prp2 = Address + First;
  return true;
}

// The request is copied into SMRAM first and read only there; its buffers
// are checked before the controller is pointed at them.
VOID RunNvmCommand(VOR_QEMU_TEST_MESSAGE *Message) {
  VOR_QEMU_TEST_NVM_REQUEST Nvm;
  KitCopy(&Nvm, (const VOID *)(UINTN)Message->DataAddress, sizeof(Nvm));
  SMM_NVME_COMMAND_PROTOCOL *Command = nullptr;
  NVME_CONTROLLER_RECORD *Record = nullptr;
  if (!FindCommandTarget(Message, &Command, &Record, Nvm.Bar)) {
    return;
  }
  UINT64 Prp2 = 0;
  if (Nvm.Blocks == 0 || Nvm.Blocks > 0x10000 || (Nvm.DataAddress & (kClientPageSize - 1)) != 0 ||
      !TwoPagePrps(Nvm.DataAddress, Nvm.DataLength, &Prp2) ||
      EFI_ERROR(gValidation->ValidateMemoryBuffer(Nvm.DataAddress, Nvm.DataLength)) ||
      (Nvm.MetadataAddress != 0 &&
       EFI_ERROR(gValidation->ValidateMemoryBuffer(Nvm.MetadataAddress, Nvm.MetadataLength)))) {
    Message->Status = EFI_INVALID_PARAMETER;
    return;
  }
  NVME_COMMAND_REQUEST Request;
  KitFill(&Request, 0, sizeof(Request));
  Request.Opcode = Nvm.Opcode;
  Request.Nsid = Nvm.Nsid;
  Request.MetadataPointer = Nvm.MetadataAddress;
  Request.Prp1 = Nvm.DataAddress;
  Request.Prp2 = Prp2;
  Request.Cdw10 = (UINT32)Nvm.Lba;
  Request.Cdw11 = (UINT32)(Nvm.Lba >> 32);
  Request.Cdw12 = (Nvm.Blocks - 1) | Nvm.Cdw12Flags;
  Request.Cdw14 = Nvm.Cdw14;
  Request.Cdw15 = Nvm.Cdw15;
  Request.AdminCommand = 0;
  Request.QueueId = Record->IoQueueId;
  Request.TimeoutMs = 1000;
  NVME_COMPLETION_ENTRY Completion;
  KitFill(&Completion, 0, sizeof(Completion));
  Message->Status = Command->ExecuteNvmeCommand(Record, &Request, &Completion);
  volatile UINT16 *Out =
      (volatile UINT16 *)(UINTN)(Message->DataAddress + VOR_OFFSET_OF(VOR_QEMU_TEST_NVM_REQUEST, CompletionStatus));
  *Out = (UINT16)(Completion.Status & ~NVME_STATUS_PHASE_TAG);
}

// One admin command for the end-to-end suite. The request is copied into
// SMRAM and read only there; its data page is checked before the
// controller is pointed at it.
VOID RunAdminCommand(VOR_QEMU_TEST_MESSAGE *Message) {
  VOR_QEMU_TEST_ADMIN_REQUEST Admin;
  KitCopy(&Admin, (const VOID *)(UINTN)Message->DataAddress, sizeof(Admin));
  SMM_NVME_COMMAND_PROTOCOL *Command = nullptr;
  NVME_CONTROLLER_RECORD *Record = nullptr;
  if (!FindCommandTarget(Message, &Command, &Record, Admin.Bar)) {
    return;
  }
  if (Admin.DataAddress != 0 && ((Admin.DataAddress & (kClientPageSize - 1)) != 0 ||
                                 EFI_ERROR(gValidation->ValidateMemoryBuffer(Admin.DataAddress, kClientPageSize)))) {
    Message->Status = EFI_INVALID_PARAMETER;
    return;
  }
  NVME_COMMAND_REQUEST Request;
  KitFill(&Request, 0, sizeof(Request));
  Request.Opcode = Admin.Opcode;
  Request.Nsid = Admin.Nsid;
  Request.Prp1 = Admin.DataAddress;
  Request.Cdw10 = Admin.Cdw10;
  Request.Cdw11 = Admin.Cdw11;
  Request.AdminCommand = 1;
  Request.QueueId = 0;
  Request.TimeoutMs = 1000;
  NVME_COMPLETION_ENTRY Completion;
  KitFill(&Completion, 0, sizeof(Completion));
  Message->Status = Command->ExecuteNvmeCommand(Record, &Request, &Completion);
  volatile VOR_QEMU_TEST_ADMIN_REQUEST *Out = (volatile VOR_QEMU_TEST_ADMIN_REQUEST *)(UINTN)Message->DataAddress;
  Out->CompletionStatus = (UINT16)(Completion.Status & ~NVME_STATUS_PHASE_TAG);
  Out->CompletionDw0 = Completion.Dw0;
  Out->CommandId = Request.CommandId;
}

// Copies the request in, runs it and copies the answer back: the request is
// read once, so the DXE side cannot change it under us.
VOID Serve(VOID *Buffer) {
  VOR_QEMU_TEST_MESSAGE Message;
  KitCopy(&Message, Buffer, sizeof(Message));
  Message.Found = 0;
  Message.Status = EFI_NOT_STARTED;
  Message.SetupStatus = EFI_NOT_STARTED;
  if (!EFI_ERROR(gValidation->ValidateMemoryBuffer(Message.DataAddress, NVME_IDENTIFY_DATA_SIZE))) {
    if (Message.Command == VOR_QEMU_TEST_IDENTIFY) {
      RunIdentify(&Message);
    } else if (Message.Command == VOR_QEMU_TEST_STOP_AND_SETUP) {
      RunStopAndSetup(&Message);
    } else if (Message.Command == VOR_QEMU_TEST_NVM_COMMAND) {
      RunNvmCommand(&Message);
    } else if (Message.Command == VOR_QEMU_TEST_ADMIN_COMMAND) {
      RunAdminCommand(&Message);
    }
  }
  KitCopy(Buffer, &Message, sizeof(Message));
}

EFI_STATUS EFIAPI TestClientHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr || *CommBufferSize != sizeof(VOR_QEMU_TEST_MESSAGE) ||
      EFI_ERROR(gValidation->ValidateMemoryBuffer((UINT64)(UINTN)CommBuffer, sizeof(VOR_QEMU_TEST_MESSAGE)))) {
    return EFI_SUCCESS;
  }
  UINT64 Mailbox = ((const VOR_QEMU_TEST_MESSAGE *)CommBuffer)->MailboxAddress;
  if (!EFI_ERROR(gValidation->ValidateMemoryBuffer(Mailbox, sizeof(VOR_QEMU_TEST_MESSAGE)))) {
    gMailbox = Mailbox;
  }
  Serve(CommBuffer);
  return EFI_SUCCESS;
}

// The mailbox is checked again on every request: after ready-to-lock the
// platform refuses memory the SMM page tables no longer map.
EFI_STATUS EFIAPI TestClientSwSmi(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  if (gMailbox == 0 || EFI_ERROR(gValidation->ValidateMemoryBuffer(gMailbox, sizeof(VOR_QEMU_TEST_MESSAGE)))) {
    return EFI_SUCCESS;
  }
  Serve((VOID *)(UINTN)gMailbox);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KitTestClientSmmEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **)&SmmBase2);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SmmBase2->GetSmstLocation(SmmBase2, &gSmst);
  Status = gSmst->SmmLocateProtocol(&gSmmBufferValidationProtocolGuid, nullptr, (VOID **)&gValidation);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SMM_SW_DISPATCH2_PROTOCOL *SwDispatch = nullptr;
  Status = gSmst->SmmLocateProtocol(&gEfiSmmSwDispatch2ProtocolGuid, nullptr, (VOID **)&SwDispatch);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuTestClientSmm: no software SMI dispatch %r\n", Status);
    return Status;
  }
  EFI_SMM_SW_REGISTER_CONTEXT Context = {};
  Context.SwSmiInputValue = VOR_QEMU_TEST_SW_SMI;
  EFI_HANDLE SwHandle = nullptr;
  Status = SwDispatch->Register(SwDispatch, TestClientSwSmi, &Context, &SwHandle);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuTestClientSmm: software SMI 0x%x %r\n", (UINT32)VOR_QEMU_TEST_SW_SMI, Status);
    return Status;
  }
  EFI_HANDLE Handle = nullptr;
  Status = gSmst->SmiHandlerRegister(TestClientHandler, &gVorQemuTestClientCommunicationGuid, &Handle);
  KitPrint("VorQemuTestClientSmm: handler registered %r\n", Status);
  return Status;
}
