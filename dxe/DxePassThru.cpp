#include "dxe/DxePassThru.h"

#include "Nvme/Identify.h"
#include "dxe/DxeBlockIo.h"
#include "transfer/Prp.h"
#include "transfer/ReadWriteCommand.h"

namespace {

// Bits 1:0 of every opcode, admin, NVM and vendor specific alike, say which
// way its data move.
constexpr UINT8 kDirectionMask = 0x03;
constexpr UINT8 kNoData = 0x00;
constexpr UINT8 kControllerToHost = 0x02;
constexpr UINT8 kBidirectional = 0x03;

constexpr UINT32 kBroadcastNsid = 0xFFFFFFFFU;
// A completion names its submission queue; no queue of ours has this one,
// so a completion still carrying it was never copied.
constexpr UINT16 kNoQueue = 0xFFFF;

// Admin commands a caller may not send on queues the SMM driver shares:
// the queue commands would take I/O queue pair 1 away from it (or create
// queues nobody serves), a shadow doorbell buffer would make the doorbell
// writes of both drivers go unread, and an Asynchronous Event Request
// would stay on the admin queue with its completion due in the slot the
// next command of either driver waits on, under an identifier neither
// driver takes for a request's (those are NvmeSmm's, which remembers the
// requests it leaves outstanding).
constexpr UINT8 kRefusedAdminOpcodes[] = {NVME_ADMIN_DELETE_IO_SQ,        NVME_ADMIN_CREATE_IO_SQ,
                                          NVME_ADMIN_DELETE_IO_CQ,        NVME_ADMIN_CREATE_IO_CQ,
                                          NVME_ADMIN_ASYNC_EVENT_REQUEST, NVME_ADMIN_DOORBELL_BUFFER_CONFIG};

BOOLEAN RefusedOnSharedAdminQueue(UINT8 Opcode) {
  for (UINT8 Refused : kRefusedAdminOpcodes) {
    if (Opcode == Refused)
      return TRUE;
  }
  return FALSE;
}

VOID Zero(VOID *Buffer, UINTN Length) {
  volatile UINT8 *P = (volatile UINT8 *)Buffer;
  for (UINTN I = 0; I < Length; I++)
    P[I] = 0;
}

NVME_PEER_PASS_THRU *FromPassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This) { return (NVME_PEER_PASS_THRU *)This; }

BOOLEAN Misaligned(const VOID *Buffer) { return ((UINTN)Buffer & (NVME_PEER_PASS_THRU_IO_ALIGN - 1)) != 0; }

// The peer's index of an active namespace, or its NamespaceCount.
UINT32 IndexOfNamespace(const NVME_DXE_PEER *Peer, UINT32 Nsid) {
  UINT32 Index = 0;
  while (Index < Peer->NamespaceCount && Peer->Namespaces[Index]->NamespaceId != Nsid)
    Index++;
  return Index;
}

// The caller's time-out in 100 ns units, in whole milliseconds (rounded
// up); 0 leaves the peer's own.
UINT32 TimeoutMsOf(UINT64 Timeout) {
  const UINT64 Ms = Timeout / 10000 + (Timeout % 10000 != 0 ? 1 : 0);
  return Ms > 0xFFFFFFFFULL ? 0xFFFFFFFFU : (UINT32)Ms;
}

// The most data one command may move: MDTS counts in units of the minimum
// memory page size (saturating, as both drivers count it: a limit past 64
// bits is none); 0 sets no limit.
UINT64 MaxTransferBytes(const NVME_DXE_PEER *Peer) {
  const UINT8 Mdts = Peer->IdentifyController[NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET];
  return Mdts == 0 ? ~0ULL : MdtsBytes(Peer->Controller->MemoryPageSizeMin, Mdts);
}

// NVM commands that move the data of their blocks: Write, Read, Compare.
constexpr UINT8 kNvmCompare = 0x05;
BOOLEAN MovesBlocks(const NVME_COMMAND_REQUEST *Request) {
  return Request->AdminCommand == 0 &&
         (Request->Opcode == NVME_IO_WRITE || Request->Opcode == NVME_IO_READ || Request->Opcode == kNvmCompare);
}

