// Block read and write: the request is tested the way the UEFI Block I/O
// services test theirs, then moved in steps of one NVMe Read or Write each,
// every step as large as the controller, one PRP list, the 16-bit block count
// and the metadata buffer in use allow.
//
// Metadata never reaches the caller. Namespaces formatted with metadata
// interleaved after each block's data (extended LBA) pass their data through
// the namespace's ExtendedLBA buffer; those with separate metadata point the
// controller at MetaDataBlock. Which of the two a namespace uses follows from
// its format; the record only says where the buffers are. Writes send zeroed
// metadata, reads drop it. On a namespace formatted with protection
// information the controller generates it (PRACT), from the reference tag
// each command carries.
#include "transfer/BlockTransfer.h"

#include "Nvme/Identify.h"
#include "core/Bytes.h"
#include "core/SharedBuffers.h"
#include "engine/CommandEngine.h"
#include "transfer/Prp.h"
#include "transfer/ReadWriteCommand.h"

namespace {

// Without an MDTS the controller sets no limit; a step is then 1024 blocks.
constexpr UINT64 kBlocksPerStepWithoutMdts = 1024;

// The metadata buffers' sizes come from the DXE side, but only 2 MiB of
// each was validated at hand-off.
inline UINT64 UsableMetadataBytes(UINT64 MappedSize) {
  return MappedSize < NVME_METADATA_BUFFER_SIZE ? MappedSize : NVME_METADATA_BUFFER_SIZE;
}

inline UINT64 Smaller(UINT64 A, UINT64 B) { return A < B ? A : B; }

// The most whole blocks one command may carry, each block counting
// MdtsBytes against MDTS (its data, and the metadata of an interleaved
// format).
inline __attribute__((always_inline)) UINT64 StepLimit(const NVME_CONTROLLER_RECORD *Controller, UINT64 MdtsBytesEach) {
  const UINT8 Mdts = IdentifyDataOf(Controller).Mdts;
  const UINT64 Blocks =
      Mdts == 0 ? kBlocksPerStepWithoutMdts : MdtsBytes(Controller->MemoryPageSizeMin, Mdts) / MdtsBytesEach;
  return Smaller(Blocks, kNvmeMaxBlocksPerCommand);
}

// A command that holds its opcode and nothing else, the state of the
// command record until a step's PRPs stand: a step that fails there leaves
// no half-built command behind.
inline void ClearCommand(NVME_COMMAND_REQUEST *Command, UINT8 Opcode) {
  *Command = {};
  Command->Opcode = Opcode;
}

// Moves a request that passed the Block I/O tests in steps of one command
// each: metadata through the namespace's buffers, PRP lists, MDTS. Buffer
// and Opcode come fifth and sixth, where NvmeReadWriteBlocks received them,
// so that the call is a jump in either calling convention.
__attribute__((noinline)) EFI_STATUS MoveInSteps(NVME_NAMESPACE_RECORD *Namespace, UINT64 Lba, UINT64 BlocksLeft,
                                                 UINT64 BlockSize, UINT64 Buffer, UINT8 Opcode) {
  NVME_CONTROLLER_RECORD *Controller = Namespace->Controller;
  // Most namespaces move no metadata: their geometry is the block.
  const METADATA_ROUTE Route = MetadataRoute(Namespace);
  UINT8 *Bounce = nullptr;
  UINT8 *Separate = nullptr;
  UINT64 MetadataBytes = 0;
  UINT64 MetadataPointer = 0;
  UINT64 WireBytes = BlockSize;
  if (Route == kThroughBounce) {
    // Bytes of the controller's buffer per block: data, then its metadata.
    MetadataBytes = MetadataBytesPerBlock(Namespace);
    Bounce = Namespace->ExtendedLBA;
    WireBytes += MetadataBytes;
  } else if (Route == kThroughSeparate) {
    MetadataBytes = MetadataBytesPerBlock(Namespace);
    Separate = Namespace->MetaDataBlock;
    MetadataPointer = Namespace->MetaDataBlockMapped;
  }
  UINT64 MaxBlocks = StepLimit(Controller, MdtsBytesPerBlock(Namespace, BlockSize));
  if (Bounce != nullptr) {
    MaxBlocks = Smaller(MaxBlocks, UsableMetadataBytes(Namespace->ExtendedLBAMappedSize) / WireBytes);
  }
  // A separate buffer holds only the metadata; the data go to the caller's
  // buffer. The controller writes (or reads) each block's metadata there:
  // they must stay inside the validated bytes whatever the format says.
  if (Separate != nullptr) {
    MaxBlocks = Smaller(MaxBlocks, UsableMetadataBytes(Namespace->MetaDataBlockMappedSize) / MetadataBytes);
  }
  // Not one block fits what a single command may carry: nothing is sent.
  if (MaxBlocks == 0) {
    return EFI_BAD_BUFFER_SIZE;
  }

  NVME_COMMAND_REQUEST *Request = Controller->CommandRequest;
  UINT64 Position = Buffer;
  UINT64 Block = Lba;

  do {
    UINT64 Blocks = Smaller(BlocksLeft, MaxBlocks);
    UINT64 Length = Blocks * WireBytes;
    const UINT64 Target = Bounce != nullptr ? Namespace->ExtendedLBAMapped : Position;

    ClearCommand(Request, Opcode);
    UINT64 Covered;
    EFI_STATUS Status = BuildPrpEntries(Controller, Request, Length, Target, Namespace, &Covered);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Covered < Length) {
      // One PRP list ran out: this step moves the whole blocks it covers and
      // the next step goes on from there.
      Blocks = Covered / WireBytes;
      if (Blocks == 0) {
        return EFI_BAD_BUFFER_SIZE;
      }
      if (Blocks * WireBytes != Covered) {
        Length = Blocks * WireBytes;
        Status = BuildPrpEntries(Controller, Request, Length, Target, Namespace, &Covered);
        if (EFI_ERROR(Status)) {
          return Status;
        }
      }
    }
    BuildReadWrite(Request, Namespace, Opcode, Block, Blocks, MetadataPointer, Request->Prp1, Request->Prp2,
                   kSmmCommandTimeoutMs);

    if (Opcode == NVME_IO_WRITE) {
      if (Bounce != nullptr) {
        for (UINT64 Index = 0; Index < Blocks; Index++) {
          UINT8 *Slot = Bounce + Index * WireBytes;
          CopyBytes(Slot, (const VOID *)(UINTN)(Position + Index * BlockSize), BlockSize);
          ZeroBytes(Slot + BlockSize, MetadataBytes);
        }
      } else if (Separate != nullptr) {
        ZeroBytes(Separate, Blocks * MetadataBytes);
      }
    }

    // The status is all a step needs of its completion.
    Status = RunNvmeCommandOnRecords(Controller, Request, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }

    if (Opcode == NVME_IO_READ && Bounce != nullptr) {
      for (UINT64 Index = 0; Index < Blocks; Index++) {
        CopyBytes((VOID *)(UINTN)(Position + Index * BlockSize), Bounce + Index * WireBytes, BlockSize);
      }
    }

    Block += Blocks;
    Position += Blocks * BlockSize;
    BlocksLeft -= Blocks;
  } while (BlocksLeft != 0);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS NvmeReadWriteBlocks(NVME_NAMESPACE_RECORD *Namespace, UINT32 MediaId, UINT64 Lba, UINT64 BufferSize,
                               UINT64 Buffer, UINT8 Opcode) {
  const EFI_BLOCK_IO_MEDIA *Media = Namespace->NvmeBlockIO.Media;
  if (MediaId != Media->MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (BufferSize == 0) {
    return EFI_SUCCESS;
  }
  // A true remainder: an alignment that is not a power of two holds too.
  if (Media->IoAlign > 1 && Buffer % Media->IoAlign != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 BlockSize = Media->BlockSize;
  if (BlockSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 Blocks = BufferSize / BlockSize;
  if (BufferSize % BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (!BlocksInsideMedia(Lba, Blocks, Media->LastBlock)) {
    return EFI_INVALID_PARAMETER;
  }
  const METADATA_ROUTE Route = MetadataRoute(Namespace);
  if (!RecordServesRoute(Namespace, Route)) {
    return EFI_UNSUPPORTED;
  }
  // The caller's buffer becomes PRP entry 1 unless the data pass through the
  // bounce buffer, whatever alignment the media claims to need.
  if (Route != kThroughBounce && !DwordAligned(Buffer)) {
    return EFI_INVALID_PARAMETER;
  }
  // The buffer may not be any of the driver's own shared structures; only
  // the controller's legacy bounce buffer (LegacyNvmeBuffer), through which
  // the legacy service moves unaligned requests block by block, is the
  // driver's to use.
  if (OverlapsSharedBuffers(Buffer, BufferSize, (UINT64)Namespace->Controller->LegacyNvmeBuffer)) {
    return EFI_ACCESS_DENIED;
  }

  NVME_CONTROLLER_RECORD *Controller = Namespace->Controller;
  // The common request: a namespace that moves no metadata and a request
  // that one step carries, which the PRP entries (or one list) cover whole.
  // The command is built in place, its PRPs last, and sent at once; one the
  // entries do not cover is never sent, and the steps build their own.
  if (Route == kDataOnly && Blocks <= StepLimit(Controller, MdtsBytesPerBlock(Namespace, BlockSize))) {
    NVME_COMMAND_REQUEST *Request = Controller->CommandRequest;
    BuildReadWrite(Request, Namespace, Opcode, Lba, Blocks, 0, 0, 0, kSmmCommandTimeoutMs);
    UINT64 Covered;
    if (BuildPrpEntries(Controller, Request, BufferSize, Buffer, Namespace, &Covered) == EFI_SUCCESS &&
        Covered == BufferSize) {
      return RunNvmeCommandOnRecords(Controller, Request, nullptr);
    }
  }
  return MoveInSteps(Namespace, Lba, Blocks, BlockSize, Buffer, Opcode);
}
