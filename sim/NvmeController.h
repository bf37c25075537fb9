// A simulated NVMe controller, written from the NVMe base specification
// (1.4 behaviour; VS is a setting so older controllers can be modelled).
//
// It sits on the simulated MMIO bus at a BAR and reaches host memory the way
// a bus master does: physical addresses are host pointers in the host build,
// so queues, PRP lists, data and metadata are read and written in place.
//
// Besides behaving as the standard says, it is strict: every host mistake it
// can see (a doorbell beyond its queue, a completion head ahead of what was
// posted, a transfer over MDTS, a PRP with a bad offset, DMA that would touch
// SMRAM...) is recorded as a violation that tests assert on, and is answered
// with the status the standard names where it names one.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/Buses.h"
#include "sim/NvmeDefinitions.h"
#include "sim/VirtualClock.h"

namespace sim {

// ---- Configuration ---------------------------------------------------------------------
struct NvmeControllerConfig {
  // CAP fields.
  uint16_t mqes = 1023;  // zero-based largest I/O queue
  bool cqr = true;       // queues must be physically contiguous
  uint8_t timeOut = 20;  // CAP.TO, 500 ms units
  uint8_t dstrd = 0;     // doorbell stride 4 << dstrd
  uint8_t css = 0x01;    // NVM command set
  uint8_t mpsMin = 0;    // 2^(12 + mpsMin)
  uint8_t mpsMax = 0;
  uint32_t version = nvme::vs::Make(1, 4, 0);
  // Identify Controller.
  uint8_t mdts = 5;  // 2^mdts units of the minimum page size; 0 = no limit
  uint16_t vendorId = 0x1B36;
  std::string serialNumber = "SIMNVME0001";
  std::string modelNumber = "Simulated NVMe Controller";
  std::string firmwareRevision = "1.0";
  uint8_t asyncEventLimit = 3;  // AERL, zero-based
  uint16_t maxIoQueues = 64;    // queue pairs the Number of Queues feature can grant
  // Timing, in PM-timer ticks of the virtual clock. The ready and disable
  // delays are clamped to CAP.TO: a controller that takes longer is the
  // neverReady case.
  uint64_t readyDelayTicks = VirtualClock::MicrosecondsToTicks(2000);
  uint64_t disableDelayTicks = VirtualClock::MicrosecondsToTicks(500);
  uint64_t shutdownDelayTicks = VirtualClock::MicrosecondsToTicks(3000);
  bool neverReady = false;     // CSTS.RDY never rises after CC.EN = 1
  bool shutdownStuck = false;  // CSTS.SHST stays at 01b
  // 0: a command is executed and completed inside the doorbell write.
  // Otherwise each command completes this many ticks after its doorbell.
  uint64_t completionLatencyTicks = 0;
  // Commands kept in the log (oldest dropped first).
  size_t commandLogLimit = 4096;
  bool volatileWriteCache = false;  // VWC bit 0
  // OACS bit 0: Security Send and Security Receive, with the security
  // protocol information (00h), the TCG Level 0 Discovery (01h, ComID 1)
  // and the TCG ComID management's stack reset (02h) of a self-encrypting
  // drive that is not locked.
  bool securityCommands = false;
};

struct NvmeNamespaceConfig {
  uint32_t nsid = 1;
  uint32_t blockSize = 512;        // LBA data size: 512 or 4096
  uint16_t metadataSize = 0;       // bytes per block: 0, 8, 16, ...
  bool extendedLba = false;        // metadata inline after each block (else separate, through MPTR)
  uint8_t piType = 0;              // DPS bits 2:0: 0 none, 1, 2, 3
  bool piFirstBytes = false;       // DPS bit 3: PI in the first 8 metadata bytes (else the last 8)
  uint8_t formatIndex = 0;         // where the format sits in the LBA format table (FLBAS 3:0)
  uint64_t capacityBlocks = 2048;  // NSZE; 0 with an image file: taken from the file size
  std::string imagePath;           // empty: sparse memory store; else a raw data image
  // With imagePath: false opens the image for reading and writing, so writes
  // reach the file; true opens it read-only and keeps the blocks written in
  // memory (copy-on-write: the file never changes and nothing is copied).
  bool imageCopyOnWrite = false;
  // Without imagePath: the content of a block never written (default zeros),
  // so that a large disk of known content costs nothing to set up.
  std::function<void(uint64_t lba, uint8_t *block)> blockContent;
  bool writeProtected = false;     // NSATTR bit 0; writes fail with Namespace Is Write Protected
  uint64_t eui64 = 0;              // EUI64, its bytes most significant first; 0: none
};

// ---- Fault injection -------------------------------------------------------------------
enum class NvmeFaultKind {
  DropCompletion,      // the command runs, its completion is never posted
  DelayCompletion,     // posted delayTicks later than normal
  WrongCommandId,      // posted with CID ^ 0xFFFF (or value if nonzero)
  WrongSqId,           // posted with SQ id + 1 (or value if nonzero)
  StalePhase,          // written into the slot with the previous pass's phase tag
  ReturnStatus,        // not executed; completed with sct/sc
  FatalBeforePosting,  // CSTS.CFS rises, nothing is posted
  FatalAfterPosting,   // posted normally, then CSTS.CFS rises
  StatusHighBits,      // posted with value's low 4 bits in status bits 15:12
};

struct NvmeFault {
  NvmeFaultKind kind = NvmeFaultKind::DropCompletion;
  uint16_t queueId = 0;           // submission queue the command arrives on
  std::optional<uint8_t> opcode;  // only commands with this opcode count
  uint32_t skip = 0;              // matching commands let through first (0: the next one)
  bool persistent = false;        // applies to every matching command after skip
  uint64_t delayTicks = 0;        // DelayCompletion
  uint8_t sct = 0, sc = 0;        // ReturnStatus
  uint16_t value = 0;             // WrongCommandId / WrongSqId / StatusHighBits
};

// ---- Violations --------------------------------------------------------------------------
enum class NvmeViolationKind {
  DoorbellBeyondQueue,        // doorbell value >= queue entries
  DoorbellForMissingQueue,    // doorbell of a queue that does not exist
  DoorbellWhileNotReady,      // doorbell written while CSTS.RDY = 0 or after shutdown
  DoorbellMisaligned,         // doorbell offset not on a stride boundary
  SubmissionQueueOverflow,    // tail moved past the head: entries not yet fetched overwritten
  CompletionHeadAhead,        // completion head moved past what the controller posted
  TransferBeyondMdts,         // command moves more than MDTS allows
  DmaIntoSmram,               // controller told to write into SMRAM
  DmaFromSmram,               // controller told to read from SMRAM
  DmaInvalidAddress,          // address in the first 64 KiB (a null or truncated pointer)
  DmaNotMapped,               // device address the IOMMU has no host memory behind
  PrpOffsetInvalid,           // PRP with a bad offset (not dword aligned, or nonzero after the first)
  BadAdminQueueConfig,        // AQA/ASQ/ACQ invalid when CC.EN rose
  BadPageSize,                // CC.MPS outside CAP.MPSMIN..MPSMAX
  ConfigChangedWhileEnabled,  // CC fields other than EN/SHN, or AQA/ASQ/ACQ, written while enabled
  BadEntrySizes,              // I/O queue created with CC.IOSQES/IOCQES not 6/4
  RegisterMisuse,             // write to a read-only or unknown register
  CommandIdConflict,          // command fetched with the identifier of one still outstanding on its queue
};
const char *NvmeViolationName(NvmeViolationKind kind);

struct NvmeViolation {
  NvmeViolationKind kind;
  uint16_t queueId;
  uint64_t value;
  uint64_t tick;
  std::string detail;
};

// One command as the controller fetched it, and how it answered.
struct NvmeCommandLogEntry {
  uint16_t sqId;
  nvme::SubmissionEntry entry;       // as fetched
  uint16_t status;                   // status field posted (phase tag cleared)
  bool posted;                       // false: dropped, held (AER) or not yet completed
  nvme::CompletionEntry completion;  // the entry as posted, phase tag included; zero until Posted
  uint64_t fetchTick;
  uint64_t postTick = 0;  // when the completion was written (valid when Posted)
};

// ---- The controller --------------------------------------------------------------------------
class NvmeController : public MmioDevice {
 public:
  NvmeController(VirtualClock &clock, NvmeControllerConfig config = {});
  ~NvmeController() override;
  NvmeController(const NvmeController &) = delete;
  NvmeController &operator=(const NvmeController &) = delete;

