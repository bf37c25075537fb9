// Attack agent of the attack suite: an SMM module that reports what only SMM
// can see, so the attack driver can tell that a hostile request left SMRAM
// alone. It answers where SMRAM lies (SMM Access2), keeps a canary of SMRAM
// pages with a known pattern for requests to aim at, hashes the watched SMRAM
// regions (the canary, the first and last page of each SMRAM range, NvmeSmm's
// controller and namespace records and their media), and runs the platform's
// buffer validation on ranges the attack driver names (the checks compute,
// they touch nothing).
#include "Nvme/Records.h"
#include "firmware/qemu/AttackProtocol.h"
#include "firmware/qemu/KitGuids.h"
#include "firmware/qemu/KitSupport.h"

namespace {

constexpr UINTN kMaxNamespaces = 6;

struct AgentState {
  EFI_SMM_SYSTEM_TABLE2 *Smst;
  SMM_BUFFER_VALIDATION_PROTOCOL *Validation;
  EFI_SMRAM_DESCRIPTOR Smram[VOR_QEMU_ATTACK_MAX_SMRAM];
  UINTN SmramCount;
  UINT64 Canary;
  UINT64 Mailbox;
  bool EndOfDxeSeen;
  VOR_QEMU_ATTACK_MESSAGE Message;  // the SMRAM copy every request is served from
};
AgentState gAgent;

bool InSmram(UINT64 Address, UINT64 Length) {
  for (UINTN Index = 0; Index < gAgent.SmramCount; Index++) {
    const UINT64 Base = gAgent.Smram[Index].CpuStart;
    const UINT64 Size = gAgent.Smram[Index].PhysicalSize;
    if (Address >= Base && Length <= Size && Address - Base <= Size - Length) {
      return true;
    }
  }
  return false;
}

// The controller protocol is installed once with an empty default record and
// once per handed-over controller: the first record with a BAR is the one.
NVME_CONTROLLER_RECORD *FindControllerRecord() {
  EFI_HANDLE Handles[40];
  UINTN Size = sizeof(Handles);
  if (EFI_ERROR(gAgent.Smst->SmmLocateHandle(ByProtocol, &gSmmNvmeControllerProtocolGuid, nullptr, &Size, Handles))) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Size / sizeof(EFI_HANDLE); Index++) {
    NVME_CONTROLLER_RECORD *Record = nullptr;
    if (!EFI_ERROR(gAgent.Smst->SmmHandleProtocol(Handles[Index], &gSmmNvmeControllerProtocolGuid, (VOID **)&Record)) &&
        Record != nullptr && InSmram((UINT64)(UINTN)Record, sizeof(*Record)) && Record->NvmeBarOffset != 0) {
      return Record;
    }
  }
  return nullptr;
}

VOID Watch(VOR_QEMU_ATTACK_MESSAGE *Message, UINT64 Base, UINT64 Size) {
  if (Message->Count < VOR_QEMU_ATTACK_MAX_WATCHED && InSmram(Base, Size)) {
    Message->WatchedBase[Message->Count] = Base;
    Message->WatchedSize[Message->Count] = Size;
    Message->Count++;
  }
}