// What a command of Length bytes counts against MDTS, and what of it fits.
// A Read, Write or Compare on a served namespace counts its blocks as both
// drivers count them (MdtsBytesPerBlock: an interleaved format's metadata
// count also when PRACT keeps 8 bytes of protection information off the
// host, so the host's buffer holds less than MDTS is counted on); any other
// command counts the bytes it moves. *Fits: the bytes of the caller's buffer
// one command may carry, whole blocks for a block command.
BOOLEAN FitsMdts(const NVME_DXE_PEER *Peer, const NVME_COMMAND_REQUEST *Request, UINT32 Length, UINT32 *Fits) {
  const UINT64 Limit = MaxTransferBytes(Peer);
  const UINT32 Index = IndexOfNamespace(Peer, Request->Nsid);
  if (!MovesBlocks(Request) || Index == Peer->NamespaceCount) {
    *Fits = Length > Limit ? (UINT32)Limit : Length;
    return Length <= Limit;
  }
  const UINT64 Blocks = (Request->Cdw12 & NVME_RW_CDW12_NLB_MASK) + 1ULL;
  const UINT64 Counted = MdtsBytesPerBlock(Peer->Namespaces[Index], Peer->Media[Index]->BlockSize);
  const UINT64 HostBytes = Length / Blocks;  // each block's share of the caller's buffer
  const UINT64 BlocksThatFit = Limit / Counted;
  UINT64 FitBytes = BlocksThatFit < Blocks ? BlocksThatFit * HostBytes : Length;
  FitBytes = FitBytes < Limit ? FitBytes : Limit;
  *Fits = (UINT32)(FitBytes < Length ? FitBytes : Length);
  return Blocks <= BlocksThatFit && Length <= Limit;
}

// One of the caller's buffers, made reachable by the controller as a whole.
struct Mapped {
  UINT64 Device;
  VOID *Mapping;
};

// EFI_BAD_BUFFER_SIZE, with *Mappable, when the platform maps less of the
// buffer than the command must move.
EFI_STATUS MapWhole(NVME_PEER_ENVIRONMENT *Env, BOOLEAN DeviceWrites, VOID *Host, UINT32 Length, Mapped *Out,
                    UINT32 *Mappable) {
  Out->Device = (UINT64)(UINTN)Host;
  Out->Mapping = nullptr;
  if (Length == 0 || Env->Map == nullptr)
    return EFI_SUCCESS;
  UINTN Bytes = Length;
  EFI_STATUS Status = Env->Map(Env, DeviceWrites, (UINT64)(UINTN)Host, &Bytes, &Out->Device, &Out->Mapping);
  if (EFI_ERROR(Status))
    return EFI_DEVICE_ERROR;
  if (Bytes < Length) {
    *Mappable = (UINT32)Bytes;
    Status = EFI_BAD_BUFFER_SIZE;
  } else if ((Out->Device & (NVME_PEER_PASS_THRU_IO_ALIGN - 1)) != 0) {
    Status = EFI_DEVICE_ERROR;  // a bounce buffer off the dword boundary cannot be described
  }
  if (EFI_ERROR(Status) && Out->Mapping != nullptr && Env->Unmap != nullptr) {
    Env->Unmap(Env, Out->Mapping);
    Out->Mapping = nullptr;
  }
  return Status;
}

VOID Unmap(NVME_PEER_ENVIRONMENT *Env, Mapped *Buffer) {
  if (Buffer->Mapping != nullptr && Env->Unmap != nullptr)
    Env->Unmap(Env, Buffer->Mapping);
  Buffer->Mapping = nullptr;
}

// What the peer's command path answered, as a caller of the protocols
// hears it.
EFI_STATUS CallerStatus(EFI_STATUS Ran) {
  if (Ran == EFI_SUCCESS || Ran == EFI_TIMEOUT || Ran == EFI_DEVICE_ERROR)
    return Ran;
  return Ran == EFI_OUT_OF_RESOURCES ? EFI_NOT_READY : EFI_DEVICE_ERROR;
}