  // Namespaces are added before the host enables the controller. Returns
  // false for a duplicate NSID, a bad format or an image that cannot be opened.
  bool AddNamespace(const NvmeNamespaceConfig &config);

  // Ranges the controller must never reach by DMA (the SMRAM predicate).
  using RangePredicate = std::function<bool(uint64_t address, uint64_t length)>;
  void SetSmramPredicate(RangePredicate isSmram) { isSmram_ = std::move(isSmram); }

  // What stands between the controller and host memory (an IOMMU): the host
  // address behind a device range, or 0 when nothing is behind all of it.
  // Without one, device addresses are host addresses. The SMRAM predicate
  // judges the host address.
  using DmaTranslation = std::function<uint64_t(uint64_t device, uint64_t length)>;
  void SetDmaTranslation(DmaTranslation translate) { translate_ = std::move(translate); }

  // Bytes of register space to attach on the bus (doorbells for MaxIoQueues pairs).
  uint64_t RegisterSpaceSize() const;

  // MmioDevice.
  uint32_t Read32(uint64_t offset) override;
  void Write32(uint64_t offset, uint32_t value) override;

  // ---- State a test may read ----
  const NvmeControllerConfig &Config() const { return config_; }
  uint64_t Cap() const;
  uint32_t Cc() const { return cc_; }
  uint32_t Csts() const;
  bool Ready() const { return rdy_; }
  uint32_t PageSize() const;          // from CC.MPS
  uint64_t MaxTransferBytes() const;  // 0: unlimited
  std::vector<uint32_t> ActiveNamespaceIds() const;
  const NvmeNamespaceConfig *Namespace(uint32_t nsid) const;
  // The 4096-byte Identify structures the controller returns.
  std::vector<uint8_t> IdentifyControllerData() const;
  std::vector<uint8_t> IdentifyNamespaceData(uint32_t nsid) const;

