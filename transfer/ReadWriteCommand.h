// The NVM Read and Write command both drivers send, and the data-path rules
// that shape it: how a namespace's metadata travel (from its format alone),
// the reference tag and the flags every step carries, the MDTS limit, and
// the refusals of buffers the controller cannot take. NvmeSmm's block
// transfer and NvmeDxe's Block I/O build every Read and Write here, so a
// rule of the data path is written, and mended, once.
//
// Freestanding and header-only: include/ alone, so the DXE driver includes
// it as it is, and the SMM transfer path inlines it.
#pragma once
#include "Nvme/Command.h"
#include "Nvme/Identify.h"
#include "Nvme/Records.h"

// NLB is a zero-based 16-bit count.
constexpr UINT64 kNvmeMaxBlocksPerCommand = 0x10000;

// MemoryPageSizeMin x 2^MDTS, saturating instead of overflowing: the
// controller's own data cannot make the limit wrap to something small. A
// 32-bit page size shifted by at most 32 always fits, so only a larger MDTS
// needs the test.
inline UINT64 MdtsBytes(UINT32 PageSizeMin, UINT8 Mdts) {
  if (Mdts > 32 && (Mdts >= 64 || ((UINT64)PageSizeMin >> (64 - Mdts)) != 0)) {
    return PageSizeMin == 0 ? 0 : ~0ULL;
  }
  return (UINT64)PageSizeMin << Mdts;
}

// The metadata size of the namespace's current LBA format.
inline UINT16 MetadataBytesPerBlock(const NVME_NAMESPACE_RECORD *Namespace) {
  const NVME_IDENTIFY_NAMESPACE_DATA &Identify = IdentifyDataOf(Namespace);
  return Identify.LbaFormat[Identify.Flbas & NVME_IDNS_FLBAS_FORMAT_MASK].Ms;
}

inline bool ExtendedFormat(const NVME_NAMESPACE_RECORD *Namespace) {
  return (IdentifyDataOf(Namespace).Flbas & NVME_IDNS_FLBAS_EXTENDED) != 0;
}

inline UINT8 ProtectionType(const NVME_NAMESPACE_RECORD *Namespace) {
  return IdentifyDataOf(Namespace).Dps & NVME_IDNS_DPS_TYPE_MASK;
}

inline bool ProtectionOn(const NVME_NAMESPACE_RECORD *Namespace) { return ProtectionType(Namespace) != 0; }

// The reference tag of a step's first block; the controller counts it up
// one a block as it generates the protection information. Type 1 ties every
// block's tag to the low 32 bits of its LBA: another value writes tags that
// any later reader checking them (an operating system, as a rule) rejects.
// Type 2 leaves the tag to the host; the LBA is the choice operating systems
// make too, so blocks written here read back under their checks. Type 3 has
// no reference tag to check.
inline UINT32 InitialReferenceTag(UINT8 Type, UINT64 Lba) {
  return Type == NVME_PROTECTION_TYPE_1 || Type == NVME_PROTECTION_TYPE_2 ? (UINT32)Lba : 0;
}

// With PRACT set and metadata that is nothing but the 8 bytes of protection
// information, the controller inserts and strips it itself: no metadata
// crosses to the host, and the host buffer holds data only.
inline bool MetadataCrossesToHost(bool Pract, UINT16 MetadataBytes) {
  return MetadataBytes != 0 && !(Pract && MetadataBytes == 8);
}

// How a namespace's metadata travel, from its format alone.
enum METADATA_ROUTE : UINT8 {
  kDataOnly,         // no metadata cross to the host
  kThroughBounce,    // interleaved after each block, through ExtendedLBA
  kThroughSeparate,  // in MetaDataBlock, which the metadata pointer names
};

inline METADATA_ROUTE MetadataRoute(const NVME_NAMESPACE_RECORD *Namespace) {
  if (!MetadataCrossesToHost(ProtectionOn(Namespace), MetadataBytesPerBlock(Namespace))) {
    return kDataOnly;
  }
  return ExtendedFormat(Namespace) ? kThroughBounce : kThroughSeparate;
}