EFI_STATUS RunMapped(NVME_PEER_PASS_THRU *Self, NVME_COMMAND_REQUEST *Request, VOID *Data, UINT32 *DataLength,
                     VOID *Metadata, UINT32 MetadataLength, NVME_COMPLETION_ENTRY *Completion) {
  NVME_DXE_PEER *Peer = Self->Peer;
  NVME_PEER_ENVIRONMENT *Env = Peer->Env;
  const UINT8 Direction = Request->Opcode & kDirectionMask;
  const BOOLEAN DeviceWrites = Direction == kControllerToHost;
  const UINT32 Length = Direction == kNoData ? 0 : *DataLength;
  const UINT32 MetaLength = Direction == kNoData ? 0 : MetadataLength;

  Mapped DataMap, MetaMap;
  UINT32 Mappable = 0;
  EFI_STATUS Status = MapWhole(Env, DeviceWrites, Data, Length, &DataMap, &Mappable);
  if (Status == EFI_BAD_BUFFER_SIZE)
    *DataLength = Mappable;
  if (EFI_ERROR(Status))
    return Status;
  if (Length != 0) {
    UINT64 Covered = 0;
    const EFI_STATUS Built = BuildPrpEntriesInList(Peer->Controller, Request, Length, DataMap.Device, Self->PrpList,
                                                   Self->PrpListMapped, &Covered);
    if (EFI_ERROR(Built) || Covered < Length) {
      *DataLength = (UINT32)Covered;
      Unmap(Env, &DataMap);
      return EFI_BAD_BUFFER_SIZE;
    }
  }
  // Metadata go to one pointer: the buffer cannot be split.
  Status = MapWhole(Env, DeviceWrites, Metadata, MetaLength, &MetaMap, &Mappable);
  if (EFI_ERROR(Status)) {
    Unmap(Env, &DataMap);
    return Status == EFI_BAD_BUFFER_SIZE ? EFI_DEVICE_ERROR : Status;
  }
  if (MetaLength != 0)
    Request->MetadataPointer = MetaMap.Device;
  const EFI_STATUS Ran = NvmePeerRunCommand(Peer, Request, Completion);
  Unmap(Env, &MetaMap);
  Unmap(Env, &DataMap);
  return CallerStatus(Ran);
}

// ---- the protocol --------------------------------------------------------------------------
UINT32 Dword(const EFI_NVM_EXPRESS_COMMAND &Command, UINT8 Valid, UINT32 Value) {
  return (Command.Flags & Valid) ? Value : 0;
}

EFI_STATUS EFIAPI PassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                           EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT) {
  // Blocking only (no NONBLOCKIO attribute): the event is not used.
  NVME_PEER_PASS_THRU *Self = FromPassThru(This);
  if (Packet == nullptr || Packet->NvmeCmd == nullptr || Packet->NvmeCompletion == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Packet->QueueType != EFI_NVME_ADMIN_QUEUE && Packet->QueueType != EFI_NVME_IO_QUEUE)
    return EFI_INVALID_PARAMETER;
  if ((Packet->TransferLength != 0 && (Packet->TransferBuffer == nullptr || Misaligned(Packet->TransferBuffer))) ||
      (Packet->MetadataLength != 0 && (Packet->MetadataBuffer == nullptr || Misaligned(Packet->MetadataBuffer))))
    return EFI_INVALID_PARAMETER;
  const BOOLEAN Admin = Packet->QueueType == EFI_NVME_ADMIN_QUEUE;
  // The caller's command is read once, here.
  const EFI_NVM_EXPRESS_COMMAND Command = *Packet->NvmeCmd;
  const UINT8 Opcode = (UINT8)(Command.Cdw0 & EFI_NVME_CDW0_OPCODE_MASK);
  // NVM commands name the namespace they work on; 0 names none.
  if (!Admin && NamespaceId == 0)
    return EFI_INVALID_PARAMETER;
  // The second command of a fused pair must follow the first in the queue
  // before the doorbell moves; commands here go one at a time.
  if ((Command.Cdw0 & EFI_NVME_CDW0_FUSE_MASK) != 0 || (Admin && RefusedOnSharedAdminQueue(Opcode)))
    return EFI_UNSUPPORTED;
  // One mapping serves one direction: data both ways would need a common
  // buffer of the caller's.
  if ((Opcode & kDirectionMask) == kBidirectional && (Packet->TransferLength != 0 || Packet->MetadataLength != 0))
    return EFI_UNSUPPORTED;

  NVME_COMMAND_REQUEST Request;
  Zero(&Request, sizeof Request);
  Request.Opcode = Opcode;
  Request.Nsid = NamespaceId;
  Request.Cdw2 = Dword(Command, EFI_NVME_CDW2_VALID, Command.Cdw2);
  Request.Cdw3 = Dword(Command, EFI_NVME_CDW3_VALID, Command.Cdw3);
  Request.Cdw10 = Dword(Command, EFI_NVME_CDW10_VALID, Command.Cdw10);
  Request.Cdw11 = Dword(Command, EFI_NVME_CDW11_VALID, Command.Cdw11);
  Request.Cdw12 = Dword(Command, EFI_NVME_CDW12_VALID, Command.Cdw12);
  Request.Cdw13 = Dword(Command, EFI_NVME_CDW13_VALID, Command.Cdw13);
  Request.Cdw14 = Dword(Command, EFI_NVME_CDW14_VALID, Command.Cdw14);
  Request.Cdw15 = Dword(Command, EFI_NVME_CDW15_VALID, Command.Cdw15);
  Request.AdminCommand = Admin ? 1 : 0;

  UINT32 Length = Packet->TransferLength;
  NVME_COMPLETION_ENTRY Completion;
  BOOLEAN Posted = FALSE;
  const EFI_STATUS Status =
      NvmePeerRunCallerCommand(Self, &Request, Packet->TransferBuffer, &Length, Packet->MetadataBuffer,
                               Packet->MetadataLength, Packet->CommandTimeout, &Completion, &Posted);
  if (Status == EFI_BAD_BUFFER_SIZE)
    Packet->TransferLength = Length;
  if (Posted) {
    EFI_NVM_EXPRESS_COMPLETION *Out = Packet->NvmeCompletion;
    Out->DW0 = Completion.Dw0;
    Out->DW1 = Completion.Dw1;
    Out->DW2 = (UINT32)Completion.SqHead | ((UINT32)Completion.SqId << 16);
    Out->DW3 = (UINT32)Completion.CommandId | ((UINT32)Completion.Status << 16);
  }
  return Status;
}

