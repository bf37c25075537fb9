// The NVMe interface as the controller model reads it: register offsets and
// fields, the submission and completion entries, opcodes, command dwords,
// Identify data offsets and status codes, written from the NVMe base and NVM
// command set specifications.
//
// The entries are layouts of the standard and keep its field names, as the
// driver's include/ does; everything else in sim/ names its fields,
// variables and parameters in camelCase (private members of a class end in
// an underscore) and its types and functions in PascalCase.
//
// The model keeps its own copy of all of this on purpose. The driver names
// the same things in its own headers; were the model to decode CC or a
// command dword with the driver's masks, a wrong mask would be wrong on both
// sides of the bus and no test could see it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim::nvme {

// A field of width bits starting at bit shift of a register, a command dword
// or a status word.
struct BitField {
  unsigned shift;
  unsigned width;
  constexpr uint64_t Mask() const { return (width >= 64 ? ~0ull : ((1ull << width) - 1)) << shift; }
  constexpr uint64_t Get(uint64_t value) const { return (value & Mask()) >> shift; }
  constexpr uint64_t Put(uint64_t field) const { return (field << shift) & Mask(); }
  constexpr bool IsSet(uint64_t value) const { return Get(value) != 0; }
};

// ---- Controller registers (offsets from BAR0) -------------------------------------------------
namespace reg {
constexpr uint64_t kCap = 0x00;  // 64 bits
constexpr uint64_t kVs = 0x08;
constexpr uint64_t kIntms = 0x0C;
constexpr uint64_t kIntmc = 0x10;
constexpr uint64_t kCc = 0x14;
constexpr uint64_t kCsts = 0x1C;
constexpr uint64_t kNssr = 0x20;
constexpr uint64_t kAqa = 0x24;
constexpr uint64_t kAsq = 0x28;  // 64 bits
constexpr uint64_t kAcq = 0x30;  // 64 bits
constexpr uint64_t kDoorbells = 0x1000;
}  // namespace reg

// Controller Capabilities.
namespace cap {
constexpr BitField MQES{0, 16};  // zero-based largest I/O queue
constexpr BitField CQR{16, 1};   // queues must be physically contiguous
constexpr BitField AMS{17, 2};
constexpr BitField TO{24, 8};  // worst-case ready time, 500 ms units
constexpr BitField DSTRD{32, 4};
constexpr BitField NSSRS{36, 1};
constexpr BitField CSS{37, 8};  // bit 0 of the field: the NVM command set
constexpr BitField BPS{45, 1};
constexpr BitField MPSMIN{48, 4};  // 2^(12 + MPSMIN) bytes
constexpr BitField MPSMAX{52, 4};
constexpr uint64_t kCssNvm = 1;
}  // namespace cap

// Version.
namespace vs {
constexpr BitField TER{0, 8};
constexpr BitField MNR{8, 8};
constexpr BitField MJR{16, 16};
constexpr uint32_t Make(uint32_t major, uint32_t minor, uint32_t tertiary) {
  return (uint32_t)(MJR.Put(major) | MNR.Put(minor) | TER.Put(tertiary));
}
}  // namespace vs

// Controller Configuration.
namespace cc {
constexpr BitField EN{0, 1};
constexpr BitField CSS{4, 3};  // 000b: the NVM command set
constexpr BitField MPS{7, 4};  // 2^(12 + MPS) bytes
constexpr BitField AMS{11, 3};
constexpr BitField SHN{14, 2};
constexpr BitField IOSQES{16, 4};  // 2^n bytes per I/O submission entry
constexpr BitField IOCQES{20, 4};  // 2^n bytes per I/O completion entry
constexpr uint64_t kShnNone = 0;
constexpr uint64_t kShnNormal = 1;
constexpr uint64_t kShnAbrupt = 2;
}  // namespace cc