// The regions a refused request must leave as they were. Only SMRAM is
// read; every record pointer is checked to lie in SMRAM first.
VOID ListWatched(VOR_QEMU_ATTACK_MESSAGE *Message) {
  Message->Count = 0;
  Watch(Message, gAgent.Canary, VOR_QEMU_ATTACK_CANARY_PAGES * EFI_PAGE_SIZE);
  for (UINTN Index = 0; Index < gAgent.SmramCount; Index++) {
    const UINT64 Base = gAgent.Smram[Index].CpuStart;
    const UINT64 Size = gAgent.Smram[Index].PhysicalSize;
    if (Size < EFI_PAGE_SIZE) {
      continue;
    }
    Watch(Message, Base, EFI_PAGE_SIZE);
    if (Size >= 2 * EFI_PAGE_SIZE) {
      Watch(Message, Base + Size - EFI_PAGE_SIZE, EFI_PAGE_SIZE);
    }
  }
  NVME_CONTROLLER_RECORD *Controller = FindControllerRecord();
  Message->ControllerRecord = (UINT64)(UINTN)Controller;
  if (Controller == nullptr) {
    return;
  }
  Watch(Message, (UINT64)(UINTN)Controller, sizeof(*Controller));
  const LIST_ENTRY *Head = &Controller->NamespaceList;
  const LIST_ENTRY *Link = Head->ForwardLink;
  for (UINTN Count = 0; Count < kMaxNamespaces && Link != Head && InSmram((UINT64)(UINTN)Link, sizeof(*Link));
       Count++) {
    const UINT64 Record = (UINT64)(UINTN)Link - VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link);
    if (!InSmram(Record, sizeof(NVME_NAMESPACE_RECORD))) {
      break;
    }
    const NVME_NAMESPACE_RECORD *Namespace = (const NVME_NAMESPACE_RECORD *)(UINTN)Record;
    Watch(Message, Record, sizeof(NVME_NAMESPACE_RECORD));
    Watch(Message, (UINT64)(UINTN)Namespace->NvmeBlockIO.Media, sizeof(EFI_BLOCK_IO_MEDIA));
    Link = Link->ForwardLink;
  }
}

VOID Serve(VOR_QEMU_ATTACK_MESSAGE *Message) {
  Message->Status = EFI_SUCCESS;
  Message->BeforeEndOfDxe = gAgent.EndOfDxeSeen ? 0 : 1;
  switch (Message->Command) {
    case VOR_QEMU_ATTACK_SETUP:
      Message->SmramCount = (UINT32)gAgent.SmramCount;
      for (UINTN Index = 0; Index < gAgent.SmramCount; Index++) {
        Message->SmramBase[Index] = gAgent.Smram[Index].CpuStart;
        Message->SmramSize[Index] = gAgent.Smram[Index].PhysicalSize;
      }
      Message->CanaryAddress = gAgent.Canary;
      ListWatched(Message);
      break;
    case VOR_QEMU_ATTACK_DIGEST:
      ListWatched(Message);
      for (UINT32 Index = 0; Index < Message->Count; Index++) {
        Message->Digest[Index] =
            VorQemuDigest((const volatile UINT8 *)(UINTN)Message->WatchedBase[Index], Message->WatchedSize[Index]);
      }
      break;
    case VOR_QEMU_ATTACK_PROBE:
      for (UINT32 Index = 0; Index < Message->Count && Index < VOR_QEMU_ATTACK_MAX_PROBES; Index++) {
        VOR_QEMU_ATTACK_PROBE_ENTRY *Probe = &Message->Probes[Index];
        Probe->Result = Probe->Kind == VOR_QEMU_ATTACK_PROBE_MMIO
                            ? gAgent.Validation->ValidateMmioBuffer(Probe->Address, Probe->Length)
                            : gAgent.Validation->ValidateMemoryBuffer(Probe->Address, Probe->Length);
      }
      break;
    case VOR_QEMU_ATTACK_TOUCH:
      ((volatile UINT8 *)(UINTN)gAgent.Canary)[VOR_QEMU_ATTACK_TOUCH_OFFSET] ^= 0xFF;
      break;
    default:
      Message->Status = EFI_UNSUPPORTED;
      break;
  }
}

// The request is copied into SMRAM, served from the copy and copied back:
// the DXE side cannot change it while it is served.
VOID ServeBuffer(VOID *Buffer) {
  KitCopy(&gAgent.Message, Buffer, sizeof(gAgent.Message));
  Serve(&gAgent.Message);
  KitCopy(Buffer, &gAgent.Message, sizeof(gAgent.Message));
}