  struct QueueInfo {
    bool exists = false;
    uint64_t base = 0;
    uint32_t entries = 0;  // one-based
    uint32_t head = 0;     // SQ: next entry to fetch; CQ: host's head doorbell
    uint32_t tail = 0;     // SQ: host's tail doorbell; CQ: next slot to post
    uint8_t phase = 1;     // CQ: phase tag the next posting carries
    uint16_t cqId = 0;     // SQ: its completion queue
  };
  QueueInfo SubmissionQueue(uint16_t qid) const;
  QueueInfo CompletionQueue(uint16_t qid) const;
  uint32_t OutstandingAsyncEvents() const { return (uint32_t)heldAers_.size(); }
  // The controller has an asynchronous event to report: the oldest
  // outstanding Asynchronous Event Request completes with it (dword 0: the
  // event type in bits 2:0, its information in 15:8, the log page in 23:16).
  // With none outstanding the event waits, and the next request completes at
  // once with it. Answers whether a request completed now.
  bool PostAsyncEvent(uint8_t type, uint8_t info, uint8_t logPage);

  // ---- Backing store access (bypasses the host interface) ----
  std::vector<uint8_t> ReadData(uint32_t nsid, uint64_t lba, uint64_t blocks) const;
  // The same into `out` (blocks x block size bytes); false for an unknown namespace.
  bool ReadData(uint32_t nsid, uint64_t lba, uint64_t blocks, uint8_t *out) const;
  void WriteData(uint32_t nsid, uint64_t lba, const std::vector<uint8_t> &bytes);
  std::vector<uint8_t> ReadMetadata(uint32_t nsid, uint64_t lba, uint64_t blocks) const;
  void WriteMetadata(uint32_t nsid, uint64_t lba, const std::vector<uint8_t> &bytes);