// Controller Status.
namespace csts {
constexpr BitField RDY{0, 1};
constexpr BitField CFS{1, 1};
constexpr BitField SHST{2, 2};
constexpr BitField NSSRO{4, 1};
constexpr BitField PP{5, 1};
constexpr uint64_t kShstNormal = 0;
constexpr uint64_t kShstOccurring = 1;
constexpr uint64_t kShstComplete = 2;
}  // namespace csts

// Admin Queue Attributes; both sizes zero-based.
namespace aqa {
constexpr BitField ASQS{0, 12};
constexpr BitField ACQS{16, 12};
}  // namespace aqa

// ASQ and ACQ hold a page-aligned base: bits 11:0 are reserved.
constexpr uint64_t kQueueBaseMask = ~0xFFFull;

// Queue y's submission tail doorbell, and its completion head doorbell one
// stride further; the stride is 4 << CAP.DSTRD bytes.
constexpr uint64_t DoorbellStride(unsigned dstrd) { return 4ull << dstrd; }
constexpr uint64_t SubmissionTailDoorbell(uint16_t qid, unsigned dstrd) {
  return reg::kDoorbells + (2ull * qid) * DoorbellStride(dstrd);
}
constexpr uint64_t CompletionHeadDoorbell(uint16_t qid, unsigned dstrd) {
  return reg::kDoorbells + (2ull * qid + 1) * DoorbellStride(dstrd);
}

// ---- Submission queue entry ----------------------------------------------------------------------
// Command dword 0 is split into the opcode, the flags byte and the command
// identifier; PRP entry 1 and 2 form the data pointer.
struct SubmissionEntry {
  uint8_t Opcode;
  uint8_t Flags;  // FUSE and PSDT
  uint16_t CommandId;
  uint32_t Nsid;
  uint32_t Cdw2;
  uint32_t Cdw3;
  uint64_t MetadataPointer;
  uint64_t Prp1;
  uint64_t Prp2;
  uint32_t Cdw10;
  uint32_t Cdw11;
  uint32_t Cdw12;
  uint32_t Cdw13;
  uint32_t Cdw14;
  uint32_t Cdw15;
};
static_assert(sizeof(SubmissionEntry) == 64);
static_assert(offsetof(SubmissionEntry, Opcode) == 0);
static_assert(offsetof(SubmissionEntry, Flags) == 1);
static_assert(offsetof(SubmissionEntry, CommandId) == 2);
static_assert(offsetof(SubmissionEntry, Nsid) == 4);
static_assert(offsetof(SubmissionEntry, Cdw2) == 8);
static_assert(offsetof(SubmissionEntry, Cdw3) == 12);
static_assert(offsetof(SubmissionEntry, MetadataPointer) == 16);
static_assert(offsetof(SubmissionEntry, Prp1) == 24);
static_assert(offsetof(SubmissionEntry, Prp2) == 32);
static_assert(offsetof(SubmissionEntry, Cdw10) == 40);
static_assert(offsetof(SubmissionEntry, Cdw11) == 44);
static_assert(offsetof(SubmissionEntry, Cdw12) == 48);
static_assert(offsetof(SubmissionEntry, Cdw13) == 52);
static_assert(offsetof(SubmissionEntry, Cdw14) == 56);
static_assert(offsetof(SubmissionEntry, Cdw15) == 60);
constexpr uint64_t kSubmissionEntrySize = sizeof(SubmissionEntry);
constexpr uint64_t kSubmissionEntrySizeLog2 = 6;

// The flags byte (bits 15:8 of command dword 0).
namespace flags {
constexpr BitField FUSE{0, 2};  // fused operation
constexpr BitField PSDT{6, 2};  // 00b: PRPs; otherwise SGLs
}  // namespace flags

