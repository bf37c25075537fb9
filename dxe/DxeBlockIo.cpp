#include "dxe/DxeBlockIo.h"

#include "Nvme/Identify.h"
#include "transfer/ReadWriteCommand.h"

namespace {

constexpr UINT32 kPrpListEntries = NVME_PRP_LIST_PAGE_SIZE / sizeof(UINT64);

VOID BlockZero(VOID *Buffer, UINTN Length) {
  volatile UINT8 *P = (volatile UINT8 *)Buffer;
  for (UINTN I = 0; I < Length; I++)
    P[I] = 0;
}

VOID BlockCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *D = (UINT8 *)Destination;
  const UINT8 *S = (const UINT8 *)Source;
  for (UINTN I = 0; I < Length; I++)
    D[I] = S[I];
}

UINT32 Min32(UINT64 A, UINT64 B) { return (UINT32)(A < B ? A : B); }

NVME_PEER_BLOCK_DEVICE *FromBlockIo(EFI_BLOCK_IO_PROTOCOL *This) { return (NVME_PEER_BLOCK_DEVICE *)This; }
NVME_PEER_BLOCK_DEVICE *FromBlockIo2(EFI_BLOCK_IO2_PROTOCOL *This) {
  return (NVME_PEER_BLOCK_DEVICE *)((UINT8 *)This - __builtin_offsetof(NVME_PEER_BLOCK_DEVICE, BlockIo2));
}

NVME_NAMESPACE_RECORD *NamespaceOf(const NVME_PEER_BLOCK_DEVICE *Device) {
  return Device->Peer->Namespaces[Device->NamespaceIndex];
}

// The most blocks one command may move: MDTS counts the data and an
// interleaved format's metadata (MdtsBytesPerBlock) in units of the minimum
// page size; the
// PRP list is one page, never chained; separate metadata and bounced blocks
// must fit their buffers.
UINT32 BlocksPerCommand(const NVME_DXE_PEER *Peer, const NVME_NAMESPACE_RECORD *Ns, METADATA_ROUTE Route,
                        UINT32 BlockSize) {
  const UINT64 WireBytes = WireBytesPerBlock(Ns, Route, BlockSize);
  UINT32 Blocks = (UINT32)kNvmeMaxBlocksPerCommand;
  const UINT8 Mdts = Peer->IdentifyController[NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET];
  if (Mdts != 0) {
    Blocks = Min32(Blocks, MdtsBytes(Peer->Controller->MemoryPageSizeMin, Mdts) / MdtsBytesPerBlock(Ns, BlockSize));
  }
  // A buffer of up to kPrpListEntries pages needs at most that many list
  // entries after its first, partial page, wherever it starts.
  Blocks = Min32(Blocks, (UINT64)kPrpListEntries * Peer->PageSize / WireBytes);
  if (Route == kThroughBounce) {
    Blocks = Min32(Blocks, Ns->ExtendedLBAMappedSize / WireBytes);
  } else if (Route == kThroughSeparate) {
    Blocks = Min32(Blocks, Ns->MetaDataBlockMappedSize / MetadataBytesPerBlock(Ns));
  }
  return Blocks;
}