  // ---- Fault injection ----
  void InjectFault(const NvmeFault &fault) { faults_.push_back({fault, fault.skip}); }
  void ClearFaults() { faults_.clear(); }
  // Raises CSTS.CFS now (a fatal error outside any command).
  void RaiseFatal() { cfs_ = true; }
  // From the next enable on, CSTS.RDY never rises (or rises again).
  void SetNeverReady(bool on) { config_.neverReady = on; }

  // ---- Violations ----
  const std::vector<NvmeViolation> &Violations() const { return violations_; }
  size_t ViolationCount(NvmeViolationKind kind) const;
  void ClearViolations() { violations_.clear(); }

  // ---- Counters ----
  uint64_t CommandsSeen() const { return totalCommands_; }
  uint64_t CommandsSeenOnQueue(uint16_t qid) const;
  uint64_t AdminCommandsSeen(uint8_t opcode) const { return adminOpcodes_[opcode]; }
  uint64_t IoCommandsSeen(uint8_t opcode) const { return ioOpcodes_[opcode]; }
  void ResetCounters();
  const std::deque<NvmeCommandLogEntry> &CommandLog() const { return log_; }
  const NvmeCommandLogEntry *LastCommand() const { return log_.empty() ? nullptr : &log_.back(); }

 private:
  struct Queue {
    bool exists = false;
    uint64_t base = 0;
    uint32_t entries = 0;
    uint32_t head = 0, tail = 0;
    uint8_t phase = 1;
    uint16_t cqid = 0;
    uint32_t outstanding = 0;  // CQ: posted and not yet released by the host
  };
  struct NsState;
  struct ActiveFault {
    NvmeFault fault;
    uint32_t skip;
  };
  struct Result {
    uint16_t status = 0;  // SCT/SC field without phase
    uint32_t dw0 = 0;
    bool hold = false;  // AER: no completion now
  };
  // A completion ready to be written, with the faults that bend it.
  struct PostSpec {
    uint16_t sqid = 0, cid = 0;
    Result result;
    uint64_t serial = 0;
    std::optional<uint16_t> sqidOverride, cidOverride;
    bool stale = false;
    uint16_t highBits = 0;
    bool fatalAfter = false;
    bool outstanding = true;  // its identifier counts as in use until it is posted
  };
  // An Asynchronous Event Request waiting for an event.
  struct HeldAer {
    uint16_t sqid, cid;
    uint64_t serial;
  };
  void WriteCc(uint32_t value);
  void Enable();
  void ResetController();
  void Violation(NvmeViolationKind kind, uint16_t qid, uint64_t value, std::string detail);
  void RingSubmission(uint16_t qid, uint32_t value);
  void RingCompletion(uint16_t qid, uint32_t value);
  void ProcessSubmissions(uint16_t qid);
  void Execute(uint16_t sqid, const nvme::SubmissionEntry &cmd, uint64_t serial);
  void Finish(PostSpec spec, const std::optional<NvmeFault> &fault);
  bool Post(const PostSpec &spec);  // false: the completion queue is full
  void FlushBlocked(uint16_t cqid);
  // Identifiers of commands fetched and not yet completed, per queue.
  bool IdentifierInUse(uint16_t sqid, uint16_t cid) const;
  void Retire(const PostSpec &spec);
  std::optional<NvmeFault> TakeFault(uint16_t sqid, uint8_t opcode);
  NvmeCommandLogEntry *FindLog(uint64_t serial);