// ---- Completion queue entry ----------------------------------------------------------------------
struct CompletionEntry {
  uint32_t Dw0;  // command specific
  uint32_t Dw1;
  uint16_t SqHead;
  uint16_t SqId;
  uint16_t CommandId;
  uint16_t Status;  // phase tag and status field
};
static_assert(sizeof(CompletionEntry) == 16);
static_assert(offsetof(CompletionEntry, Dw0) == 0);
static_assert(offsetof(CompletionEntry, Dw1) == 4);
static_assert(offsetof(CompletionEntry, SqHead) == 8);
static_assert(offsetof(CompletionEntry, SqId) == 10);
static_assert(offsetof(CompletionEntry, CommandId) == 12);
static_assert(offsetof(CompletionEntry, Status) == 14);
constexpr uint64_t kCompletionEntrySize = sizeof(CompletionEntry);
constexpr uint64_t kCompletionEntrySizeLog2 = 4;

// The upper half of completion dword 3.
namespace status {
constexpr BitField P{0, 1};  // phase tag
constexpr BitField SC{1, 8};
constexpr BitField SCT{9, 3};
constexpr BitField CRD{12, 2};
constexpr BitField M{14, 1};
constexpr BitField DNR{15, 1};
}  // namespace status

// The status field (phase tag clear) of a status code type and code.
constexpr uint16_t StatusField(uint8_t sct, uint8_t sc) {
  return (uint16_t)(status::SCT.Put(sct) | status::SC.Put(sc));
}

// Status code types and codes.
namespace sct {
constexpr uint8_t kGeneric = 0;
constexpr uint8_t kCommandSpecific = 1;
constexpr uint8_t kMediaError = 2;
}  // namespace sct
namespace sc {
// Generic command status.
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kInvalidOpcode = 0x01;
constexpr uint8_t kInvalidField = 0x02;
constexpr uint8_t kCommandIdConflict = 0x03;
constexpr uint8_t kDataTransferError = 0x04;
constexpr uint8_t kInternalError = 0x06;
constexpr uint8_t kAbortedSqDeletion = 0x08;
constexpr uint8_t kInvalidNamespace = 0x0B;
constexpr uint8_t kCommandSequenceError = 0x0C;
constexpr uint8_t kPrpOffsetInvalid = 0x13;
constexpr uint8_t kNamespaceWriteProtected = 0x20;
constexpr uint8_t kLbaOutOfRange = 0x80;
constexpr uint8_t kCapacityExceeded = 0x81;
// Command specific status.
constexpr uint8_t kCompletionQueueInvalid = 0x00;
constexpr uint8_t kInvalidQueueId = 0x01;
constexpr uint8_t kInvalidQueueSize = 0x02;
constexpr uint8_t kAsyncEventLimitExceeded = 0x05;
constexpr uint8_t kInvalidLogPage = 0x09;
constexpr uint8_t kInvalidQueueDeletion = 0x0C;
constexpr uint8_t kFeatureNotSaveable = 0x0D;
constexpr uint8_t kInvalidProtectionInformation = 0x81;  // NVM command set
// Media and data integrity errors.
constexpr uint8_t kUnrecoveredReadError = 0x81;
constexpr uint8_t kGuardCheckError = 0x82;
constexpr uint8_t kApplicationTagCheckError = 0x83;
constexpr uint8_t kReferenceTagCheckError = 0x84;
}  // namespace sc

// ---- Opcodes -------------------------------------------------------------------------------------
namespace admin {
constexpr uint8_t kDeleteIoSq = 0x00;
constexpr uint8_t kCreateIoSq = 0x01;
constexpr uint8_t kGetLogPage = 0x02;
constexpr uint8_t kDeleteIoCq = 0x04;
constexpr uint8_t kCreateIoCq = 0x05;
constexpr uint8_t kIdentify = 0x06;
constexpr uint8_t kSetFeatures = 0x09;
constexpr uint8_t kGetFeatures = 0x0A;
constexpr uint8_t kAsyncEventRequest = 0x0C;
constexpr uint8_t kSecuritySend = 0x81;
constexpr uint8_t kSecurityReceive = 0x82;
}  // namespace admin
namespace nvm {
constexpr uint8_t kFlush = 0x00;
constexpr uint8_t kWrite = 0x01;
constexpr uint8_t kRead = 0x02;
constexpr uint8_t kDatasetManagement = 0x09;
}  // namespace nvm

