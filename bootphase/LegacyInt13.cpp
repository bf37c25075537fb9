// Legacy INT13 service. The legacy disk code outside SMM publishes a request
// block through the extended BIOS data area and raises software SMI 0x42;
// this handler serves reads and writes of the namespace with that legacy
// device number and answers with a one-byte INT13 result code.
//
// The request block and the data buffer live in memory that other
// processors can change while the SMI runs. The block is therefore copied
// into SMRAM once and every decision is made on that copy; the only byte of
// the caller's block ever written is its StatusCode.
#include "bootphase/LegacyInt13.h"

#include "core/BufferGuards.h"
#include "core/Bytes.h"
#include "core/DriverState.h"
#include "core/HardwareSeam.h"
#include "core/Lists.h"
#include "core/SharedBuffers.h"
#include "engine/CommandEngine.h"
#include "transfer/BlockTransfer.h"

namespace {

// The request block's address: the BDA word at 0x40E is the EBDA segment,
// and the EBDA holds the block's 32-bit physical address at offset 0x104.
// Both lie in memory the operating system owns and may have remapped: each
// is validated before it is read. After ready-to-lock the SMM page tables no
// longer map ordinary memory, so an unvalidated read of a segment the caller
// chose faults inside SMM; where SMRAM sits in the legacy window, the read
// would take SMRAM bytes as the request pointer.
EFI_STATUS LocateRequestBlock(UINT64 *RequestAddress) {
  EFI_STATUS Status = VorValidateMemoryBuffer(LEGACY_BDA_EBDA_SEGMENT_ADDRESS, sizeof(UINT16));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT64 EbdaSegment = PhysicalRead16(LEGACY_BDA_EBDA_SEGMENT_ADDRESS);
  const UINT64 PointerAddress = EbdaSegment * 16 + LEGACY_EBDA_REQUEST_POINTER_OFFSET;
  Status = VorValidateMemoryBuffer(PointerAddress, sizeof(UINT32));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *RequestAddress = (UINT64)PhysicalRead32(PointerAddress);
  return EFI_SUCCESS;
}

// Writes exactly one byte of the caller's block, whatever the compiler
// would like to merge.
VOID PostStatus(UINT64 RequestAddress, UINT8 Code) {
  volatile UINT8 *Status = (volatile UINT8 *)(UINTN)(RequestAddress + VOR_OFFSET_OF(LEGACY_NVME_REQUEST, StatusCode));
  *Status = Code;
}

// IoAlign counts low address bits that must be 0. The buffer address is 32
// bits wide, so a requirement of 2^32 or more can be met by no address but
// 0; computing the mask in 64 bits (all ones from 64 on) gives exactly that
// without an undefined shift, and such buffers go through the bounce buffer.
UINT64 AlignmentMask(UINT32 IoAlign) {
  if (IoAlign >= 64) {
    return ~0ULL;
  }
  return (1ULL << IoAlign) - 1;
}

constexpr UINT64 kPrpDwordMask = 3;

// Reads and writes differ only in the opcode, the side of the bounce copy
// and the failure code.
VOID Int13Transfer(LEGACY_NVME_REQUEST *Request, UINT8 Opcode, UINT8 FailureCode) {
  // Before Ready to boot the DXE side may still be driving the controllers;
  // leave the caller's own status byte as the answer.
  if (gNvmeSmm.SmmReadyFlag == 0) {
    return;
  }

  NVME_NAMESPACE_RECORD *Namespace = nullptr;
  FindLegacyNamespace(Request->DeviceNumber, &Namespace);
  if (Namespace == nullptr || Namespace->NvmeBlockIO.Media == nullptr || Namespace->Controller == nullptr) {
    Request->StatusCode = INT13_STATUS_REFUSED;
    return;
  }
  const EFI_BLOCK_IO_MEDIA *Media = Namespace->NvmeBlockIO.Media;
  const UINT32 MediaId = Media->MediaId;
  const UINT64 BlockSize = Media->BlockSize;
  const UINT64 BlockCount = Request->BlockCount;
  const UINT64 Buffer = Request->BufferAddress;

  // The product is taken in 64 bits: a 32-bit product of a large block size
  // wraps, and the guard would pass a short range while the transfer moves
  // the whole one over whatever lies beyond it (SMRAM included). The range
  // checked here is exactly the range the transfers below touch.
  const UINT64 Length = BlockSize * BlockCount;
  if (EFI_ERROR(VorValidateMemoryBuffer(Buffer, Length))) {
    Request->StatusCode = INT13_STATUS_REFUSED;
    return;
  }
  // Outside SMRAM is not enough: a read over the queue state, a queue, a PRP
  // list page or a bounce buffer would let whoever can write the disk take
  // the driver's own structures, for good.
  if (OverlapsSharedBuffers(Buffer, Length, 0)) {
    Request->StatusCode = INT13_STATUS_REFUSED;
    return;
  }

  // The controller takes a data pointer only on a dword boundary (the low two
  // bits of a PRP entry are reserved), whatever the media's IoAlign claims: a
  // buffer that is not on one goes through the bounce buffer, which is
  // page-aligned, instead of being sent and refused.
  const BOOLEAN Aligned = (Buffer & (AlignmentMask(Media->IoAlign) | kPrpDwordMask)) == 0;
  UINT8 *Bounce = Namespace->Controller->LegacyNvmeBuffer;
  // The bounce buffer holds one block of at most 4096 bytes; a larger block
  // would run over its end into whatever DXE memory follows. Such a request
  // is refused before anything is sent to the device.
  if (!Aligned && BlockCount != 0 && BlockSize > NVME_LEGACY_BUFFER_SIZE) {
    Request->StatusCode = INT13_STATUS_REFUSED;
    return;
  }

  // A refused request changes nothing: the whole range is tested before the
  // first block moves, as the direct path's single call tests it.
  if (BlockCount != 0 && !BlocksInsideMedia(Request->Lba, BlockCount, Media->LastBlock)) {
    Request->StatusCode = FailureCode;
    return;
  }

  // Once before the first command of the request: a controller an operating
  // system's driver has reset onto queues of its own is not ours to use.
  if (BlockCount != 0 && EFI_ERROR(ControllerTakesRequests(Namespace->Controller))) {
    Request->StatusCode = FailureCode;
    return;
  }

  const UINT64 BlocksPerTransfer = Aligned ? BlockCount : 1;
  const UINT64 BytesPerTransfer = BlocksPerTransfer * BlockSize;
  const UINT64 Transfer = Aligned ? Buffer : (UINT64)(UINTN)Bounce;
  UINT64 Lba = Request->Lba;
  UINT64 Position = Buffer;
  UINT64 Remaining = BlockCount;
  while (Remaining != 0) {
    if (!Aligned && Opcode == NVME_IO_WRITE) {
      CopyBytes(Bounce, (const VOID *)(UINTN)Position, (UINTN)BlockSize);
    }
    EFI_STATUS Status = NvmeReadWriteBlocks(Namespace, MediaId, Lba, BytesPerTransfer, Transfer, Opcode);
    if (EFI_ERROR(Status)) {
      Request->StatusCode = FailureCode;
      return;
    }
    if (!Aligned && Opcode == NVME_IO_READ) {
      CopyBytes((VOID *)(UINTN)Position, Bounce, (UINTN)BlockSize);
    }
    Lba += BlocksPerTransfer;
    Position += BytesPerTransfer;
    Remaining -= BlocksPerTransfer;
  }
  Request->StatusCode = INT13_STATUS_SUCCESS;
}

// The sub-functions, each answering in the request's StatusCode.
VOID Int13Unsupported(LEGACY_NVME_REQUEST *Request) { Request->StatusCode = INT13_STATUS_UNSUPPORTED; }
VOID Int13Success(LEGACY_NVME_REQUEST *Request) { Request->StatusCode = INT13_STATUS_SUCCESS; }
VOID Int13Read(LEGACY_NVME_REQUEST *Request) { Int13Transfer(Request, NVME_IO_READ, INT13_STATUS_READ_FAILED); }
VOID Int13Write(LEGACY_NVME_REQUEST *Request) { Int13Transfer(Request, NVME_IO_WRITE, INT13_STATUS_WRITE_FAILED); }

typedef VOID (*INT13_HANDLER)(LEGACY_NVME_REQUEST *Request);

// Indexed by SubFunction. Constant-initialised: no code runs to build it.
const INT13_HANDLER kInt13Handlers[LEGACY_NVME_SUBFUNCTION_COUNT] = {
    Int13Unsupported, Int13Unsupported, Int13Unsupported, Int13Read,        Int13Write,       Int13Success,
    Int13Success,     Int13Unsupported, Int13Unsupported, Int13Unsupported, Int13Unsupported, Int13Unsupported,
};

}  // namespace