// Namespaces in ascending identifiers, whatever order the peer found them in.
EFI_STATUS EFIAPI GetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 *NamespaceId) {
  const NVME_DXE_PEER *Peer = FromPassThru(This)->Peer;
  if (NamespaceId == nullptr)
    return EFI_INVALID_PARAMETER;
  const UINT32 After = *NamespaceId;
  if (After != kBroadcastNsid && IndexOfNamespace(Peer, After) == Peer->NamespaceCount)
    return EFI_INVALID_PARAMETER;
  BOOLEAN Found = FALSE;
  UINT32 Next = 0;
  for (UINT32 Index = 0; Index < Peer->NamespaceCount; Index++) {
    const UINT32 Nsid = Peer->Namespaces[Index]->NamespaceId;
    if ((After == kBroadcastNsid || Nsid > After) && (!Found || Nsid < Next)) {
      Next = Nsid;
      Found = TRUE;
    }
  }
  if (!Found)
    return EFI_NOT_FOUND;
  *NamespaceId = Next;
  return EFI_SUCCESS;
}

// The namespace's NVMe node followed by an end node, so that the answer is
// a device path of its own as well as the node a caller appends.
EFI_STATUS EFIAPI BuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                                  EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  NVME_DXE_PEER *Peer = FromPassThru(This)->Peer;
  if (DevicePath == nullptr)
    return EFI_INVALID_PARAMETER;
  const UINT32 Index = IndexOfNamespace(Peer, NamespaceId);
  if (Index == Peer->NamespaceCount)
    return EFI_NOT_FOUND;
  NVME_PEER_ENVIRONMENT *Env = Peer->Env;
  VOID *Path = nullptr;
  if (Env->AllocatePool == nullptr || EFI_ERROR(Env->AllocatePool(Env, NVME_PEER_NAMESPACE_PATH_SIZE(0), &Path)))
    return EFI_OUT_OF_RESOURCES;
  NvmePeerBuildNamespacePath(Path, nullptr, 0, Peer, Index);
  *DevicePath = (EFI_DEVICE_PATH_PROTOCOL *)Path;
  return EFI_SUCCESS;
}