  Result Admin(const nvme::SubmissionEntry &cmd);
  Result Io(uint16_t sqid, const nvme::SubmissionEntry &cmd);
  Result ReadWrite(uint16_t sqid, const nvme::SubmissionEntry &cmd, bool write);
  Result Identify(const nvme::SubmissionEntry &cmd);
  Result CreateCq(const nvme::SubmissionEntry &cmd);
  Result CreateSq(const nvme::SubmissionEntry &cmd);
  Result DeleteSq(const nvme::SubmissionEntry &cmd);
  Result DeleteCq(const nvme::SubmissionEntry &cmd);
  Result Features(const nvme::SubmissionEntry &cmd, bool set);
  Result GetLogPage(const nvme::SubmissionEntry &cmd);
  Result SecuritySend(const nvme::SubmissionEntry &cmd);
  Result SecurityReceive(const nvme::SubmissionEntry &cmd);

  // Data transfer over PRPs. Segments are (address, length) pairs.
  using Segments = std::vector<std::pair<uint64_t, uint64_t>>;
  uint16_t WalkPrps(uint16_t qid, uint64_t prp1, uint64_t prp2, uint64_t length, Segments &out);
  // Checks a DMA range and answers, in *host, where it lands in host memory.
  uint16_t CheckDma(uint16_t qid, uint64_t address, uint64_t length, bool deviceWrites, uint64_t *host = nullptr);
  uint16_t ToHost(uint16_t qid, const nvme::SubmissionEntry &cmd, const uint8_t *data, uint64_t length);
  uint16_t FromHost(uint16_t qid, const nvme::SubmissionEntry &cmd, uint8_t *data, uint64_t length);
  uint16_t Gather(uint16_t qid, const Segments &segs, uint8_t *dst);
  uint16_t Scatter(uint16_t qid, const Segments &segs, const uint8_t *src);

  NsState *FindNs(uint32_t nsid) const;

  VirtualClock &clock_;
  NvmeControllerConfig config_;
  RangePredicate isSmram_;
  DmaTranslation translate_;
  std::vector<std::unique_ptr<NsState>> namespaces_;

  uint32_t cc_ = 0, aqa_ = 0;
  uint64_t asq_ = 0, acq_ = 0;
  bool rdy_ = false, cfs_ = false;
  uint32_t shst_ = 0;                       // 0, 1 or 2
  bool enabled_ = false;                    // CC.EN as last accepted
  uint64_t generation_ = 0;                 // bumped on reset: stale timed events do nothing
  uint32_t sqGranted_ = 0, cqGranted_ = 0;  // zero-based, from Number of Queues
  bool queuesCreated_ = false;
  std::map<uint8_t, uint32_t> features_;
  std::vector<Queue> sqs_, cqs_;
  std::map<uint16_t, std::deque<PostSpec>> blocked_;      // completions waiting for CQ space
  std::deque<HeldAer> heldAers_;                          // oldest first
  std::deque<uint32_t> pendingEvents_;                    // dword 0 of events no request was there for
  std::map<uint16_t, std::multiset<uint16_t>> inFlight_;  // sqid: identifiers outstanding
  std::map<uint16_t, uint32_t> comIdResponses_;           // ComID -> request code whose response is pending
  std::vector<ActiveFault> faults_;
  std::vector<NvmeViolation> violations_;
  uint64_t totalCommands_ = 0;
  std::vector<uint64_t> perQueue_;
  uint64_t adminOpcodes_[256] = {};
  uint64_t ioOpcodes_[256] = {};
  std::deque<NvmeCommandLogEntry> log_;
  uint64_t nextSerial_ = 1;
};

}  // namespace sim