EFI_STATUS EFIAPI NvmeInt13SwSmiHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  // A refusal here answers as a refused request block does: nothing is
  // written and no flag changes.
  UINT64 RequestAddress = 0;
  EFI_STATUS Status = LocateRequestBlock(&RequestAddress);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The block must lie wholly outside SMRAM: a caller could otherwise aim
  // the status write, and the copy below, at SMRAM itself.
  Status = VorValidateMemoryBuffer(RequestAddress, sizeof(LEGACY_NVME_REQUEST));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Its status byte is written back: never into the driver's own structures
  // (a queue position, a submission slot), whatever lies outside SMRAM.
  if (OverlapsSharedBuffers(RequestAddress, sizeof(LEGACY_NVME_REQUEST), 0)) {
    return EFI_ACCESS_DENIED;
  }

  LEGACY_NVME_REQUEST Request;
  CopyRecordIn<sizeof(Request)>(&Request, (const VOID *)(UINTN)RequestAddress);

  if (gNvmeSmm.LegacyBootSeen == 0) {
    PostStatus(RequestAddress, INT13_STATUS_NOT_READY);
    return EFI_SECURITY_VIOLATION;
  }

  // Legacy code is now driving the disks: records from the DXE side must no
  // longer be able to change what this service reads and writes.
  gNvmeSmm.Int13Active = 1;

  if (Request.Function != LEGACY_NVME_FUNCTION || Request.SubFunction >= LEGACY_NVME_SUBFUNCTION_COUNT) {
    PostStatus(RequestAddress, INT13_STATUS_REFUSED);
    return Status;
  }

  kInt13Handlers[Request.SubFunction](&Request);
  PostStatus(RequestAddress, Request.StatusCode);
  return Status;
}

VOID FindLegacyNamespace(UINT8 DeviceNumber, NVME_NAMESPACE_RECORD **Namespace) {
  *Namespace = nullptr;
  for (UINTN Slot = 0; Slot < NVME_MAX_CONTROLLERS; ++Slot) {
    NVME_CONTROLLER_RECORD *Controller = gNvmeSmm.ControllerTable[Slot];
    if (Controller == nullptr) {
      continue;
    }
    LIST_ENTRY *Head = &Controller->NamespaceList;
    for (LIST_ENTRY *Link = Head->ForwardLink; Link != nullptr && Link != Head; Link = Link->ForwardLink) {
      NVME_NAMESPACE_RECORD *Candidate = NamespaceFromLink(Link);
      if (Candidate->LegacyDeviceNumber == DeviceNumber) {
        *Namespace = Candidate;
        return;
      }
    }
  }
}
