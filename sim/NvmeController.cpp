// The simulated controller's construction, its namespaces, its registers
// and the enable / disable / shutdown state machine, and what a test reads
// of its state.
#include "sim/NvmeController.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "sim/NvmeControllerModel.h"

namespace sim {

using namespace nvme::sc;

const char *NvmeViolationName(NvmeViolationKind kind) {
  switch (kind) {
    case NvmeViolationKind::DoorbellBeyondQueue:
      return "DoorbellBeyondQueue";
    case NvmeViolationKind::DoorbellForMissingQueue:
      return "DoorbellForMissingQueue";
    case NvmeViolationKind::DoorbellWhileNotReady:
      return "DoorbellWhileNotReady";
    case NvmeViolationKind::DoorbellMisaligned:
      return "DoorbellMisaligned";
    case NvmeViolationKind::SubmissionQueueOverflow:
      return "SubmissionQueueOverflow";
    case NvmeViolationKind::CompletionHeadAhead:
      return "CompletionHeadAhead";
    case NvmeViolationKind::TransferBeyondMdts:
      return "TransferBeyondMdts";
    case NvmeViolationKind::DmaIntoSmram:
      return "DmaIntoSmram";
    case NvmeViolationKind::DmaFromSmram:
      return "DmaFromSmram";
    case NvmeViolationKind::DmaInvalidAddress:
      return "DmaInvalidAddress";
    case NvmeViolationKind::DmaNotMapped:
      return "DmaNotMapped";
    case NvmeViolationKind::PrpOffsetInvalid:
      return "PrpOffsetInvalid";
    case NvmeViolationKind::BadAdminQueueConfig:
      return "BadAdminQueueConfig";
    case NvmeViolationKind::BadPageSize:
      return "BadPageSize";
    case NvmeViolationKind::ConfigChangedWhileEnabled:
      return "ConfigChangedWhileEnabled";
    case NvmeViolationKind::BadEntrySizes:
      return "BadEntrySizes";
    case NvmeViolationKind::RegisterMisuse:
      return "RegisterMisuse";
    case NvmeViolationKind::CommandIdConflict:
      return "CommandIdConflict";
  }
  return "?";
}

NvmeController::NvmeController(VirtualClock &clock, NvmeControllerConfig config)
    : clock_(clock), config_(std::move(config)) {
  // One slot more than the I/O queue count lets the queue id index these arrays directly, with
  // slot 0 for the admin queue.
  sqs_.resize(config_.maxIoQueues + 1u);
  cqs_.resize(config_.maxIoQueues + 1u);
  perQueue_.resize(config_.maxIoQueues + 1u);
  // Held as a count minus one: 8 I/O queues give 7. The test for zero keeps the subtraction from
  // wrapping.
  sqGranted_ = cqGranted_ = config_.maxIoQueues ? config_.maxIoQueues - 1u : 0;
}

NvmeController::~NvmeController() { generation_++; }

bool NvmeController::AddNamespace(const NvmeNamespaceConfig &config) {
  if (config.nsid == 0 || config.nsid == nvme::kBroadcastNsid || FindNs(config.nsid))
    return false;
  if (config.blockSize < 512 || (config.blockSize & (config.blockSize - 1)))
    return false;
  if (config.piType > 3 || (config.piType && config.metadataSize < 8) || config.formatIndex > 15)
    return false;
  auto ns = std::make_unique<NsState>();
  ns->cfg = config;
  if (!config.imagePath.empty()) {
    ns->fd = open(config.imagePath.c_str(), config.imageCopyOnWrite ? O_RDONLY : O_RDWR);
    if (ns->fd < 0)
      return false;
    if (ns->cfg.capacityBlocks == 0) {
      struct stat st {};
      fstat(ns->fd, &st);
      ns->cfg.capacityBlocks = (uint64_t)st.st_size / config.blockSize;
    }
  }
  if (ns->cfg.capacityBlocks == 0)
    return false;
  namespaces_.push_back(std::move(ns));
  std::sort(namespaces_.begin(), namespaces_.end(),
            [](const auto &a, const auto &b) { return a->cfg.nsid < b->cfg.nsid; });
  return true;
}

NvmeController::NsState *NvmeController::FindNs(uint32_t nsid) const {
  for (auto &ns : namespaces_)
    if (ns->cfg.nsid == nsid)
      return ns.get();
  return nullptr;
}

const NvmeNamespaceConfig *NvmeController::Namespace(uint32_t nsid) const {
  auto *ns = FindNs(nsid);
  return ns ? &ns->cfg : nullptr;
}

std::vector<uint32_t> NvmeController::ActiveNamespaceIds() const {
  std::vector<uint32_t> ids;
  for (auto &ns : namespaces_)
    ids.push_back(ns->cfg.nsid);
  return ids;
}

uint64_t NvmeController::RegisterSpaceSize() const {
  // The tail doorbell of the queue after the last one marks the end of the doorbells in use.
  // Rounding up to 4 KiB turns an end of 0x1048 into 0x2000.
  const uint64_t end = nvme::SubmissionTailDoorbell((uint16_t)(config_.maxIoQueues + 1u), config_.dstrd);
  return (end + 0xFFF) & ~0xFFFull;
}

uint64_t NvmeController::Cap() const {
  using namespace nvme::cap;
  return MQES.Put(config_.mqes) | CQR.Put(config_.cqr ? 1 : 0) | TO.Put(config_.timeOut) | DSTRD.Put(config_.dstrd) |
         CSS.Put(config_.css) | MPSMIN.Put(config_.mpsMin) | MPSMAX.Put(config_.mpsMax);
}

uint32_t NvmeController::Csts() const {
  using namespace nvme::csts;
  return (uint32_t)(RDY.Put(rdy_ ? 1 : 0) | CFS.Put(cfs_ ? 1 : 0) | SHST.Put(shst_));
}

// Follows the page size the driver selected in CC: MPS 0 gives 4096 bytes, 1 gives 8192.
uint32_t NvmeController::PageSize() const { return 4096u << nvme::cc::MPS.Get(cc_); }

uint64_t NvmeController::MaxTransferBytes() const {
  if (config_.mdts == 0)
    return 0;
  // 2^(12 + MPSMIN + MDTS) bytes; a limit past 64 bits is no limit.
  if (12u + config_.mpsMin + config_.mdts >= 64)
    return 0;
  return (4096ull << config_.mpsMin) << config_.mdts;
}

// Only records the event with the current virtual time. Whether the offending access is dropped or
// carried out is up to the caller.
void NvmeController::Violation(NvmeViolationKind kind, uint16_t qid, uint64_t value, std::string detail) {
  violations_.push_back({kind, qid, value, clock_.Now(), std::move(detail)});
}

size_t NvmeController::ViolationCount(NvmeViolationKind kind) const {
  return (size_t)std::count_if(violations_.begin(), violations_.end(),
                               [kind](const NvmeViolation &v) { return v.kind == kind; });
}

uint64_t NvmeController::CommandsSeenOnQueue(uint16_t qid) const { return qid < perQueue_.size() ? perQueue_[qid] : 0; }

// Clears command statistics and the command log, but keeps recorded violations and queue state, so
// tests can count commands from a chosen point.
void NvmeController::ResetCounters() {
  totalCommands_ = 0;
  std::fill(perQueue_.begin(), perQueue_.end(), 0);
  std::fill(std::begin(adminOpcodes_), std::end(adminOpcodes_), 0);
  std::fill(std::begin(ioOpcodes_), std::end(ioOpcodes_), 0);
  log_.clear();
}

// An id out of range or a queue that does not exist returns a default QueueInfo. The phase slot is
// filled with 0 because only completion queues have a phase.
NvmeController::QueueInfo NvmeController::SubmissionQueue(uint16_t qid) const {
  QueueInfo q;
  if (qid < sqs_.size() && sqs_[qid].exists) {
    const Queue &s = sqs_[qid];
    q = {true, s.base, s.entries, s.head, s.tail, 0, s.cqid};
  }
  return q;
}

NvmeController::QueueInfo NvmeController::CompletionQueue(uint16_t qid) const {
  QueueInfo q;
  if (qid < cqs_.size() && cqs_[qid].exists) {
    const Queue &c = cqs_[qid];
    q = {true, c.base, c.entries, c.head, c.tail, c.phase, 0};
  }
  return q;
}

// ---- Registers --------------------------------------------------------------------------

uint32_t NvmeController::Read32(uint64_t offset) {
  using namespace nvme::reg;
  const uint64_t cap = Cap();
  switch (offset) {
    case kCap:
      return (uint32_t)cap;
    case kCap + 4:
      return (uint32_t)(cap >> 32);
    case kVs:
      return config_.version;
    case kCc:
      return cc_;
    case kCsts:
      return Csts();
    case kAqa:
      return aqa_;
    case kAsq:
      return (uint32_t)asq_;
    case kAsq + 4:
      return (uint32_t)(asq_ >> 32);
    case kAcq:
      return (uint32_t)acq_;
    case kAcq + 4:
      return (uint32_t)(acq_ >> 32);
    default:
      return 0;  // interrupt masks, doorbells (write-only) and reserved space
  }
}

void NvmeController::Write32(uint64_t offset, uint32_t value) {
  using namespace nvme::reg;
  // Doorbells come first, so everything from kDoorbells upward is treated as one and never reaches
  // the register switch.
  if (offset >= kDoorbells) {
    const uint64_t stride = nvme::DoorbellStride(config_.dstrd), rel = offset - kDoorbells;
    if (rel % stride) {
      Violation(NvmeViolationKind::DoorbellMisaligned, 0, offset, "doorbell offset off the stride");
      return;
    }
    // Each queue has two doorbells, submission tail then completion head. With a 4-byte stride,
    // relative offset 0xC is index 3: queue 1, odd, so its completion head.
    const uint64_t index = rel / stride;
    const uint16_t qid = (uint16_t)(index / 2);
    // A doorbell rung while disabled, not yet ready, shutting down or in fatal status is recorded
    // and dropped before any queue state can change.
    if (!enabled_ || !rdy_ || shst_ != 0 || cfs_) {
      Violation(NvmeViolationKind::DoorbellWhileNotReady, qid, value, "doorbell while the controller is not ready");
      return;
    }
    if (index % 2 == 0) {
      RingSubmission(qid, value);
    } else {
      RingCompletion(qid, value);
    }
    return;
  }
  const bool adminConfig = offset == kAqa || (offset >= kAsq && offset <= kAcq + 4);
  // Recorded, but the write still changes the register below. The running admin queue is
  // unaffected, because Enable() copied its base and size.
  if (adminConfig && enabled_) {
    Violation(NvmeViolationKind::ConfigChangedWhileEnabled, 0, offset, "admin queue registers written while enabled");
  }
  switch (offset) {
    case kCc:
      WriteCc(value);
      return;
    case kAqa:
      aqa_ = (uint32_t)(value & (nvme::aqa::ASQS.Mask() | nvme::aqa::ACQS.Mask()));
      return;
    case kAsq:
      // Replaces the low half, keeps the high half and clears the address bits outside
      // kQueueBaseMask. The two halves may be written in either order.
      asq_ = ((asq_ & ~0xFFFFFFFFull) | value) & nvme::kQueueBaseMask;
      return;
    case kAsq + 4:
      asq_ = (asq_ & 0xFFFFFFFFull) | ((uint64_t)value << 32);
      return;
    case kAcq:
      acq_ = ((acq_ & ~0xFFFFFFFFull) | value) & nvme::kQueueBaseMask;
      return;
    case kAcq + 4:
      acq_ = (acq_ & 0xFFFFFFFFull) | ((uint64_t)value << 32);
      return;
    case kIntms:
    case kIntmc:
      return;  // pin/MSI masks: no interrupts are modelled
    case kCsts:
      return;  // only NSSRO is writable (RW1C) and it is never set here
    default:
      Violation(NvmeViolationKind::RegisterMisuse, 0, offset, "write to a read-only or reserved register");
      return;
  }
}

void NvmeController::WriteCc(uint32_t value) {
  using namespace nvme::cc;
  // The old SHN value must be taken before cc_ is overwritten, since a shutdown starts on a change
  // from none.
  const bool en = EN.IsSet(value);
  const uint64_t shnOld = SHN.Get(cc_), shnNew = SHN.Get(value);
  // Only EN and SHN may change while the controller is enabled.
  const uint32_t fixed = ~(uint32_t)(EN.Mask() | SHN.Mask());
  if (enabled_ && en) {
    if ((value & fixed) != (cc_ & fixed)) {
      Violation(NvmeViolationKind::ConfigChangedWhileEnabled, 0, value, "CC fields changed while enabled");
    }
    // While enabled, only EN and SHN are taken from the new value; other fields keep their old
    // bits even when the write tried to change them.
    cc_ = (cc_ & fixed) | (value & ~fixed);
  } else {
    cc_ = value;
  }
  // Runs after cc_ is stored, because Enable() reads the page size and command set from it.
  if (!enabled_ && en) {
    Enable();
  } else if (enabled_ && !en) {
    ResetController();
  }
  // Needs a change from no request, so writing the same SHN again does not restart the shutdown.
  // Enabling or resetting above happens first, so one write that clears EN and sets SHN resets the
  // controller and then starts the shutdown.
  if (shnNew != kShnNone && shnOld == kShnNone && shst_ == nvme::csts::kShstNormal) {
    // Shutdown processing: 01b at once, 10b when it finishes.
    shst_ = nvme::csts::kShstOccurring;
    if (!config_.shutdownStuck) {
      // Captured after any generation change above. A later reset or enable bumps generation_, and
      // the callback then does nothing.
      const uint64_t gen = generation_;
      clock_.ScheduleAfter(config_.shutdownDelayTicks, [this, gen] {
        if (gen == generation_ && shst_ == nvme::csts::kShstOccurring)
          shst_ = nvme::csts::kShstComplete;
      });
    }
  }
}

void NvmeController::Enable() {
  generation_++;
  if (rdy_) {
    Violation(NvmeViolationKind::RegisterMisuse, 0, cc_, "CC.EN set before CSTS.RDY fell");
    rdy_ = false;
  }
  enabled_ = true;
  const uint32_t asqs = (uint32_t)nvme::aqa::ASQS.Get(aqa_), acqs = (uint32_t)nvme::aqa::ACQS.Get(aqa_);
  const uint32_t mps = (uint32_t)nvme::cc::MPS.Get(cc_);
  bool bad = false;
  if (asqs == 0 || acqs == 0 || asq_ == 0 || acq_ == 0) {
    Violation(NvmeViolationKind::BadAdminQueueConfig, 0, aqa_, "admin queues not set up when CC.EN rose");
    bad = true;
  } else if (((asq_ | acq_) & (PageSize() - 1)) != 0) {
    // The bases are memory-page aligned, in the page CC.MPS selects.
    Violation(NvmeViolationKind::BadAdminQueueConfig, 0, asq_ | acq_,
              "admin queue base not aligned to the memory page size when CC.EN rose");
    bad = true;
  }
  if (mps < config_.mpsMin || mps > config_.mpsMax) {
    Violation(NvmeViolationKind::BadPageSize, 0, mps, "CC.MPS outside CAP.MPSMIN..MPSMAX");
    bad = true;
  }
  if (nvme::cc::CSS.Get(cc_) != 0) {
    Violation(NvmeViolationKind::RegisterMisuse, 0, cc_, "CC.CSS selects a command set not offered");
    bad = true;
  }
  if (bad) {
    cfs_ = true;  // the controller cannot run: fatal status instead of ready
    return;
  }
  for (auto &q : sqs_)
    q = Queue{};
  for (auto &q : cqs_)
    q = Queue{};
  sqs_[0] = Queue{true, asq_, asqs + 1, 0, 0, 1, 0, 0};
  cqs_[0] = Queue{true, acq_, acqs + 1, 0, 0, 1, 0, 0};
  if (config_.neverReady)
    return;
  const uint64_t limit = (uint64_t)config_.timeOut * VirtualClock::kTicksPerSecond / 2;
  const uint64_t delay = std::min(config_.readyDelayTicks, limit);
  const uint64_t gen = generation_;
  if (delay == 0) {
    rdy_ = true;
    return;
  }
  clock_.ScheduleAfter(delay, [this, gen] {
    if (gen == generation_ && enabled_)
      rdy_ = true;
  });
}

void NvmeController::ResetController() {
  generation_++;
  enabled_ = false;
  cfs_ = false;
  shst_ = 0;
  for (auto &q : sqs_)
    q = Queue{};
  for (auto &q : cqs_)
    q = Queue{};
  blocked_.clear();
  heldAers_.clear();
  pendingEvents_.clear();
  inFlight_.clear();
  comIdResponses_.clear();
  queuesCreated_ = false;
  sqGranted_ = cqGranted_ = config_.maxIoQueues ? config_.maxIoQueues - 1u : 0;
  if (!rdy_)
    return;
  const uint64_t limit = (uint64_t)config_.timeOut * VirtualClock::kTicksPerSecond / 2;
  const uint64_t delay = std::min(config_.disableDelayTicks, limit);
  if (delay == 0) {
    rdy_ = false;
    return;
  }
  const uint64_t gen = generation_;
  clock_.ScheduleAfter(delay, [this, gen] {
    if (gen == generation_)
      rdy_ = false;
  });
}

}  // namespace sim
