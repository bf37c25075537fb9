// The hand-off handler: the DXE NVMe driver sends each controller record and
// then each namespace record through SMM communication, and this handler
// decides whether SMM may keep it.
//
// The buffer comes from outside SMRAM and may be rewritten by another
// processor, or by the DXE side itself, while we run. So the handler checks
// its size and place, copies it into SMRAM once, and from then on reads only
// the copy. Every pointer SMM will later follow is checked against SMRAM
// (and the register base against the MMIO map) before anything is stored; a
// refused request leaves all driver state as it was.
#include "handoff/HandOff.h"

#include "Nvme/Identify.h"
#include "Nvme/Registers.h"
#include "core/BufferGuards.h"
#include "core/Bytes.h"
#include "core/Debug.h"
#include "core/DriverState.h"
#include "core/Lists.h"
#include "core/Ranges.h"
#include "core/SharedBuffers.h"
#include "core/SmmMemory.h"
#include "engine/AdminQueue.h"
#include "engine/RegisterAccess.h"
#include "handoff/RecordArithmetic.h"

namespace {

const CHAR8 kHandlerName[] = "NvmeInitSmmData";

// The working copy places the 13-byte header 3 bytes into an 8-aligned pool
// buffer, so that the record behind it starts 16 bytes in and can be read
// through its own (naturally aligned) layout.
constexpr UINTN kCopyLead = 3;
static_assert((kCopyLead + sizeof(DXE_TO_SMM_HEADER)) % 8 == 0, "record must land 8-aligned in the copy");

constexpr UINT64 kQueueStateSize = sizeof(NVME_QUEUE_STATE);
constexpr UINT64 kMediaSize = sizeof(EFI_BLOCK_IO_MEDIA);

// Every integer handed to DebugMessage travels as a full 64-bit argument: the
// formatter takes each from one 64-bit slot.

// A range the memory check refuses is reported as
//   "<handler>(): <Field>:<address> buffer overlaps with SMRAM region, Status:<status>."
// Three fields have always been reported without the comma and one without
// "buffer"; platform logs are matched against these texts, so each keeps its
// words.
const CHAR8 kOverlapsSmram[] = "%a(): %a:%x %aoverlaps with SMRAM region%a Status:%r.\n";
enum REFUSAL_WORDS : UINT8 {
  kBufferComma,  // "... buffer overlaps with SMRAM region, Status..."
  kBuffer,       // "... buffer overlaps with SMRAM region Status..."
  kComma,        // "... overlaps with SMRAM region, Status..."
};

// One range of a record that SMM will later touch.
typedef struct {
  const CHAR8 *Field;       // the pointer's name, for the refusals
  const CHAR8 *PagesField;  // name of the page count when the length is in pages, else null
  UINT64 Address;
  UINT64 Length;  // bytes, or pages when PagesField is set
  REFUSAL_WORDS Words;
} HANDOFF_MEMORY_RANGE;

// The platform's memory check may well accept address 0 (low memory lies
// outside SMRAM), yet every range checked here is dereferenced later without
// a further test: a null pointer is refused outright.
BOOLEAN MemoryRangeIsUsable(const HANDOFF_MEMORY_RANGE &Range) {
  if (Range.Address == 0) {
    DebugMessage(DEBUG_ERROR, "%a(): %a is null.\n", kHandlerName, Range.Field);
    return FALSE;
  }
  UINT64 Length = Range.Length;
  if (Range.PagesField != nullptr) {
    if (!PageCountFitsAddressSpace(Range.Length)) {
      DebugMessage(DEBUG_ERROR, "%a(): %a:%lx x 4096 does not fit in 64 bits.\n", kHandlerName, Range.PagesField,
                   Range.Length);
      return FALSE;
    }
    Length = PagesToBytes(Range.Length);
  }
  EFI_STATUS Status = VorValidateMemoryBuffer(Range.Address, Length);
  if (EFI_ERROR(Status)) {
    DebugMessage(DEBUG_ERROR, kOverlapsSmram, kHandlerName, Range.Field, Range.Address,
                 Range.Words == kComma ? "" : "buffer ", Range.Words == kBuffer ? "" : ",", Status);
    return FALSE;
  }
  return TRUE;
}

// The eight ranges of a controller record, in the order they are checked.
BOOLEAN ControllerRangesAreUsable(const NVME_CONTROLLER_RECORD *Record) {
  const HANDOFF_MEMORY_RANGE Ranges[] = {
      {"NvmeDxeSmmDataArea", nullptr, (UINT64)Record->NvmeDxeSmmDataArea, kQueueStateSize, kBuffer},
      {"AdminSubmissionAligned", "AdminSubmissionPages", (UINT64)Record->AdminSubmissionAligned,
       Record->AdminSubmissionPages, kBuffer},
      {"AdminCompletionAligned", "AdminCompletionPages", (UINT64)Record->AdminCompletionAligned,
       Record->AdminCompletionPages, kBufferComma},
      {"Queue1SubmissionAligned", "Queue1SubmissionPages", (UINT64)Record->Queue1SubmissionAligned,
       Record->Queue1SubmissionPages, kBuffer},
      {"Queue1CompletionAligned", "Queue1CompletionPages", (UINT64)Record->Queue1CompletionAligned,
       Record->Queue1CompletionPages, kBufferComma},
      {"LegacyNvmeBuffer", nullptr, (UINT64)Record->LegacyNvmeBuffer, NVME_LEGACY_BUFFER_SIZE, kComma},
      {"IdentifyControllerData", nullptr, (UINT64)Record->IdentifyControllerData, NVME_IDENTIFY_DATA_SIZE,
       kBufferComma},
  };
  for (const HANDOFF_MEMORY_RANGE &Range : Ranges) {
    if (!MemoryRangeIsUsable(Range)) {
      return FALSE;
    }
  }

  // Register space at 0 is an unassigned BAR; the first register access
  // would land on the interrupt vector table.
  if (Record->NvmeBarOffset == 0) {
    DebugMessage(DEBUG_ERROR, "%a(): %a is null.\n", kHandlerName, "NvmeBarOffset");
    return FALSE;
  }
  // Only CAP is read before the full register length is known.
  EFI_STATUS Status = VorValidateMmioBuffer(Record->NvmeBarOffset, 8);
  if (EFI_ERROR(Status)) {
    DebugMessage(DEBUG_ERROR, "%a(): Invalid MMIO BAR address NvmeBarOffset:%x, Status:%r", kHandlerName,
                 Record->NvmeBarOffset, Status);
    return FALSE;
  }
  return TRUE;
}

// A queue the engine indexes by its entry count must lie inside the pages
// validated for it (page counts are known to fit 64 bits by now).
BOOLEAN QueueFits(const CHAR8 *SizeField, UINT64 ZeroBasedSize, UINT64 EntrySize, const CHAR8 *PagesField,
                  UINT64 Pages) {
  if (!QueueFitsPages(ZeroBasedSize, EntrySize, Pages)) {
    DebugMessage(DEBUG_ERROR, "%a(): %a:%lx does not fit in %a:%lx.\n", kHandlerName, SizeField, ZeroBasedSize,
                 PagesField, Pages);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN QueuePairMatches(const CHAR8 *CompletionField, UINT64 CompletionSize, const CHAR8 *SubmissionField,
                         UINT64 SubmissionSize) {
  if (QueuePairEntriesMatch(CompletionSize, SubmissionSize)) {
    return TRUE;
  }
  if (CompletionSize < SubmissionSize) {
    DebugMessage(DEBUG_ERROR, "%a(): %a:%lx is smaller than %a:%lx.\n", kHandlerName, CompletionField, CompletionSize,
                 SubmissionField, SubmissionSize);
  } else {
    DebugMessage(DEBUG_ERROR, "%a(): %a:%lx is larger than %a:%lx.\n", kHandlerName, CompletionField, CompletionSize,
                 SubmissionField, SubmissionSize);
  }
  return FALSE;
}

BOOLEAN PageSizeIsUsable(const CHAR8 *Field, UINT32 Bytes) {
  if (!IsUsableMemoryPageSize(Bytes)) {
    DebugMessage(DEBUG_ERROR, "%a(): %a:%x is not a power of two of at least 4096.\n", kHandlerName, Field,
                 (UINT64)Bytes);
    return FALSE;
  }
  return TRUE;
}

// The driver's own I/O commands go out on IoQueueId, with its doorbells,
// into the memory of I/O queue pair 1, which is the only I/O pair a record
// describes (and the only other pair whose doorbells are validated). Any
// other value rings one pair's doorbell for the slot written into another's
// memory: with 0, the admin submission doorbell moves past commands that
// were never written there, and the controller runs whatever stale entries
// the admin queue holds, their data transfers included.
BOOLEAN IoQueueIdNamesQueuePairOne(const NVME_CONTROLLER_RECORD *Record) {
  if (Record->IoQueueId != 1) {
    DebugMessage(DEBUG_ERROR, "%a(): IoQueueId:%x is not 1, the I/O queue pair the record describes.\n", kHandlerName,
                 (UINT64)Record->IoQueueId);
    return FALSE;
  }
  return TRUE;
}

// The queue geometry the engine indexes by: each queue's entries against
// its validated pages, the two queues of a pair of one length, and the pair
// the driver's I/O commands go to.
BOOLEAN ControllerQueuesAreSound(const NVME_CONTROLLER_RECORD *Record) {
  return QueueFits("AdminSubmissionQueueSize", Record->AdminSubmissionQueueSize, NVME_SUBMISSION_ENTRY_SIZE,
                   "AdminSubmissionPages", Record->AdminSubmissionPages) &&
         QueueFits("AdminCompletionQueueSize", Record->AdminCompletionQueueSize, NVME_COMPLETION_ENTRY_SIZE,
                   "AdminCompletionPages", Record->AdminCompletionPages) &&
         QueuePairMatches("AdminCompletionQueueSize", Record->AdminCompletionQueueSize, "AdminSubmissionQueueSize",
                          Record->AdminSubmissionQueueSize) &&
         QueueFits("Queue1SubmissionQueueSize", Record->Queue1SubmissionQueueSize, NVME_SUBMISSION_ENTRY_SIZE,
                   "Queue1SubmissionPages", Record->Queue1SubmissionPages) &&
         QueueFits("Queue1CompletionQueueSize", Record->Queue1CompletionQueueSize, NVME_COMPLETION_ENTRY_SIZE,
                   "Queue1CompletionPages", Record->Queue1CompletionPages) &&
         QueuePairMatches("Queue1CompletionQueueSize", Record->Queue1CompletionQueueSize, "Queue1SubmissionQueueSize",
                          Record->Queue1SubmissionQueueSize) &&
         IoQueueIdNamesQueuePairOne(Record);
}

// The memory page sizes the PRP arithmetic divides by.
BOOLEAN ControllerPageSizesAreUsable(const NVME_CONTROLLER_RECORD *Record) {
  return PageSizeIsUsable("MemoryPageSize", Record->MemoryPageSize) &&
         PageSizeIsUsable("MemoryPageSizeMin", Record->MemoryPageSizeMin);
}

// A buffer the controller reaches by DMA: the host address validated above
// and the device address the controller is given. Only the host address can
// be put to the platform's memory check; the device address needs a rule of
// its own.
typedef struct {
  const CHAR8 *MappedField;
  UINT64 Mapped;
  const CHAR8 *HostField;
  UINT64 Host;
  UINT64 Length;  // bytes, as validated for the host address
} HANDOFF_DEVICE_RANGE;

// Without an IoMmu in SMM the controller's addresses are physical addresses:
// a device address other than the validated host address would send the
// controller's DMA somewhere nothing was checked, SMRAM included, with only
// the chipset in the way. With one, the device address is the IoMmu's to
// translate and cannot be checked against the host's memory map; what can be
// refused is a device range that names SMRAM itself.
BOOLEAN DeviceRangeIsUsable(const HANDOFF_DEVICE_RANGE &Range, BOOLEAN IoMmuPresent) {
  if (!IoMmuPresent) {
    if (Range.Mapped != Range.Host) {
      DebugMessage(DEBUG_ERROR, "%a(): %a:%lx differs from %a:%lx, and there is no IoMmu.\n", kHandlerName,
                   Range.MappedField, Range.Mapped, Range.HostField, Range.Host);
      return FALSE;
    }
    return TRUE;
  }
  if (RangeOverlapsSmram(Range.Mapped, Range.Length)) {
    DebugMessage(DEBUG_ERROR, "%a(): %a:%lx overlaps with SMRAM region.\n", kHandlerName, Range.MappedField,
                 Range.Mapped);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN IoMmuPresent() { return LocateIoMmu() != nullptr ? TRUE : FALSE; }

// The four queues' device addresses (page counts are known to fit 64 bits).
BOOLEAN ControllerDeviceRangesAreUsable(const NVME_CONTROLLER_RECORD *Record) {
  const HANDOFF_DEVICE_RANGE Ranges[] = {
      {"AdminSubmissionMapped", Record->AdminSubmissionMapped, "AdminSubmissionAligned",
       (UINT64)Record->AdminSubmissionAligned, PagesToBytes(Record->AdminSubmissionPages)},
      {"AdminCompletionMapped", Record->AdminCompletionMapped, "AdminCompletionAligned",
       (UINT64)Record->AdminCompletionAligned, PagesToBytes(Record->AdminCompletionPages)},
      {"Queue1SubmissionMapped", Record->Queue1SubmissionMapped, "Queue1SubmissionAligned",
       (UINT64)Record->Queue1SubmissionAligned, PagesToBytes(Record->Queue1SubmissionPages)},
      {"Queue1CompletionMapped", Record->Queue1CompletionMapped, "Queue1CompletionAligned",
       (UINT64)Record->Queue1CompletionAligned, PagesToBytes(Record->Queue1CompletionPages)},
  };
  const BOOLEAN IoMmu = IoMmuPresent();
  for (const HANDOFF_DEVICE_RANGE &Range : Ranges) {
    if (!DeviceRangeIsUsable(Range, IoMmu)) {
      return FALSE;
    }
  }
  return TRUE;
}

// Registers up to the doorbells of queue pairs 0 and 1: the first page plus
// four doorbells of the controller's stride.
constexpr UINT64 RegisterSpaceLength(UINT8 DoorBellStride) { return (4ULL << DoorBellStride) * 4 + 4096; }

// Every refusal of a record answers EFI_SUCCESS: the DXE side goes on with
// its next record, and this one is simply not kept.
EFI_STATUS StoreController(UINT16 ControllerNumber, NVME_CONTROLLER_RECORD *Record, UINTN Size) {
  if (Size != DXE_TO_SMM_CONTROLLER_BUFFER_SIZE) {
    DebugMessage(DEBUG_ERROR, "%a(): Invalid CommBufferSize:%x passed for Controller data transfer.\n", kHandlerName,
                 Size);
    return EFI_SUCCESS;
  }
  if (!ControllerRangesAreUsable(Record) || !ControllerQueuesAreSound(Record) ||
      !ControllerPageSizesAreUsable(Record) ||
      !ControllerDeviceRangesAreUsable(Record)) {
    return EFI_SUCCESS;
  }

  // SMM records never go through the DXE driver's PCI I/O protocol: register
  // access is plain MMIO from here on.
  Record->PciIo = nullptr;
  Record->RunningInSmm = 1;

  // The DXE side's CAP is only a claim; the stride that places the doorbells
  // comes from the live register.
  const NVME_CAP Cap = ReadCap(Record);
  Record->ControllerCapabilities = Cap.Value;
  Record->DoorBellStride = (UINT8)Cap.Dstrd();

  const UINT64 Length = RegisterSpaceLength(Record->DoorBellStride);
  EFI_STATUS Status = VorValidateMmioBuffer(Record->NvmeBarOffset, Length);
  if (EFI_ERROR(Status)) {
    DebugMessage(DEBUG_ERROR, "%a(): VorValidateMmioBuffer for NvmeBarOffset:%x for length :%x failed with Status:%r",
                 kHandlerName, Record->NvmeBarOffset, Length, Status);
    return EFI_SUCCESS;
  }

  // SMM keeps its own copies of the Identify data and the record, and a
  // scratch command of its own: all three, or none.
  NVME_CONTROLLER_RECORD *Stored = nullptr;
  NVME_COMMAND_REQUEST *Scratch = nullptr;
  UINT8 *Identify = (UINT8 *)AllocateCopySmmPool(NVME_IDENTIFY_DATA_SIZE, Record->IdentifyControllerData);
  if (Identify == nullptr) {
    return EFI_SUCCESS;
  }
  Stored = (NVME_CONTROLLER_RECORD *)AllocateCopySmmPool(sizeof(NVME_CONTROLLER_RECORD), Record);
  if (Stored == nullptr) {
    goto FreeIdentify;
  }
  Scratch = (NVME_COMMAND_REQUEST *)AllocateSmmPool(sizeof(NVME_COMMAND_REQUEST));
  if (Scratch == nullptr) {
    goto FreeStored;
  }
  ZeroBytes(Scratch, sizeof(NVME_COMMAND_REQUEST));

  Stored->IdentifyControllerData = Identify;
  Stored->AdminQueuesReady = 0;
  Stored->ControllerStopped = 0;
  Stored->AdminQueueSetup = AdminQueueSetup;
  Stored->ControllerStop = ControllerStop;
  MakeListEmpty(&Stored->NamespaceList);
  Stored->CommandRequest = Scratch;

  gNvmeSmm.ControllerTable[ControllerNumber] = Stored;
  RecordSharedBuffers();
  return EFI_SUCCESS;

FreeStored:
  FreeAnyPool(Stored);
FreeIdentify:
  FreeAnyPool(Identify);
  return EFI_SUCCESS;
}

BOOLEAN NamespaceRangesAreUsable(const NVME_NAMESPACE_RECORD *Record) {
  const HANDOFF_MEMORY_RANGE Media = {"NvmeBlockIO.Media", nullptr, (UINT64)Record->NvmeBlockIO.Media, kMediaSize,
                                      kBufferComma};
  const HANDOFF_MEMORY_RANGE MetaData = {"MetaDataBlock", nullptr, (UINT64)Record->MetaDataBlock,
                                         NVME_METADATA_BUFFER_SIZE, kBufferComma};
  const HANDOFF_MEMORY_RANGE Extended = {"ExtendedLBA", nullptr, (UINT64)Record->ExtendedLBA, NVME_METADATA_BUFFER_SIZE,
                                         kBufferComma};
  const HANDOFF_MEMORY_RANGE PrpList = {"PRP2List", nullptr, (UINT64)Record->PRP2List, NVME_PRP_LIST_PAGE_SIZE,
                                        kBufferComma};
  // The two metadata buffers are optional: 0 means the namespace has none.
  return MemoryRangeIsUsable(Media) && (Record->MetaDataBlock == nullptr || MemoryRangeIsUsable(MetaData)) &&
         (Record->ExtendedLBA == nullptr || MemoryRangeIsUsable(Extended)) && MemoryRangeIsUsable(PrpList);
}

// The controller reads a PRP list by memory page and takes the last entry of
// a page as the pointer to the next list: a list that does not start on a
// page would have its entries past the page boundary read as such a pointer.
BOOLEAN PageAligned(const CHAR8 *Field, UINT64 Address) {
  if ((Address & (NVME_PRP_LIST_PAGE_SIZE - 1)) != 0) {
    DebugMessage(DEBUG_ERROR, "%a(): %a:%lx is not page aligned.\n", kHandlerName, Field, Address);
    return FALSE;
  }
  return TRUE;
}

// The namespace's DMA buffers: the PRP list page, and the metadata buffers
// it has.
BOOLEAN NamespaceDeviceRangesAreUsable(const NVME_NAMESPACE_RECORD *Record) {
  if (!PageAligned("PRP2List", (UINT64)Record->PRP2List) || !PageAligned("PRP2ListMapped", Record->PRP2ListMapped)) {
    return FALSE;
  }
  const BOOLEAN IoMmu = IoMmuPresent();
  const HANDOFF_DEVICE_RANGE PrpList = {"PRP2ListMapped", Record->PRP2ListMapped, "PRP2List", (UINT64)Record->PRP2List,
                                        NVME_PRP_LIST_PAGE_SIZE};
  const HANDOFF_DEVICE_RANGE MetaData = {"MetaDataBlockMapped", Record->MetaDataBlockMapped, "MetaDataBlock",
                                         (UINT64)Record->MetaDataBlock, NVME_METADATA_BUFFER_SIZE};
  const HANDOFF_DEVICE_RANGE Extended = {"ExtendedLBAMapped", Record->ExtendedLBAMapped, "ExtendedLBA",
                                         (UINT64)Record->ExtendedLBA, NVME_METADATA_BUFFER_SIZE};
  return DeviceRangeIsUsable(PrpList, IoMmu) &&
         (Record->MetaDataBlock == nullptr || DeviceRangeIsUsable(MetaData, IoMmu)) &&
         (Record->ExtendedLBA == nullptr || DeviceRangeIsUsable(Extended, IoMmu));
}

// A controller's namespaces are numbered 1 to the count its Identify data
// gives (NN, read from the SMRAM copy), and each is stored once: a record
// sent again under the same NamespaceId would be a second copy in SMRAM of
// the same namespace. NN arrives with the controller record, so the sender
// chooses it; what bounds the SMRAM the hand-off takes is RoomForNamespace.
// FFFFFFFFh is the broadcast identifier (every namespace at once), never one
// namespace's, whatever NN claims.
constexpr UINT32 kNvmeHighestNamespaceId = 0xFFFFFFFE;

BOOLEAN NamespaceIsNew(UINT16 ControllerNumber, const NVME_CONTROLLER_RECORD *Controller, UINT32 NamespaceId) {
  const UINT32 Nn = IdentifyDataOf(Controller).Nn;
  const UINT32 HighestId = Nn < kNvmeHighestNamespaceId ? Nn : kNvmeHighestNamespaceId;
  if (NamespaceId == 0 || NamespaceId > HighestId) {
    DebugMessage(DEBUG_ERROR, "%a(): NamespaceId:%x is not one of the controller's namespaces 1 to %x.\n", kHandlerName,
                 (UINT64)NamespaceId, (UINT64)HighestId);
    return FALSE;
  }
  const LIST_ENTRY *Head = &Controller->NamespaceList;
  for (const LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    if (NamespaceFromLink(Link)->NamespaceId == NamespaceId) {
      DebugMessage(DEBUG_ERROR, "%a(): NamespaceId:%x is already stored for ControllerNumber:%x.\n", kHandlerName,
                   (UINT64)NamespaceId, (UINT64)ControllerNumber);
      return FALSE;
    }
  }
  return TRUE;
}

UINT32 NamespacesOf(const NVME_CONTROLLER_RECORD *Controller) {
  UINT32 Count = 0;
  const LIST_ENTRY *Head = &Controller->NamespaceList;
  for (const LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    Count++;
  }
  return Count;
}

// Fixed caps on the namespaces kept, on one controller and in all, counted
// on the stored lists and never taken from a record: each namespace takes
// about 4.5 KiB of SMRAM pool, and a sender that claims every identifier
// would otherwise take the pool from every SMM driver.
BOOLEAN RoomForNamespace(UINT16 ControllerNumber, const NVME_CONTROLLER_RECORD *Controller) {
  const UINT32 OnController = NamespacesOf(Controller);
  if (OnController >= kNvmeMaxNamespacesPerController) {
    DebugMessage(DEBUG_ERROR, "%a(): ControllerNumber:%x holds %d namespaces, the most one controller may.\n",
                 kHandlerName, (UINT64)ControllerNumber, (UINT64)OnController);
    return FALSE;
  }
  UINT32 InAll = 0;
  for (const NVME_CONTROLLER_RECORD *Stored : gNvmeSmm.ControllerTable) {
    if (Stored != nullptr) {
      InAll += NamespacesOf(Stored);
    }
  }
  if (InAll >= kNvmeMaxNamespaces) {
    DebugMessage(DEBUG_ERROR, "%a(): %d namespaces are stored, the most the driver keeps.\n", kHandlerName,
                 (UINT64)InAll);
    return FALSE;
  }
  return TRUE;
}

// The controller protocol goes on a new handle each time it is installed:
// one instance per controller, however often a namespace record asks.
EFI_STATUS PublishController(UINT16 ControllerNumber, NVME_CONTROLLER_RECORD *Controller) {
  NVME_SMM_CONTROLLER_STATE &State = gNvmeSmm.ControllerState[ControllerNumber];
  if (State.ControllerProtocolInstalled != 0) {
    DebugMessage(DEBUG_ERROR, "%a(): ControllerNumber:%x already has its controller protocol.\n", kHandlerName,
                 (UINT64)ControllerNumber);
    return EFI_SUCCESS;
  }
  EFI_HANDLE Handle = nullptr;
  const EFI_STATUS Status = gNvmeSmm.Smst->SmmInstallProtocolInterface(&Handle, &gSmmNvmeControllerProtocolGuid,
                                                                       EFI_NATIVE_INTERFACE, Controller);
  if (!EFI_ERROR(Status)) {
    State.ControllerProtocolInstalled = 1;
  }
  return Status;
}

// The smallest block the NVMe command set allows, as a power of two.
constexpr UINT8 kLeastLbads = 9;

// Every block computation divides by the block size, and INT13 would answer
// done for transfers that moved nothing. The block size is also the length
// the driver validates for each block, while the controller moves blocks of
// the namespace's current LBA format: the two must be one, a power of two
// from 512 bytes that fits 32 bits. Both are read from SMRAM copies.
BOOLEAN MediaIsUsable(const EFI_BLOCK_IO_MEDIA *Media, const NVME_NAMESPACE_RECORD *Record, UINT64 DxeAddress) {
  if (Media->BlockSize == 0) {
    DebugMessage(DEBUG_ERROR, "%a(): NvmeBlockIO.Media:%lx has a BlockSize of 0.\n", kHandlerName, DxeAddress);
    return FALSE;
  }
  const NVME_IDENTIFY_NAMESPACE_DATA &Identify = IdentifyDataOf(Record);
  const UINT8 Lbads = Identify.LbaFormat[Identify.Flbas & NVME_IDNS_FLBAS_FORMAT_MASK].Lbads;
  if (Lbads < kLeastLbads || Lbads > 31 || Media->BlockSize != 1U << Lbads) {
    DebugMessage(DEBUG_ERROR, "%a(): NvmeBlockIO.Media:%lx has a BlockSize of %x; its current LBA format says 2^%d.\n",
                 kHandlerName, DxeAddress, (UINT64)Media->BlockSize, (UINT64)Lbads);
    return FALSE;
  }
  return TRUE;
}

EFI_STATUS StoreNamespace(const DXE_TO_SMM_HEADER *Header, NVME_NAMESPACE_RECORD *Record, UINTN Size) {
  if (Size != DXE_TO_SMM_NAMESPACE_BUFFER_SIZE) {
    DebugMessage(DEBUG_ERROR, "%a(): Invalid CommBufferSize:%x passed for Namespace data transfer.", kHandlerName,
                 Size);
    return EFI_SUCCESS;
  }
  NVME_CONTROLLER_RECORD *Controller = gNvmeSmm.ControllerTable[Header->ControllerNumber];
  if (!NamespaceRangesAreUsable(Record) || !NamespaceDeviceRangesAreUsable(Record) ||
      !NamespaceIsNew(Header->ControllerNumber, Controller, Record->NamespaceId) ||
      !RoomForNamespace(Header->ControllerNumber, Controller)) {
    return EFI_SUCCESS;
  }

  // Only the SMRAM copy of the media is inspected: the DXE side can rewrite
  // its own at any time.
  NVME_NAMESPACE_RECORD *Stored = nullptr;
  EFI_BLOCK_IO_MEDIA *Media = (EFI_BLOCK_IO_MEDIA *)AllocateCopySmmPool(kMediaSize, Record->NvmeBlockIO.Media);
  if (Media == nullptr) {
    return EFI_SUCCESS;
  }
  if (!MediaIsUsable(Media, Record, (UINT64)Record->NvmeBlockIO.Media)) {
    goto FreeMedia;
  }
  Stored = (NVME_NAMESPACE_RECORD *)AllocateCopySmmPool(sizeof(NVME_NAMESPACE_RECORD), Record);
  if (Stored == nullptr) {
    goto FreeMedia;
  }

  Stored->Reserved1098 = nullptr;
  Stored->NvmeBlockIO.Media = Media;
  Stored->Controller = Controller;
  AppendToList(&Controller->NamespaceList, &Stored->Link);
  RecordSharedBuffers();

  if (Header->InstallControllerProtocol != 0) {
    return PublishController(Header->ControllerNumber, Controller);
  }
  return EFI_SUCCESS;

FreeMedia:
  FreeAnyPool(Media);
  return EFI_SUCCESS;
}

// Everything after the copy: reads only the SMRAM working copy.
EFI_STATUS DispatchCopy(UINT8 *Copy, UINTN Size) {
  const DXE_TO_SMM_HEADER *Header = (const DXE_TO_SMM_HEADER *)Copy;
  VOID *Record = Copy + sizeof(DXE_TO_SMM_HEADER);

  if (Header->Signature != DXE_TO_SMM_SIGNATURE) {
    DebugMessage(DEBUG_ERROR, "%a(): Invalid DXE to SMM Signature.\n", kHandlerName);
    return EFI_UNSUPPORTED;
  }
  const UINT16 ControllerNumber = Header->ControllerNumber;
  if (ControllerNumber >= NVME_MAX_CONTROLLERS) {
    DebugMessage(DEBUG_ERROR, "%a(): ControllerNumber:%x exceeds maximum allowed value:%d. \n", kHandlerName,
                 (UINT64)ControllerNumber, (UINT64)NVME_MAX_CONTROLLERS);
    return EFI_OUT_OF_RESOURCES;
  }
  if (gNvmeSmm.ControllerTable[ControllerNumber] != nullptr) {
    return StoreNamespace(Header, (NVME_NAMESPACE_RECORD *)Record, Size);
  }
  if (Header->NamespaceDataFlag != 0) {
    return EFI_UNSUPPORTED;
  }
  return StoreController(ControllerNumber, (NVME_CONTROLLER_RECORD *)Record, Size);
}

}  // namespace

EFI_STATUS EFIAPI NvmeInitSmmData(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  // The channel closes at ready to boot, whether or not the handler could be
  // unregistered then, and at the first INT13 request: once the records are
  // in use they must not change under their users.
  if (gNvmeSmm.SmmReadyFlag != 0 || gNvmeSmm.Int13Active != 0) {
    return EFI_SUCCESS;
  }
  if (CommBuffer == nullptr || CommBufferSize == nullptr) {
    return EFI_SUCCESS;
  }
  // The size cell is read once: the caller may change it while we run.
  const UINTN Size = *CommBufferSize;
  if (Size != DXE_TO_SMM_CONTROLLER_BUFFER_SIZE && Size != DXE_TO_SMM_NAMESPACE_BUFFER_SIZE) {
    DebugMessage(DEBUG_ERROR, "%a(): Invalid CommBufferSize : %x\n", kHandlerName, Size);
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = VorValidateMemoryBuffer((UINT64)CommBuffer, Size);
  if (EFI_ERROR(Status)) {
    DebugMessage(DEBUG_ERROR, "%a(): Invalid CommBuffer : %x, Status:%r\n", kHandlerName, (UINT64)CommBuffer, Status);
    return EFI_SUCCESS;
  }

  // Only this SMRAM copy is read from here on: the caller can change its
  // buffer while we run, after every check has passed.
  UINT8 *Working = (UINT8 *)AllocateSmmPool(Size + kCopyLead);
  if (Working == nullptr) {
    return EFI_SUCCESS;
  }
  CopyBytes(Working + kCopyLead, CommBuffer, Size);
  Status = DispatchCopy(Working + kCopyLead, Size);
  FreeAnyPool(Working);
  return Status;
}