// Bytes of the controller's buffer per block on a route: data, and the
// metadata interleaved after them on the bounce route.
inline UINT64 WireBytesPerBlock(const NVME_NAMESPACE_RECORD *Namespace, METADATA_ROUTE Route, UINT64 BlockSize) {
  return BlockSize + (Route == kThroughBounce ? MetadataBytesPerBlock(Namespace) : 0);
}

// Bytes one block counts for against MDTS. A format with metadata
// interleaved after each block's data counts them too, also when PRACT keeps
// 8 bytes of protection information off the host: controllers read MDTS both
// ways there, and counting them is the reading every controller accepts (it
// costs at most one block in 65 of step size, the 8 bytes of the smallest
// block). Separate metadata never count.
inline UINT64 MdtsBytesPerBlock(const NVME_NAMESPACE_RECORD *Namespace, UINT64 BlockSize) {
  return BlockSize + (ExtendedFormat(Namespace) ? MetadataBytesPerBlock(Namespace) : 0);
}

// Bits 1:0 of a PRP entry and of a metadata pointer are reserved: a
// controller given other bits fails the command or moves other bytes.
inline bool DwordAligned(UINT64 Address) { return (Address & 3) == 0; }

// The record names the buffer its format's metadata need, at an address the
// controller can take. Without MetaDataBlock the metadata pointer would be 0,
// and the controller would move metadata to and from physical address 0 (the
// real-mode vector table and the BIOS data area); without ExtendedLBA it
// would interleave metadata into the caller's buffer and run past its end.
inline bool RecordServesRoute(const NVME_NAMESPACE_RECORD *Namespace, METADATA_ROUTE Route) {
  switch (Route) {
    case kThroughBounce:
      return Namespace->ExtendedLBA != nullptr && DwordAligned(Namespace->ExtendedLBAMapped);
    case kThroughSeparate:
      return Namespace->MetaDataBlock != nullptr && DwordAligned(Namespace->MetaDataBlockMapped);
    case kDataOnly:
      break;
  }
  return true;
}

// The metadata pointer of every step on a route: the separate buffer, or
// none.
inline UINT64 RouteMetadataPointer(const NVME_NAMESPACE_RECORD *Namespace, METADATA_ROUTE Route) {
  return Route == kThroughSeparate ? Namespace->MetaDataBlockMapped : 0;
}

// Cdw12 bits every step carries besides its block count. PRCHK stays 0:
// a reader must be able to read any block of the disk, also one never
// written or written by a host that tagged it another way; a legacy caller
// could do nothing with an end-to-end check error but fail the boot. The
// tags these drivers write are right, so whoever checks them later finds
// them so.
inline UINT32 ReadWriteCdw12Flags(bool Pract) {
  return NVME_RW_CDW12_LIMITED_RETRY | (Pract ? NVME_RW_CDW12_PRACT : 0);
}

// A Read or Write of Blocks blocks from Lba on the controller's I/O queue;
// every field not named is 0. CommandId is left to the command engine of
// the side that sends it, which gives the command the queue's identifier as
// it submits it.
inline __attribute__((always_inline)) void BuildReadWrite(NVME_COMMAND_REQUEST *Command,
                                                          const NVME_NAMESPACE_RECORD *Namespace, UINT8 Opcode,
                                                          UINT64 Lba, UINT64 Blocks, UINT64 MetadataPointer,
                                                          UINT64 Prp1, UINT64 Prp2, UINT32 TimeoutMs) {
  const UINT8 Type = ProtectionType(Namespace);
  *Command = NVME_COMMAND_REQUEST{
      .Opcode = Opcode,
      .Nsid = Namespace->NamespaceId,
      .MetadataPointer = MetadataPointer,
      .Prp1 = Prp1,
      .Prp2 = Prp2,
      .Cdw12 = (UINT32)(Blocks - 1) | ReadWriteCdw12Flags(Type != 0),  // NLB is zero-based
      .Cdw14 = InitialReferenceTag(Type, Lba),
      .QueueId = Namespace->Controller->IoQueueId,
      .TimeoutMs = TimeoutMs,
  };
  SetStartingLba(Command, Lba);
}