EFI_STATUS EFIAPI AgentCommunicationHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr || *CommBufferSize != sizeof(VOR_QEMU_ATTACK_MESSAGE) ||
      EFI_ERROR(gAgent.Validation->ValidateMemoryBuffer((UINT64)(UINTN)CommBuffer, sizeof(VOR_QEMU_ATTACK_MESSAGE)))) {
    return EFI_SUCCESS;
  }
  const UINT64 Mailbox = ((const VOR_QEMU_ATTACK_MESSAGE *)CommBuffer)->MailboxAddress;
  if (!EFI_ERROR(gAgent.Validation->ValidateMemoryBuffer(Mailbox, sizeof(VOR_QEMU_ATTACK_MESSAGE)))) {
    gAgent.Mailbox = Mailbox;
  }
  ServeBuffer(CommBuffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AgentSwSmi(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  if (gAgent.Mailbox == 0 ||
      EFI_ERROR(gAgent.Validation->ValidateMemoryBuffer(gAgent.Mailbox, sizeof(VOR_QEMU_ATTACK_MESSAGE)))) {
    return EFI_SUCCESS;
  }
  ServeBuffer((VOID *)(UINTN)gAgent.Mailbox);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnEndOfDxe(const EFI_GUID *, VOID *, EFI_HANDLE) {
  gAgent.EndOfDxeSeen = true;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KitAttackAgentSmmEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status = Bs->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **)&SmmBase2);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SmmBase2->GetSmstLocation(SmmBase2, &gAgent.Smst);
  Status = gAgent.Smst->SmmLocateProtocol(&gSmmBufferValidationProtocolGuid, nullptr, (VOID **)&gAgent.Validation);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  Status = Bs->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, (VOID **)&Access);
  UINTN Size = sizeof(gAgent.Smram);
  if (!EFI_ERROR(Status)) {
    Status = Access->GetCapabilities(Access, &Size, gAgent.Smram);
  }
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuAttackAgentSmm: no SMRAM map %r\n", Status);
    return Status;
  }
  gAgent.SmramCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);

  EFI_PHYSICAL_ADDRESS Canary = 0;
  Status = gAgent.Smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, VOR_QEMU_ATTACK_CANARY_PAGES, &Canary);
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuAttackAgentSmm: no canary pages %r\n", Status);
    return Status;
  }
  UINT8 *Bytes = (UINT8 *)(UINTN)Canary;
  for (UINTN Offset = 0; Offset < VOR_QEMU_ATTACK_CANARY_PAGES * EFI_PAGE_SIZE; Offset++) {
    Bytes[Offset] = VOR_QEMU_ATTACK_CANARY_BYTE(Offset);
  }
  gAgent.Canary = Canary;

  VOID *Registration = nullptr;
  gAgent.Smst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, OnEndOfDxe, &Registration);
  EFI_SMM_SW_DISPATCH2_PROTOCOL *SwDispatch = nullptr;
  Status = gAgent.Smst->SmmLocateProtocol(&gEfiSmmSwDispatch2ProtocolGuid, nullptr, (VOID **)&SwDispatch);
  EFI_SMM_SW_REGISTER_CONTEXT Context = {};
  Context.SwSmiInputValue = VOR_QEMU_ATTACK_SW_SMI;
  EFI_HANDLE SwHandle = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = SwDispatch->Register(SwDispatch, AgentSwSmi, &Context, &SwHandle);
  }
  if (EFI_ERROR(Status)) {
    KitPrint("VorQemuAttackAgentSmm: software SMI 0x%x %r\n", (UINT32)VOR_QEMU_ATTACK_SW_SMI, Status);
    return Status;
  }
  EFI_HANDLE Handle = nullptr;
  Status = gAgent.Smst->SmiHandlerRegister(AgentCommunicationHandler, &gVorQemuAttackAgentCommunicationGuid, &Handle);
  KitPrint("VorQemuAttackAgentSmm: canary at 0x%lx, handler registered %r\n", Canary, Status);
  return Status;
}