// The checks of a Block I/O request before anything moves, in the order
// the UEFI Block I/O protocol gives its status codes.
EFI_STATUS CheckRequest(const NVME_PEER_BLOCK_DEVICE *Device, BOOLEAN Write, UINT32 MediaId, UINT64 Lba,
                        UINTN BufferSize, const VOID *Buffer) {
  const EFI_BLOCK_IO_MEDIA *Media = Device->BlockIo.Media;
  if (!Media->MediaPresent)
    return EFI_NO_MEDIA;
  if (MediaId != Media->MediaId)
    return EFI_MEDIA_CHANGED;
  if (Write && Media->ReadOnly)
    return EFI_WRITE_PROTECTED;
  if (Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  if (BufferSize == 0)
    return EFI_SUCCESS;
  if (BufferSize % Media->BlockSize != 0)
    return EFI_BAD_BUFFER_SIZE;
  const UINT64 Blocks = BufferSize / Media->BlockSize;
  if (Lba > Media->LastBlock || Blocks - 1 > Media->LastBlock - Lba)
    return EFI_INVALID_PARAMETER;
  if (Media->IoAlign > 1 && ((UINTN)Buffer % Media->IoAlign) != 0)
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// One command's worth of blocks at a device address the controller reaches.
EFI_STATUS MoveStep(NVME_PEER_BLOCK_DEVICE *Device, BOOLEAN Write, UINT64 Lba, UINT32 Blocks, UINT64 DeviceAddress) {
  if (Write && Device->Route == kThroughSeparate)
    BlockZero(NamespaceOf(Device)->MetaDataBlock, (UINTN)Blocks * Device->MetadataSize);
  return NvmePeerReadWrite(Device->Peer, Device->NamespaceIndex, Write ? NVME_IO_WRITE : NVME_IO_READ, Lba, Blocks,
                           DeviceAddress);
}

// Blocks with inline metadata go through the namespace's interleave buffer:
// Block I/O carries data only, so metadata is written as zeros and dropped
// on reads.
EFI_STATUS MoveBounced(NVME_PEER_BLOCK_DEVICE *Device, BOOLEAN Write, UINT64 Lba, UINT32 Blocks, UINT8 *Buffer) {
  NVME_NAMESPACE_RECORD *Ns = NamespaceOf(Device);
  const UINTN Stride = (UINTN)Device->BlockSize + Device->MetadataSize;
  if (Write) {
    for (UINT32 B = 0; B < Blocks; B++) {
      BlockCopy(Ns->ExtendedLBA + B * Stride, Buffer + (UINTN)B * Device->BlockSize, Device->BlockSize);
      BlockZero(Ns->ExtendedLBA + B * Stride + Device->BlockSize, Device->MetadataSize);
    }
  }
  const EFI_STATUS Status = MoveStep(Device, Write, Lba, Blocks, Ns->ExtendedLBAMapped);
  if (!Write && !EFI_ERROR(Status)) {
    for (UINT32 B = 0; B < Blocks; B++)
      BlockCopy(Buffer + (UINTN)B * Device->BlockSize, Ns->ExtendedLBA + B * Stride, Device->BlockSize);
  }
  return Status;
}

// The caller's buffer, mapped for the controller piece by piece.
EFI_STATUS MoveMapped(NVME_PEER_BLOCK_DEVICE *Device, BOOLEAN Write, UINT64 Lba, UINT64 Blocks, UINT8 *Buffer) {
  NVME_PEER_ENVIRONMENT *Env = Device->Peer->Env;
  while (Blocks != 0) {
    UINTN Bytes = (UINTN)(Blocks * Device->BlockSize);
    UINT64 DeviceAddress = (UINT64)(UINTN)Buffer;
    VOID *Mapping = nullptr;
    if (Env->Map != nullptr) {
      const EFI_STATUS Mapped = Env->Map(Env, !Write, (UINT64)(UINTN)Buffer, &Bytes, &DeviceAddress, &Mapping);
      if (EFI_ERROR(Mapped))
        return Mapped;
    }
    const UINT64 MappedBlocks = Bytes / Device->BlockSize;
    // A mapping too short for one block, or one that moved the buffer off
    // the dword boundary a PRP needs, cannot carry a command.
    EFI_STATUS Status = EFI_SUCCESS;
    if (MappedBlocks == 0 || MappedBlocks > Blocks || (DeviceAddress & 3) != 0) {
      Status = EFI_DEVICE_ERROR;
    }
    UINT64 Done = 0;
    while (!EFI_ERROR(Status) && Done < MappedBlocks) {
      const UINT32 Step = Min32(MappedBlocks - Done, Device->MaxBlocksPerCommand);
      Status = MoveStep(Device, Write, Lba + Done, Step, DeviceAddress + Done * Device->BlockSize);
      Done += Step;
    }
    if (Env->Unmap != nullptr && Mapping != nullptr)
      Env->Unmap(Env, Mapping);
    if (EFI_ERROR(Status))
      return Status;
    Lba += MappedBlocks;
    Blocks -= MappedBlocks;
    Buffer += MappedBlocks * Device->BlockSize;
  }
  return EFI_SUCCESS;
}

// Moves a checked request. Callers of this peer take the queues one at a time.
EFI_STATUS MoveRequest(NVME_PEER_BLOCK_DEVICE *Device, BOOLEAN Write, UINT64 Lba, UINTN BufferSize, VOID *Buffer) {
  if (BufferSize == 0)
    return EFI_SUCCESS;
  NVME_PEER_ENVIRONMENT *Env = Device->Peer->Env;
  const UINTN Token = Env->Enter != nullptr ? Env->Enter(Env) : 0;
  const UINT64 Blocks = BufferSize / Device->BlockSize;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Device->Route == kThroughBounce) {
    for (UINT64 Done = 0; Done < Blocks && !EFI_ERROR(Status);) {
      const UINT32 Step = Min32(Blocks - Done, Device->MaxBlocksPerCommand);
      Status = MoveBounced(Device, Write, Lba + Done, Step, (UINT8 *)Buffer + Done * Device->BlockSize);
      Done += Step;
    }
  } else {
    Status = MoveMapped(Device, Write, Lba, Blocks, (UINT8 *)Buffer);
  }
  if (Env->Leave != nullptr)
    Env->Leave(Env, Token);
  // A command that timed out, a controller that failed, a mapping refused:
  // to a Block I/O caller each is the device's error.
  return EFI_ERROR(Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS Flush(NVME_PEER_BLOCK_DEVICE *Device) {
  if (!Device->BlockIo.Media->WriteCaching)
    return EFI_SUCCESS;  // no volatile cache: every completed write is on the medium
  NVME_PEER_ENVIRONMENT *Env = Device->Peer->Env;
  const UINTN Token = Env->Enter != nullptr ? Env->Enter(Env) : 0;
  NVME_COMMAND_REQUEST Request;
  BlockZero(&Request, sizeof Request);
  Request.Opcode = NVME_IO_FLUSH;
  Request.Nsid = NamespaceOf(Device)->NamespaceId;
  Request.QueueId = Device->Peer->Controller->IoQueueId;
  Request.TimeoutMs = Device->Peer->Options.IoTimeoutMs;
  NVME_COMPLETION_ENTRY Completion;
  const EFI_STATUS Status = NvmePeerRunCommand(Device->Peer, &Request, &Completion);
  if (Env->Leave != nullptr)
    Env->Leave(Env, Token);
  return EFI_ERROR(Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// ---- Block I/O ---------------------------------------------------------------------------
// A reset resets the controller the namespace lives on: with extended
// verification always, otherwise when it needs it (a command of ours was
// lost and the reset after it failed, or another driver took the controller
// off its queues). Either way it comes back on the same queue pages, which
// the SMM driver's records name. EFI_DEVICE_ERROR when it does not.
EFI_STATUS Reset(NVME_PEER_BLOCK_DEVICE *Device, BOOLEAN ExtendedVerification) {
  NVME_PEER_ENVIRONMENT *Env = Device->Peer->Env;
  const UINTN Token = Env->Enter != nullptr ? Env->Enter(Env) : 0;
  const EFI_STATUS Status = ExtendedVerification ? NvmePeerReset(Device->Peer) : NvmePeerResume(Device->Peer);
  if (Env->Leave != nullptr)
    Env->Leave(Env, Token);
  return EFI_ERROR(Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return Reset(FromBlockIo(This), ExtendedVerification);
}

EFI_STATUS EFIAPI BlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Lba, UINTN BufferSize, VOID *Buffer) {
  NVME_PEER_BLOCK_DEVICE *Device = FromBlockIo(This);
  const EFI_STATUS Status = CheckRequest(Device, FALSE, MediaId, Lba, BufferSize, Buffer);
  return EFI_ERROR(Status) ? Status : MoveRequest(Device, FALSE, Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI BlockWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Lba, UINTN BufferSize, VOID *Buffer) {
  NVME_PEER_BLOCK_DEVICE *Device = FromBlockIo(This);
  const EFI_STATUS Status = CheckRequest(Device, TRUE, MediaId, Lba, BufferSize, Buffer);
  return EFI_ERROR(Status) ? Status : MoveRequest(Device, TRUE, Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI BlockFlush(EFI_BLOCK_IO_PROTOCOL *This) { return Flush(FromBlockIo(This)); }

// ---- Block I/O 2 -------------------------------------------------------------------------
// Requests run to completion inside the call. With a token event the
// outcome goes into the token and the event is signalled before the call
// returns; a request refused by its checks signals nothing.
EFI_STATUS Complete(NVME_PEER_BLOCK_DEVICE *Device, EFI_BLOCK_IO2_TOKEN *Token, EFI_STATUS Outcome) {
  if (Token == nullptr || Token->Event == nullptr)
    return Outcome;
  Token->TransactionStatus = Outcome;
  NVME_PEER_ENVIRONMENT *Env = Device->Peer->Env;
  if (Env->SignalEvent != nullptr)
    Env->SignalEvent(Env, Token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockReset2(EFI_BLOCK_IO2_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return Reset(FromBlockIo2(This), ExtendedVerification);
}

EFI_STATUS EFIAPI BlockRead2(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, UINT64 Lba, EFI_BLOCK_IO2_TOKEN *Token,
                             UINTN BufferSize, VOID *Buffer) {
  NVME_PEER_BLOCK_DEVICE *Device = FromBlockIo2(This);
  const EFI_STATUS Status = CheckRequest(Device, FALSE, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(Status))
    return Status;
  return Complete(Device, Token, MoveRequest(Device, FALSE, Lba, BufferSize, Buffer));
}

EFI_STATUS EFIAPI BlockWrite2(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, UINT64 Lba, EFI_BLOCK_IO2_TOKEN *Token,
                              UINTN BufferSize, VOID *Buffer) {
  NVME_PEER_BLOCK_DEVICE *Device = FromBlockIo2(This);
  const EFI_STATUS Status = CheckRequest(Device, TRUE, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(Status))
    return Status;
  return Complete(Device, Token, MoveRequest(Device, TRUE, Lba, BufferSize, Buffer));
}

EFI_STATUS EFIAPI BlockFlush2(EFI_BLOCK_IO2_PROTOCOL *This, EFI_BLOCK_IO2_TOKEN *Token) {
  NVME_PEER_BLOCK_DEVICE *Device = FromBlockIo2(This);
  return Complete(Device, Token, Flush(Device));
}

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return (UINT16)(Node->Length[0] | (Node->Length[1] << 8)); }
VOID SetNodeLength(EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 Length) {
  Node->Length[0] = (UINT8)Length;
  Node->Length[1] = (UINT8)(Length >> 8);
}

}  // namespace

EFI_STATUS EFIAPI NvmePeerInitBlockDevice(NVME_PEER_BLOCK_DEVICE *Device, NVME_DXE_PEER *Peer, UINT32 Index) {
  if (Index >= Peer->NamespaceCount)
    return EFI_INVALID_PARAMETER;
  BlockZero(Device, sizeof *Device);
  NVME_NAMESPACE_RECORD *Ns = Peer->Namespaces[Index];
  const METADATA_ROUTE Route = MetadataRoute(Ns);
  if (!RecordServesRoute(Ns, Route))
    return EFI_UNSUPPORTED;

  Device->Signature = NVME_PEER_BLOCK_DEVICE_SIGNATURE;
  Device->Peer = Peer;
  Device->NamespaceIndex = Index;
  Device->BlockSize = Peer->Media[Index]->BlockSize;
  Device->Route = Route;
  Device->MetadataSize = Route == kDataOnly ? 0 : MetadataBytesPerBlock(Ns);
  Device->MaxBlocksPerCommand = BlocksPerCommand(Peer, Ns, Route, Device->BlockSize);

  Device->BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  Device->BlockIo.Media = Peer->Media[Index];
  Device->BlockIo.Reset = (VOID *)BlockReset;
  Device->BlockIo.ReadBlocks = (VOID *)BlockRead;
  Device->BlockIo.WriteBlocks = (VOID *)BlockWrite;
  Device->BlockIo.FlushBlocks = (VOID *)BlockFlush;
  Device->BlockIo2.Media = Peer->Media[Index];
  Device->BlockIo2.Reset = BlockReset2;
  Device->BlockIo2.ReadBlocksEx = BlockRead2;
  Device->BlockIo2.WriteBlocksEx = BlockWrite2;
  Device->BlockIo2.FlushBlocksEx = BlockFlush2;
  Ns->NvmeBlockIO = Device->BlockIo;
  return EFI_SUCCESS;
}

UINTN EFIAPI NvmePeerDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxBytes) {
  UINTN Size = 0;
  for (;;) {
    if (MaxBytes - Size < sizeof(EFI_DEVICE_PATH_PROTOCOL))
      return 0;
    const EFI_DEVICE_PATH_PROTOCOL *Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Path + Size);
    if (Node->Type == EFI_DEVICE_PATH_TYPE_END && Node->SubType == EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE)
      return Size;
    const UINT16 Length = NodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > MaxBytes - Size)
      return 0;
    Size += Length;
  }
}

VOID EFIAPI NvmePeerBuildNamespacePath(VOID *Out, const EFI_DEVICE_PATH_PROTOCOL *Parent, UINTN ParentSize,
                                       const NVME_DXE_PEER *Peer, UINT32 Index) {
  UINT8 *P = (UINT8 *)Out;
  BlockCopy(P, Parent, ParentSize);
  NVME_NAMESPACE_DEVICE_PATH *Node = (NVME_NAMESPACE_DEVICE_PATH *)(P + ParentSize);
  Node->Header.Type = EFI_DEVICE_PATH_TYPE_MESSAGING;
  Node->Header.SubType = EFI_DEVICE_PATH_SUBTYPE_NVME_NAMESPACE;
  SetNodeLength(&Node->Header, sizeof(NVME_NAMESPACE_DEVICE_PATH));
  const NVME_NAMESPACE_RECORD *Ns = Peer->Namespaces[Index];
  Node->NamespaceId = Ns->NamespaceId;
  BlockCopy(Node->NamespaceEui64, &Ns->IdentifyNamespaceData[NVME_IDNS_EUI64_OFFSET], NVME_IDNS_EUI64_SIZE);
  EFI_DEVICE_PATH_PROTOCOL *End = (EFI_DEVICE_PATH_PROTOCOL *)(Node + 1);
  End->Type = EFI_DEVICE_PATH_TYPE_END;
  End->SubType = EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE;
  SetNodeLength(End, sizeof(EFI_DEVICE_PATH_PROTOCOL));
}