// The namespace identifier that names every namespace.
constexpr uint32_t kBroadcastNsid = 0xFFFFFFFFu;

// ---- Command dwords ------------------------------------------------------------------------------
// Create I/O Completion / Submission Queue.
namespace create_queue {
constexpr BitField QID{0, 16};     // dword 10
constexpr BitField QSIZE{16, 16};  // dword 10, zero-based
constexpr BitField PC{0, 1};       // dword 11: physically contiguous
constexpr BitField CQID{16, 16};   // dword 11 of Create I/O Submission Queue
}  // namespace create_queue
// Delete I/O queues: dword 10.
namespace delete_queue {
constexpr BitField QID{0, 16};
}

// Identify: dword 10.
namespace identify {
constexpr BitField CNS{0, 8};
constexpr uint8_t kCnsNamespace = 0x00;
constexpr uint8_t kCnsController = 0x01;
constexpr uint8_t kCnsActiveNamespaces = 0x02;
constexpr uint64_t kDataSize = 4096;
}  // namespace identify

// Get Features and Set Features: dword 10.
namespace features {
constexpr BitField FID{0, 8};
constexpr BitField SEL{8, 3};  // Get Features: which value
constexpr BitField SV{31, 1};  // Set Features: save
constexpr uint8_t kSelCurrent = 0;
constexpr uint8_t kSelDefault = 1;
constexpr uint8_t kSelSaved = 2;
constexpr uint8_t kSelSupportedCapabilities = 3;
// Supported capabilities reported in completion dword 0.
constexpr uint32_t kCapabilityChangeable = 1u << 2;
constexpr uint8_t kArbitration = 0x01;
constexpr uint8_t kPowerManagement = 0x02;
constexpr uint8_t kTemperatureThreshold = 0x04;
constexpr uint8_t kErrorRecovery = 0x05;
constexpr uint8_t kVolatileWriteCache = 0x06;  // dword 11 bit 0: the cache enabled
constexpr uint8_t kNumberOfQueues = 0x07;
constexpr uint8_t kInterruptCoalescing = 0x08;
constexpr uint8_t kInterruptVectorConfiguration = 0x09;
constexpr uint8_t kWriteAtomicityNormal = 0x0A;
constexpr uint8_t kAsyncEventConfiguration = 0x0B;
// Number of Queues: dword 11 of Set Features, and completion dword 0.
constexpr BitField NSQ{0, 16};
constexpr BitField NCQ{16, 16};
}  // namespace features

// Asynchronous Event Request: completion dword 0 of a reported event.
namespace aer {
constexpr BitField TYPE{0, 3};       // error, SMART / health, notice, ..., vendor specific
constexpr BitField INFO{8, 8};       // what happened, within the type
constexpr BitField LOG_PAGE{16, 8};  // the log page that tells more
constexpr uint8_t kTypeError = 0;
constexpr uint8_t kTypeHealth = 1;
constexpr uint8_t kTypeNotice = 2;
}  // namespace aer

// Get Log Page.
namespace log_page {
constexpr BitField LID{0, 8};      // dword 10
constexpr BitField NUMDL{16, 16};  // dword 10: dwords, zero-based, low half
constexpr BitField NUMDU{0, 16};   // dword 11: high half
constexpr uint8_t kErrorInformation = 0x01;
constexpr uint8_t kHealth = 0x02;
constexpr uint8_t kFirmwareSlot = 0x03;
}  // namespace log_page

// Read and Write.
namespace rw {
constexpr BitField NLB{0, 16};  // dword 12, zero-based
constexpr BitField PRCHK{26, 3};
constexpr BitField PRACT{29, 1};
constexpr BitField FUA{30, 1};
constexpr BitField LR{31, 1};
// Bits of PRCHK.
constexpr uint64_t kCheckReferenceTag = 1;
constexpr uint64_t kCheckApplicationTag = 2;
constexpr uint64_t kCheckGuard = 4;
// Dword 14 holds the initial logical block reference tag; dword 15 the
// logical block application tag and its mask.
constexpr BitField LBAT{0, 16};
constexpr BitField LBATM{16, 16};
}  // namespace rw