// A node names one of our namespaces when its NSID and EUI-64 are that
// namespace's, as BuildDevicePath makes them.
EFI_STATUS EFIAPI GetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                               UINT32 *NamespaceId) {
  const NVME_DXE_PEER *Peer = FromPassThru(This)->Peer;
  if (DevicePath == nullptr || NamespaceId == nullptr)
    return EFI_INVALID_PARAMETER;
  if (DevicePath->Type != EFI_DEVICE_PATH_TYPE_MESSAGING ||
      DevicePath->SubType != EFI_DEVICE_PATH_SUBTYPE_NVME_NAMESPACE ||
      (DevicePath->Length[0] | (DevicePath->Length[1] << 8)) != sizeof(NVME_NAMESPACE_DEVICE_PATH))
    return EFI_UNSUPPORTED;
  const NVME_NAMESPACE_DEVICE_PATH *Node = (const NVME_NAMESPACE_DEVICE_PATH *)DevicePath;
  const UINT32 Index = IndexOfNamespace(Peer, Node->NamespaceId);
  if (Index == Peer->NamespaceCount)
    return EFI_NOT_FOUND;
  const UINT8 *Eui64 = &Peer->Namespaces[Index]->IdentifyNamespaceData[NVME_IDNS_EUI64_OFFSET];
  for (UINT32 I = 0; I < NVME_IDNS_EUI64_SIZE; I++) {
    if (Node->NamespaceEui64[I] != Eui64[I])
      return EFI_NOT_FOUND;
  }
  *NamespaceId = Node->NamespaceId;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI NvmePeerInitPassThru(NVME_PEER_PASS_THRU *Self, NVME_DXE_PEER *Peer) {
  Zero(Self, sizeof *Self);
  NVME_PEER_ENVIRONMENT *Env = Peer->Env;
  UINT64 List = 0, ListMapped = 0;
  VOID *Mapping = nullptr;
  if (EFI_ERROR(Env->AllocatePages(Env, 1, &List)) || List == 0)
    return EFI_OUT_OF_RESOURCES;
  // The controller reads the list: it is mapped for it like the peer's own
  // list pages, for as long as the controller is served.
  ListMapped = List;
  if (Env->MapCommon != nullptr && EFI_ERROR(Env->MapCommon(Env, List, 1, &ListMapped, &Mapping))) {
    if (Env->FreePages != nullptr)
      Env->FreePages(Env, List, 1);
    return EFI_OUT_OF_RESOURCES;
  }
  Self->Signature = NVME_PEER_PASS_THRU_SIGNATURE;
  Self->Peer = Peer;
  Self->PrpList = (UINT8 *)(UINTN)List;
  Self->PrpListMapped = ListMapped;
  Self->Mode.Attributes =
      EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM;
  Self->Mode.IoAlign = NVME_PEER_PASS_THRU_IO_ALIGN;
  Self->Mode.NvmeVersion = Peer->Version;
  Self->PassThru.Mode = &Self->Mode;
  Self->PassThru.PassThru = PassThru;
  Self->PassThru.GetNextNamespace = GetNextNamespace;
  Self->PassThru.BuildDevicePath = BuildDevicePath;
  Self->PassThru.GetNamespace = GetNamespace;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmePeerRunCallerCommand(NVME_PEER_PASS_THRU *Self, NVME_COMMAND_REQUEST *Request, VOID *Data,
                                           UINT32 *DataLength, VOID *Metadata, UINT32 MetadataLength, UINT64 Timeout,
                                           NVME_COMPLETION_ENTRY *Completion, BOOLEAN *Posted) {
  NVME_DXE_PEER *Peer = Self->Peer;
  *Posted = FALSE;
  UINT32 Fits = 0;
  if ((Request->Opcode & kDirectionMask) != kNoData && !FitsMdts(Peer, Request, *DataLength, &Fits)) {
    *DataLength = Fits;
    return EFI_BAD_BUFFER_SIZE;
  }
  Request->QueueId = Request->AdminCommand != 0 ? 0 : Peer->Controller->IoQueueId;
  Request->TimeoutMs = TimeoutMsOf(Timeout);
  Zero(Completion, sizeof *Completion);
  Completion->SqId = kNoQueue;

  NVME_PEER_ENVIRONMENT *Env = Peer->Env;
  const UINTN Token = Env->Enter != nullptr ? Env->Enter(Env) : 0;
  const EFI_STATUS Status = RunMapped(Self, Request, Data, DataLength, Metadata, MetadataLength, Completion);
  if (Env->Leave != nullptr)
    Env->Leave(Env, Token);
  *Posted = Completion->SqId == Request->QueueId;
  return Status;
}