// Security Send and Security Receive.
namespace security {
constexpr BitField SECP{24, 8};    // dword 10: the security protocol
constexpr BitField SPSP{8, 16};    // dword 10: its protocol-specific field, SPSP1 (bits 15:8) above SPSP0
constexpr BitField NSSF{0, 8};     // dword 10: NVMe-specific field
constexpr BitField LENGTH{0, 32};  // dword 11: TL of a send, AL of a receive, in bytes
}  // namespace security

// ---- Identify data -------------------------------------------------------------------------------
namespace id_ctrl {
constexpr size_t kVid = 0;
constexpr size_t kSsvid = 2;
constexpr size_t kSn = 4;   // 20 ASCII bytes
constexpr size_t kMn = 24;  // 40
constexpr size_t kFr = 64;  // 8
constexpr size_t kMdts = 77;
constexpr size_t kCntlid = 78;
constexpr size_t kVer = 80;
constexpr size_t kOacs = 256;  // optional admin commands
constexpr size_t kAcl = 258;
constexpr size_t kAerl = 259;
constexpr size_t kFrmw = 260;
constexpr size_t kElpe = 262;
constexpr size_t kSqes = 512;
constexpr size_t kCqes = 513;
constexpr size_t kNn = 516;
constexpr size_t kOncs = 520;
constexpr size_t kVwc = 525;  // bit 0: a volatile write cache is present
constexpr size_t kPsd0 = 2048;
constexpr uint16_t kOncsDatasetManagement = 1u << 2;
constexpr uint16_t kOacsSecurity = 1u << 0;  // Security Send and Security Receive
}  // namespace id_ctrl

namespace id_ns {
constexpr size_t kNsze = 0;
constexpr size_t kNcap = 8;
constexpr size_t kNuse = 16;
constexpr size_t kNlbaf = 25;  // zero-based count of LBA formats
constexpr size_t kFlbas = 26;
constexpr size_t kMc = 27;
constexpr size_t kDpc = 28;
constexpr size_t kDps = 29;
constexpr size_t kNsattr = 99;  // bit 0: write protected
constexpr size_t kEui64 = 120;  // 8 bytes, most significant first
constexpr size_t kLbaf = 128;   // 4 bytes a format
constexpr size_t kLbafSize = 4;
// FLBAS.
constexpr BitField FORMAT{0, 4};
constexpr BitField EXTENDED{4, 1};  // metadata travel at the end of each block's data
// MC: how metadata may travel.
constexpr uint8_t kMcExtended = 1u << 0;
constexpr uint8_t kMcSeparate = 1u << 1;
// DPC: protection the namespace supports.
constexpr uint8_t kDpcFirstEight = 1u << 3;
constexpr uint8_t kDpcLastEight = 1u << 4;
// DPS: protection the namespace is formatted with.
constexpr BitField PIT{0, 3};  // 0 none; 1, 2, 3 the protection type
constexpr BitField PIP{3, 1};  // the information sits in the first eight metadata bytes
// An LBA format.
constexpr BitField MS{0, 16};     // metadata bytes per block
constexpr BitField LBADS{16, 8};  // 2^n data bytes per block
}  // namespace id_ns

// Protection information: 8 bytes, big-endian, as the standard lays them out.
namespace pi {
constexpr size_t kSize = 8;
constexpr size_t kGuard = 0;                    // 16-bit CRC of the block
constexpr size_t kAppTag = 2;                   // 16 bits
constexpr size_t kRefTag = 4;                   // 32 bits
constexpr uint16_t kAppTagEscape = 0xFFFF;      // checking off for types 1 and 2
constexpr uint32_t kRefTagEscape = 0xFFFFFFFF;  // with the application escape: off for type 3
}  // namespace pi

}  // namespace sim::nvme
