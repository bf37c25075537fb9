#include "sim/NvmeController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <unordered_map>

namespace sim {

using namespace nvme_status;

namespace {

// Backing store granule: small enough that a small disk written in a few
// places costs little to set up and tear down (a fuzz input builds one).
constexpr uint64_t kChunk = 64u << 10;
// Below this a "physical address" is a null or truncated pointer in the host
// build: the model refuses to touch it rather than crash the test.
constexpr uint64_t kLowestDmaAddress = 0x10000;
constexpr uint16_t kOk = 0;

// Sparse byte store: namespaces can be far larger than the test touches.
class SparseStore {
 public:
  void Read(uint64_t offset, uint64_t length, uint8_t *dst) const {
    while (length) {
      const uint64_t idx = offset / kChunk, in = offset % kChunk;
      const uint64_t n = std::min(length, kChunk - in);
      auto it = chunks_.find(idx);
      if (it == chunks_.end()) {
        std::memset(dst, 0, n);
      } else {
        std::memcpy(dst, it->second.data() + in, n);
      }
      dst += n, offset += n, length -= n;
    }
  }
  void Write(uint64_t offset, uint64_t length, const uint8_t *src) {
    while (length) {
      const uint64_t idx = offset / kChunk, in = offset % kChunk;
      const uint64_t n = std::min(length, kChunk - in);
      auto &c = chunks_[idx];
      if (c.empty())
        c.assign(kChunk, 0);
      std::memcpy(c.data() + in, src, n);
      src += n, offset += n, length -= n;
    }
  }

 private:
  std::unordered_map<uint64_t, std::vector<uint8_t>> chunks_;
};

// CRC-16 of the T10 DIF guard: polynomial 0x8BB7, no reflection, initial 0.
// A byte at a time through a table of the bitwise steps.
constexpr std::array<uint16_t, 256> kCrc16T10Table = [] {
  std::array<uint16_t, 256> table{};
  for (int byte = 0; byte < 256; byte++) {
    uint16_t crc = (uint16_t)(byte << 8);
    for (int b = 0; b < 8; b++)
      crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x8BB7) : (uint16_t)(crc << 1);
    table[byte] = crc;
  }
  return table;
}();

constexpr uint16_t Crc16T10(const uint8_t *p, size_t n, uint16_t crc = 0) {
  for (size_t i = 0; i < n; i++)
    crc = (uint16_t)((crc << 8) ^ kCrc16T10Table[((crc >> 8) ^ p[i]) & 0xFF]);
  return crc;
}
// The catalogued check value of CRC-16/T10-DIF.
constexpr uint8_t kCrcCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(Crc16T10(kCrcCheckInput, sizeof kCrcCheckInput) == 0xD0DB);

void PutBe16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8), p[1] = (uint8_t)v; }
void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}
uint16_t GetBe16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t GetBe32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void PutLe(uint8_t *p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}
void PutAscii(uint8_t *p, const std::string &s, size_t width) {
  for (size_t i = 0; i < width; i++)
    p[i] = i < s.size() ? (uint8_t)s[i] : ' ';
}

uint8_t Log2(uint32_t v) {
  uint8_t r = 0;
  while ((1u << r) < v)
    r++;
  return r;
}

uint16_t Generic(uint8_t sc) { return NvmeStatusField(kSctGeneric, sc); }
uint16_t Specific(uint8_t sc) { return NvmeStatusField(kSctCommandSpecific, sc); }

}  // namespace

struct NvmeController::NsState {
  NvmeNamespaceConfig cfg;
  int fd = -1;
  SparseStore data, meta;
  ~NsState() {
    if (fd >= 0)
      close(fd);
  }
  void ReadBlocks(uint64_t lba, uint64_t n, uint8_t *dst) const {
    const uint64_t off = lba * cfg.BlockSize, len = n * cfg.BlockSize;
    if (fd < 0)
      return data.Read(off, len, dst);
    std::memset(dst, 0, len);
    uint64_t done = 0;
    while (done < len) {
      const ssize_t r = pread(fd, dst + done, len - done, (off_t)(off + done));
      if (r <= 0)
        break;  // past the end of the image: zeros
      done += (uint64_t)r;
    }
  }
  void WriteBlocks(uint64_t lba, uint64_t n, const uint8_t *src) {
    const uint64_t off = lba * cfg.BlockSize, len = n * cfg.BlockSize;
    if (fd < 0)
      return data.Write(off, len, src);
    uint64_t done = 0;
    while (done < len) {
      const ssize_t r = pwrite(fd, src + done, len - done, (off_t)(off + done));
      if (r <= 0)
        break;
      done += (uint64_t)r;
    }
  }
  bool Pi() const { return cfg.PiType != 0 && cfg.MetadataSize >= 8; }
  uint32_t PiOffset() const { return cfg.PiFirstBytes ? 0 : cfg.MetadataSize - 8u; }
};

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
  }
  return "?";
}

NvmeController::NvmeController(VirtualClock &clock, NvmeControllerConfig config)
    : clock_(clock), config_(std::move(config)) {
  sqs_.resize(config_.MaxIoQueues + 1u);
  cqs_.resize(config_.MaxIoQueues + 1u);
  per_queue_.resize(config_.MaxIoQueues + 1u);
  sq_granted_ = cq_granted_ = config_.MaxIoQueues ? config_.MaxIoQueues - 1u : 0;
}

NvmeController::~NvmeController() { generation_++; }

bool NvmeController::AddNamespace(const NvmeNamespaceConfig &config) {
  if (config.Nsid == 0 || config.Nsid == 0xFFFFFFFFu || FindNs(config.Nsid))
    return false;
  if (config.BlockSize < 512 || (config.BlockSize & (config.BlockSize - 1)))
    return false;
  if (config.PiType > 3 || (config.PiType && config.MetadataSize < 8) || config.FormatIndex > 15)
    return false;
  auto ns = std::make_unique<NsState>();
  ns->cfg = config;
  if (!config.ImagePath.empty()) {
    ns->fd = open(config.ImagePath.c_str(), O_RDWR);
    if (ns->fd < 0)
      return false;
    if (ns->cfg.CapacityBlocks == 0) {
      struct stat st {};
      fstat(ns->fd, &st);
      ns->cfg.CapacityBlocks = (uint64_t)st.st_size / config.BlockSize;
    }
  }
  if (ns->cfg.CapacityBlocks == 0)
    return false;
  namespaces_.push_back(std::move(ns));
  std::sort(namespaces_.begin(), namespaces_.end(),
            [](const auto &a, const auto &b) { return a->cfg.Nsid < b->cfg.Nsid; });
  return true;
}

NvmeController::NsState *NvmeController::FindNs(uint32_t nsid) const {
  for (auto &ns : namespaces_)
    if (ns->cfg.Nsid == nsid)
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
    ids.push_back(ns->cfg.Nsid);
  return ids;
}

uint64_t NvmeController::RegisterSpaceSize() const {
  const uint64_t end = NVME_REG_DOORBELL_BASE + 2ull * (config_.MaxIoQueues + 1u) * (4ull << config_.Dstrd);
  return (end + 0xFFF) & ~0xFFFull;
}

uint64_t NvmeController::Cap() const {
  return (uint64_t)config_.Mqes | ((uint64_t)(config_.Cqr ? 1 : 0) << 16) | ((uint64_t)config_.TimeOut << 24) |
         ((uint64_t)(config_.Dstrd & 0xF) << 32) | ((uint64_t)config_.Css << 37) |
         ((uint64_t)(config_.MpsMin & 0xF) << 48) | ((uint64_t)(config_.MpsMax & 0xF) << 52);
}

uint32_t NvmeController::Csts() const {
  return (rdy_ ? NVME_CSTS_RDY : 0) | (cfs_ ? NVME_CSTS_CFS : 0) | (shst_ << NVME_CSTS_SHST_SHIFT);
}

uint32_t NvmeController::PageSize() const { return 4096u << ((cc_ & NVME_CC_MPS_MASK) >> NVME_CC_MPS_SHIFT); }

uint64_t NvmeController::MaxTransferBytes() const {
  if (config_.Mdts == 0)
    return 0;
  return (4096ull << config_.MpsMin) << config_.Mdts;
}

void NvmeController::Violation(NvmeViolationKind kind, uint16_t qid, uint64_t value, std::string detail) {
  violations_.push_back({kind, qid, value, clock_.Now(), std::move(detail)});
}

size_t NvmeController::ViolationCount(NvmeViolationKind kind) const {
  return (size_t)std::count_if(violations_.begin(), violations_.end(),
                               [kind](const NvmeViolation &v) { return v.Kind == kind; });
}

uint64_t NvmeController::CommandsSeenOnQueue(uint16_t qid) const {
  return qid < per_queue_.size() ? per_queue_[qid] : 0;
}

void NvmeController::ResetCounters() {
  total_commands_ = 0;
  std::fill(per_queue_.begin(), per_queue_.end(), 0);
  std::fill(std::begin(admin_opcodes_), std::end(admin_opcodes_), 0);
  std::fill(std::begin(io_opcodes_), std::end(io_opcodes_), 0);
  log_.clear();
}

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
  const uint64_t cap = Cap();
  switch (offset) {
    case NVME_REG_CAP_LO:
      return (uint32_t)cap;
    case NVME_REG_CAP_HI:
      return (uint32_t)(cap >> 32);
    case NVME_REG_VS:
      return config_.Version;
    case NVME_REG_CC:
      return cc_;
    case NVME_REG_CSTS:
      return Csts();
    case NVME_REG_AQA:
      return aqa_;
    case NVME_REG_ASQ_LO:
      return (uint32_t)asq_;
    case NVME_REG_ASQ_HI:
      return (uint32_t)(asq_ >> 32);
    case NVME_REG_ACQ_LO:
      return (uint32_t)acq_;
    case NVME_REG_ACQ_HI:
      return (uint32_t)(acq_ >> 32);
    default:
      return 0;  // interrupt masks, doorbells (write-only) and reserved space
  }
}

void NvmeController::Write32(uint64_t offset, uint32_t value) {
  if (offset >= NVME_REG_DOORBELL_BASE) {
    const uint64_t stride = 4ull << config_.Dstrd, rel = offset - NVME_REG_DOORBELL_BASE;
    if (rel % stride) {
      Violation(NvmeViolationKind::DoorbellMisaligned, 0, offset, "doorbell offset off the stride");
      return;
    }
    const uint64_t index = rel / stride;
    const uint16_t qid = (uint16_t)(index / 2);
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
  const bool adminConfig = offset == NVME_REG_AQA || (offset >= NVME_REG_ASQ_LO && offset <= NVME_REG_ACQ_HI);
  if (adminConfig && enabled_) {
    Violation(NvmeViolationKind::ConfigChangedWhileEnabled, 0, offset, "admin queue registers written while enabled");
  }
  switch (offset) {
    case NVME_REG_CC:
      WriteCc(value);
      return;
    case NVME_REG_AQA:
      aqa_ = value & 0x0FFF0FFFu;
      return;
    case NVME_REG_ASQ_LO:
      asq_ = (asq_ & ~0xFFFFFFFFull) | (value & ~0xFFFu);
      return;
    case NVME_REG_ASQ_HI:
      asq_ = (asq_ & 0xFFFFFFFFull) | ((uint64_t)value << 32);
      return;
    case NVME_REG_ACQ_LO:
      acq_ = (acq_ & ~0xFFFFFFFFull) | (value & ~0xFFFu);
      return;
    case NVME_REG_ACQ_HI:
      acq_ = (acq_ & 0xFFFFFFFFull) | ((uint64_t)value << 32);
      return;
    case NVME_REG_INTMS:
    case NVME_REG_INTMC:
      return;  // pin/MSI masks: no interrupts are modelled
    case NVME_REG_CSTS:
      return;  // only NSSRO is writable (RW1C) and it is never set here
    default:
      Violation(NvmeViolationKind::RegisterMisuse, 0, offset, "write to a read-only or reserved register");
      return;
  }
}

void NvmeController::WriteCc(uint32_t value) {
  const bool en = value & NVME_CC_EN;
  const uint32_t shnOld = cc_ & NVME_CC_SHN_MASK, shnNew = value & NVME_CC_SHN_MASK;
  const uint32_t fixed = ~(NVME_CC_EN | NVME_CC_SHN_MASK);
  if (enabled_ && en) {
    if ((value & fixed) != (cc_ & fixed)) {
      Violation(NvmeViolationKind::ConfigChangedWhileEnabled, 0, value, "CC fields changed while enabled");
    }
    cc_ = (cc_ & fixed) | (value & ~fixed);
  } else {
    cc_ = value;
  }
  if (!enabled_ && en) {
    Enable();
  } else if (enabled_ && !en) {
    ResetController();
  }
  if (shnNew != 0 && shnOld == 0 && shst_ == 0) {
    // Shutdown processing: 01b at once, 10b when it finishes.
    shst_ = 1;
    if (!config_.ShutdownStuck) {
      const uint64_t gen = generation_;
      clock_.ScheduleAfter(config_.ShutdownDelayTicks, [this, gen] {
        if (gen == generation_ && shst_ == 1)
          shst_ = 2;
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
  const uint32_t asqs = aqa_ & 0xFFF, acqs = (aqa_ >> 16) & 0xFFF;
  const uint32_t mps = (cc_ & NVME_CC_MPS_MASK) >> NVME_CC_MPS_SHIFT;
  bool bad = false;
  if (asqs == 0 || acqs == 0 || asq_ == 0 || acq_ == 0) {
    Violation(NvmeViolationKind::BadAdminQueueConfig, 0, aqa_, "admin queues not set up when CC.EN rose");
    bad = true;
  }
  if (mps < config_.MpsMin || mps > config_.MpsMax) {
    Violation(NvmeViolationKind::BadPageSize, 0, mps, "CC.MPS outside CAP.MPSMIN..MPSMAX");
    bad = true;
  }
  if (((cc_ >> NVME_CC_CSS_SHIFT) & 7) != 0) {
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
  if (config_.NeverReady)
    return;
  const uint64_t limit = (uint64_t)config_.TimeOut * VirtualClock::kTicksPerSecond / 2;
  const uint64_t delay = std::min(config_.ReadyDelayTicks, limit);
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
  held_aers_.clear();
  queues_created_ = false;
  sq_granted_ = cq_granted_ = config_.MaxIoQueues ? config_.MaxIoQueues - 1u : 0;
  if (!rdy_)
    return;
  const uint64_t limit = (uint64_t)config_.TimeOut * VirtualClock::kTicksPerSecond / 2;
  const uint64_t delay = std::min(config_.DisableDelayTicks, limit);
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

// ---- Doorbells and the queue machinery ----------------------------------------------------

void NvmeController::RingSubmission(uint16_t qid, uint32_t value) {
  if (qid >= sqs_.size() || !sqs_[qid].exists) {
    Violation(NvmeViolationKind::DoorbellForMissingQueue, qid, value, "submission doorbell of a missing queue");
    return;
  }
  Queue &q = sqs_[qid];
  if (value >= q.entries) {
    // Invalid Doorbell Write Value: the write is not acted on.
    Violation(NvmeViolationKind::DoorbellBeyondQueue, qid, value, "submission tail beyond the queue");
    return;
  }
  const uint32_t unfetched = (q.tail + q.entries - q.head) % q.entries;
  const uint32_t now = (value + q.entries - q.head) % q.entries;
  if (now < unfetched) {
    Violation(NvmeViolationKind::SubmissionQueueOverflow, qid, value, "submission tail moved past the head");
  }
  q.tail = value;
  ProcessSubmissions(qid);
}

void NvmeController::RingCompletion(uint16_t qid, uint32_t value) {
  if (qid >= cqs_.size() || !cqs_[qid].exists) {
    Violation(NvmeViolationKind::DoorbellForMissingQueue, qid, value, "completion doorbell of a missing queue");
    return;
  }
  Queue &q = cqs_[qid];
  if (value >= q.entries) {
    Violation(NvmeViolationKind::DoorbellBeyondQueue, qid, value, "completion head beyond the queue");
    return;
  }
  const uint32_t released = (value + q.entries - q.head) % q.entries;
  if (released > q.outstanding) {
    // The host claims entries the controller never posted. The new head is
    // taken (the host owns it) and nothing is counted as outstanding.
    Violation(NvmeViolationKind::CompletionHeadAhead, qid, value, "completion head ahead of what was posted");
    q.outstanding = 0;
  } else {
    q.outstanding -= released;
  }
  q.head = value;
  FlushBlocked(qid);
}

void NvmeController::ProcessSubmissions(uint16_t qid) {
  Queue &q = sqs_[qid];
  while (q.exists && q.head != q.tail) {
    const uint64_t slot = q.base + (uint64_t)q.head * NVME_SUBMISSION_ENTRY_SIZE;
    if (CheckDma(qid, slot, NVME_SUBMISSION_ENTRY_SIZE, false) != kOk) {
      q.head = q.tail;  // nothing can be fetched from there
      return;
    }
    NVME_COMMAND_REQUEST cmd;
    std::memset(&cmd, 0, sizeof cmd);
    std::memcpy(&cmd, (const void *)slot, NVME_SUBMISSION_ENTRY_SIZE);
    q.head = (q.head + 1) % q.entries;
    total_commands_++;
    per_queue_[qid]++;
    (qid == 0 ? admin_opcodes_ : io_opcodes_)[cmd.Opcode]++;
    const uint64_t serial = next_serial_++;
    log_.push_back({qid, cmd, 0, false, clock_.Now()});
    while (log_.size() > config_.CommandLogLimit)
      log_.pop_front();
    if (config_.CompletionLatencyTicks == 0) {
      Execute(qid, cmd, serial);
    } else {
      const uint64_t gen = generation_;
      clock_.ScheduleAfter(config_.CompletionLatencyTicks, [this, gen, qid, cmd, serial] {
        if (gen == generation_)
          Execute(qid, cmd, serial);
      });
    }
  }
}

NvmeCommandLogEntry *NvmeController::FindLog(uint64_t serial) {
  const uint64_t first = next_serial_ - log_.size();
  if (serial < first || serial >= next_serial_)
    return nullptr;
  return &log_[serial - first];
}

std::optional<NvmeFault> NvmeController::TakeFault(uint16_t sqid, uint8_t opcode) {
  std::optional<size_t> chosen;
  for (size_t i = 0; i < faults_.size(); i++) {
    auto &f = faults_[i];
    if (f.fault.QueueId != sqid || (f.fault.Opcode && *f.fault.Opcode != opcode))
      continue;
    if (f.skip > 0) {
      f.skip--;
      continue;
    }
    if (!chosen)
      chosen = i;
  }
  if (!chosen)
    return std::nullopt;
  NvmeFault f = faults_[*chosen].fault;
  if (!f.Persistent)
    faults_.erase(faults_.begin() + (long)*chosen);
  return f;
}

void NvmeController::Execute(uint16_t sqid, const NVME_COMMAND_REQUEST &cmd, uint64_t serial) {
  const std::optional<NvmeFault> fault = TakeFault(sqid, cmd.Opcode);
  Result r;
  if (fault && fault->Kind == NvmeFaultKind::ReturnStatus) {
    r.status = NvmeStatusField(fault->Sct, fault->Sc);
  } else if ((cmd.Flags & 0x03) || (cmd.Flags & 0xC0)) {
    r.status = Generic(kInvalidField);  // fused operations and SGLs are not offered
  } else {
    r = sqid == 0 ? Admin(cmd) : Io(sqid, cmd);
  }
  if (r.hold) {
    held_aers_.push_back({sqid, cmd.CommandId});
    return;
  }
  PostSpec spec;
  spec.sqid = sqid;
  spec.cid = cmd.CommandId;
  spec.result = r;
  spec.serial = serial;
  Finish(spec, fault);
}

void NvmeController::Finish(PostSpec spec, const std::optional<NvmeFault> &fault) {
  if (fault) {
    switch (fault->Kind) {
      case NvmeFaultKind::DropCompletion:
        return;
      case NvmeFaultKind::FatalBeforePosting:
        cfs_ = true;
        return;
      case NvmeFaultKind::FatalAfterPosting:
        spec.fatalAfter = true;
        break;
      case NvmeFaultKind::WrongCommandId:
        spec.cidOverride = fault->Value ? fault->Value : (uint16_t)(spec.cid ^ 0xFFFF);
        break;
      case NvmeFaultKind::WrongSqId:
        spec.sqidOverride = fault->Value ? fault->Value : (uint16_t)(spec.sqid + 1);
        break;
      case NvmeFaultKind::StalePhase:
        spec.stale = true;
        break;
      case NvmeFaultKind::StatusHighBits:
        spec.highBits = fault->Value & 0xF;
        break;
      case NvmeFaultKind::DelayCompletion: {
        const uint64_t gen = generation_;
        clock_.ScheduleAfter(fault->DelayTicks, [this, gen, spec] {
          if (gen == generation_)
            Finish(spec, std::nullopt);
        });
        return;
      }
      case NvmeFaultKind::ReturnStatus:
        break;
    }
  }
  const uint16_t cqid = sqs_[spec.sqid].exists ? sqs_[spec.sqid].cqid : 0;
  if (!sqs_[spec.sqid].exists || !cqs_[cqid].exists)
    return;  // queue deleted meanwhile
  if (!blocked_[cqid].empty() || !Post(spec)) {
    blocked_[cqid].push_back(spec);  // waits for the host to free a slot
  }
}

bool NvmeController::Post(const PostSpec &spec) {
  const uint16_t cqid = sqs_[spec.sqid].cqid;
  Queue &cq = cqs_[cqid];
  if (cq.outstanding + 1 >= cq.entries)
    return false;  // full: one slot always stays empty
  const uint64_t slot = cq.base + (uint64_t)cq.tail * NVME_COMPLETION_ENTRY_SIZE;
  if (CheckDma(cqid, slot, NVME_COMPLETION_ENTRY_SIZE, true) == kOk) {
    NVME_COMPLETION_ENTRY e{};
    e.Dw0 = spec.result.dw0;
    e.SqHead = (uint16_t)sqs_[spec.sqid].head;
    e.SqId = spec.sqidOverride ? *spec.sqidOverride : spec.sqid;
    e.CommandId = spec.cidOverride ? *spec.cidOverride : spec.cid;
    const uint16_t phase = spec.stale ? (uint16_t)(cq.phase ^ 1) : cq.phase;
    e.Status = (uint16_t)(spec.result.status | phase | (spec.highBits << 12));
    // The phase tag lives in the last word: write it after the rest of the entry.
    volatile uint8_t *dst = (volatile uint8_t *)slot;
    std::memcpy((void *)dst, &e, 14);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *(volatile uint16_t *)(dst + 14) = e.Status;
  }
  cq.tail = (cq.tail + 1) % cq.entries;
  if (cq.tail == 0)
    cq.phase ^= 1;
  cq.outstanding++;
  if (auto *log = FindLog(spec.serial)) {
    log->Status = spec.result.status;
    log->Posted = true;
  }
  if (spec.fatalAfter)
    cfs_ = true;
  return true;
}

void NvmeController::FlushBlocked(uint16_t cqid) {
  auto it = blocked_.find(cqid);
  if (it == blocked_.end())
    return;
  while (!it->second.empty() && Post(it->second.front()))
    it->second.pop_front();
}

// ---- DMA -------------------------------------------------------------------------------

uint16_t NvmeController::CheckDma(uint16_t qid, uint64_t address, uint64_t length, bool deviceWrites) {
  if (length == 0)
    return kOk;
  if (address < kLowestDmaAddress || address + length < address) {
    Violation(NvmeViolationKind::DmaInvalidAddress, qid, address, "DMA to an address no buffer can have");
    return Generic(kDataTransferError);
  }
  if (is_smram_ && is_smram_(address, length)) {
    Violation(deviceWrites ? NvmeViolationKind::DmaIntoSmram : NvmeViolationKind::DmaFromSmram, qid, address,
              deviceWrites ? "controller told to write into SMRAM" : "controller told to read from SMRAM");
    // The chipset refuses bus-master cycles into SMRAM; the controller sees a
    // failed transfer.
    return Generic(kDataTransferError);
  }
  return kOk;
}

uint16_t NvmeController::WalkPrps(uint16_t qid, uint64_t prp1, uint64_t prp2, uint64_t length, Segments &out) {
  out.clear();
  if (length == 0)
    return kOk;
  const uint64_t page = PageSize(), mask = page - 1;
  if (prp1 & 3) {
    Violation(NvmeViolationKind::PrpOffsetInvalid, qid, prp1, "PRP1 offset not dword aligned");
    return Generic(kPrpOffsetInvalid);
  }
  const uint64_t first = std::min(length, page - (prp1 & mask));
  out.push_back({prp1, first});
  uint64_t rest = length - first;
  if (rest == 0)
    return kOk;
  if (rest <= page) {
    if (prp2 & mask) {
      Violation(NvmeViolationKind::PrpOffsetInvalid, qid, prp2, "PRP2 data pointer with a page offset");
      return Generic(kPrpOffsetInvalid);
    }
    out.push_back({prp2, rest});
    return kOk;
  }
  // PRP2 points at a list; the list pointer may carry an offset but must be
  // qword aligned. The last slot of a list page chains to the next list page
  // whenever more than one further page is needed.
  if (prp2 & 7) {
    Violation(NvmeViolationKind::PrpOffsetInvalid, qid, prp2, "PRP list pointer not qword aligned");
    return Generic(kPrpOffsetInvalid);
  }
  uint64_t at = prp2;
  while (rest) {
    if (uint16_t s = CheckDma(qid, at, 8, false))
      return s;
    uint64_t entry;
    std::memcpy(&entry, (const void *)at, 8);
    const bool lastSlot = ((at + 8) & mask) == 0;
    if (lastSlot && rest > page) {
      if (entry & 7) {
        Violation(NvmeViolationKind::PrpOffsetInvalid, qid, entry, "chained PRP list pointer not qword aligned");
        return Generic(kPrpOffsetInvalid);
      }
      at = entry;
      continue;
    }
    if (entry & mask) {
      Violation(NvmeViolationKind::PrpOffsetInvalid, qid, entry, "PRP list entry with a page offset");
      return Generic(kPrpOffsetInvalid);
    }
    const uint64_t n = std::min(rest, page);
    out.push_back({entry, n});
    rest -= n;
    at += 8;
  }
  return kOk;
}

uint16_t NvmeController::Gather(uint16_t qid, const Segments &segs, uint8_t *dst) {
  for (auto &s : segs)
    if (uint16_t st = CheckDma(qid, s.first, s.second, false))
      return st;
  for (auto &s : segs) {
    std::memcpy(dst, (const void *)s.first, s.second);
    dst += s.second;
  }
  return kOk;
}

uint16_t NvmeController::Scatter(uint16_t qid, const Segments &segs, const uint8_t *src) {
  for (auto &s : segs)
    if (uint16_t st = CheckDma(qid, s.first, s.second, true))
      return st;
  for (auto &s : segs) {
    std::memcpy((void *)s.first, src, s.second);
    src += s.second;
  }
  return kOk;
}

uint16_t NvmeController::ToHost(uint16_t qid, const NVME_COMMAND_REQUEST &cmd, const uint8_t *data, uint64_t length) {
  const uint64_t mdts = MaxTransferBytes();
  if (mdts && length > mdts) {
    Violation(NvmeViolationKind::TransferBeyondMdts, qid, length, "transfer larger than MDTS");
    return Generic(kInvalidField);
  }
  Segments segs;
  if (uint16_t s = WalkPrps(qid, cmd.Prp1, cmd.Prp2, length, segs))
    return s;
  return Scatter(qid, segs, data);
}

// ---- Admin commands ---------------------------------------------------------------------------

NvmeController::Result NvmeController::Admin(const NVME_COMMAND_REQUEST &cmd) {
  switch (cmd.Opcode) {
    case NVME_ADMIN_IDENTIFY:
      return Identify(cmd);
    case NVME_ADMIN_CREATE_IO_CQ:
      return CreateCq(cmd);
    case NVME_ADMIN_CREATE_IO_SQ:
      return CreateSq(cmd);
    case NVME_ADMIN_DELETE_IO_SQ:
      return DeleteSq(cmd);
    case NVME_ADMIN_DELETE_IO_CQ:
      return DeleteCq(cmd);
    case NVME_ADMIN_SET_FEATURES:
      return Features(cmd, true);
    case NVME_ADMIN_GET_FEATURES:
      return Features(cmd, false);
    case NVME_ADMIN_GET_LOG_PAGE:
      return GetLogPage(cmd);
    case NVME_ADMIN_ASYNC_EVENT_REQUEST: {
      Result r;
      if (held_aers_.size() >= (size_t)config_.AsyncEventLimit + 1) {
        r.status = Specific(kAsyncEventLimitExceeded);
      } else {
        r.hold = true;  // completes only when an event occurs; none is modelled
      }
      return r;
    }
    default: {
      Result r;
      r.status = Generic(kInvalidOpcode);
      return r;
    }
  }
}

std::vector<uint8_t> NvmeController::IdentifyControllerData() const {
  std::vector<uint8_t> d(NVME_IDENTIFY_DATA_SIZE, 0);
  PutLe(&d[0], config_.VendorId, 2);
  PutLe(&d[2], config_.VendorId, 2);
  PutAscii(&d[4], config_.SerialNumber, 20);
  PutAscii(&d[24], config_.ModelNumber, 40);
  PutAscii(&d[64], config_.FirmwareRevision, 8);
  d[77] = config_.Mdts;
  PutLe(&d[78], 1, 2);  // CNTLID
  if (config_.Version >= NvmeVersion(1, 2, 0))
    PutLe(&d[80], config_.Version, 4);
  d[258] = 3;  // ACL
  d[259] = config_.AsyncEventLimit;
  d[260] = 0x02;  // one firmware slot
  d[262] = 0;     // one error log entry
  d[512] = 0x66;  // SQES: 64 bytes
  d[513] = 0x44;  // CQES: 16 bytes
  uint32_t nn = 0;
  for (auto &ns : namespaces_)
    nn = std::max(nn, ns->cfg.Nsid);
  PutLe(&d[516], nn, 4);
  PutLe(&d[520], 0x0004, 2);  // ONCS: Dataset Management
  PutLe(&d[2048], 2500, 2);   // power state 0: 25.00 W
  return d;
}

std::vector<uint8_t> NvmeController::IdentifyNamespaceData(uint32_t nsid) const {
  std::vector<uint8_t> d(NVME_IDENTIFY_DATA_SIZE, 0);
  const NsState *ns = FindNs(nsid);
  if (!ns)
    return d;
  const NvmeNamespaceConfig &c = ns->cfg;
  PutLe(&d[0], c.CapacityBlocks, 8);
  PutLe(&d[8], c.CapacityBlocks, 8);
  PutLe(&d[16], c.CapacityBlocks, 8);
  d[25] = c.FormatIndex;  // NLBAF, zero-based: the formats up to ours
  d[26] = (uint8_t)(c.FormatIndex | (c.ExtendedLba && c.MetadataSize ? 0x10 : 0));
  if (c.MetadataSize)
    d[27] = 0x03;  // metadata as extended LBA or in a separate buffer
  if (c.PiType) {
    d[28] = (uint8_t)((1u << (c.PiType - 1)) | (c.PiFirstBytes ? 0x08 : 0x10));
    d[29] = (uint8_t)(c.PiType | (c.PiFirstBytes ? 0x08 : 0));
  }
  // Formats before ours describe another data size without metadata, so a
  // host that ignores FLBAS reads the wrong one.
  const uint32_t other = c.BlockSize == 512 ? 4096 : 512;
  for (uint32_t i = 0; i < c.FormatIndex; i++)
    PutLe(&d[128 + 4 * i], (uint32_t)Log2(other) << 16, 4);
  PutLe(&d[128 + 4u * c.FormatIndex], c.MetadataSize | ((uint32_t)Log2(c.BlockSize) << 16), 4);
  return d;
}

NvmeController::Result NvmeController::Identify(const NVME_COMMAND_REQUEST &cmd) {
  Result r;
  const uint8_t cns = cmd.Cdw10 & 0xFF;
  std::vector<uint8_t> data(NVME_IDENTIFY_DATA_SIZE, 0);
  uint32_t nn = 0;
  for (auto &ns : namespaces_)
    nn = std::max(nn, ns->cfg.Nsid);
  switch (cns) {
    case 0x00:
      if (cmd.Nsid == 0 || (cmd.Nsid > nn && cmd.Nsid != 0xFFFFFFFFu)) {
        r.status = Generic(kInvalidNamespace);
        return r;
      }
      if (cmd.Nsid != 0xFFFFFFFFu)
        data = IdentifyNamespaceData(cmd.Nsid);  // inactive: zeros
      break;
    case 0x01:
      data = IdentifyControllerData();
      break;
    case 0x02: {
      if (cmd.Nsid >= 0xFFFFFFFEu) {
        r.status = Generic(kInvalidNamespace);
        return r;
      }
      size_t k = 0;
      for (auto &ns : namespaces_)
        if (ns->cfg.Nsid > cmd.Nsid && k < 1024)
          PutLe(&data[4 * k++], ns->cfg.Nsid, 4);
      break;
    }
    default:
      r.status = Generic(kInvalidField);
      return r;
  }
  r.status = ToHost(0, cmd, data.data(), data.size());
  return r;
}

NvmeController::Result NvmeController::CreateCq(const NVME_COMMAND_REQUEST &cmd) {
  Result r;
  const uint16_t qid = cmd.Cdw10 & 0xFFFF;
  const uint32_t qsize = cmd.Cdw10 >> 16;
  const bool pc = cmd.Cdw11 & 1;
  if (qid == 0 || qid > cq_granted_ + 1u || qid >= cqs_.size() || cqs_[qid].exists) {
    r.status = Specific(kInvalidQueueId);
  } else if (qsize == 0 || qsize > config_.Mqes) {
    r.status = Specific(kInvalidQueueSize);
  } else if (!pc || (cmd.Prp1 & (PageSize() - 1))) {
    r.status = Generic(kInvalidField);  // only contiguous, page-aligned queues are offered
  } else if (((cc_ & NVME_CC_IOCQES_MASK) >> NVME_CC_IOCQES_SHIFT) != 4) {
    Violation(NvmeViolationKind::BadEntrySizes, qid, cc_, "I/O completion queue created with CC.IOCQES not 4");
    r.status = Generic(kInvalidField);
  } else {
    cqs_[qid] = Queue{true, cmd.Prp1, qsize + 1, 0, 0, 1, 0, 0};
    queues_created_ = true;
  }
  return r;
}

NvmeController::Result NvmeController::CreateSq(const NVME_COMMAND_REQUEST &cmd) {
  Result r;
  const uint16_t qid = cmd.Cdw10 & 0xFFFF;
  const uint32_t qsize = cmd.Cdw10 >> 16;
  const bool pc = cmd.Cdw11 & 1;
  const uint16_t cqid = (uint16_t)(cmd.Cdw11 >> 16);
  if (qid == 0 || qid > sq_granted_ + 1u || qid >= sqs_.size() || sqs_[qid].exists) {
    r.status = Specific(kInvalidQueueId);
  } else if (cqid == 0 || cqid >= cqs_.size() || !cqs_[cqid].exists) {
    r.status = Specific(kCompletionQueueInvalid);
  } else if (qsize == 0 || qsize > config_.Mqes) {
    r.status = Specific(kInvalidQueueSize);
  } else if (!pc || (cmd.Prp1 & (PageSize() - 1))) {
    r.status = Generic(kInvalidField);
  } else if (((cc_ & NVME_CC_IOSQES_MASK) >> NVME_CC_IOSQES_SHIFT) != 6) {
    Violation(NvmeViolationKind::BadEntrySizes, qid, cc_, "I/O submission queue created with CC.IOSQES not 6");
    r.status = Generic(kInvalidField);
  } else {
    sqs_[qid] = Queue{true, cmd.Prp1, qsize + 1, 0, 0, 1, cqid, 0};
    queues_created_ = true;
  }
  return r;
}

NvmeController::Result NvmeController::DeleteSq(const NVME_COMMAND_REQUEST &cmd) {
  Result r;
  const uint16_t qid = cmd.Cdw10 & 0xFFFF;
  if (qid == 0 || qid >= sqs_.size() || !sqs_[qid].exists) {
    r.status = Specific(kInvalidQueueId);
  } else {
    sqs_[qid] = Queue{};
  }
  return r;
}

NvmeController::Result NvmeController::DeleteCq(const NVME_COMMAND_REQUEST &cmd) {
  Result r;
  const uint16_t qid = cmd.Cdw10 & 0xFFFF;
  if (qid == 0 || qid >= cqs_.size() || !cqs_[qid].exists) {
    r.status = Specific(kInvalidQueueId);
    return r;
  }
  for (size_t i = 1; i < sqs_.size(); i++) {
    if (sqs_[i].exists && sqs_[i].cqid == qid) {
      r.status = Specific(kInvalidQueueDeletion);
      return r;
    }
  }
  cqs_[qid] = Queue{};
  blocked_.erase(qid);
  return r;
}

NvmeController::Result NvmeController::Features(const NVME_COMMAND_REQUEST &cmd, bool set) {
  Result r;
  const uint8_t fid = cmd.Cdw10 & 0xFF;
  constexpr uint8_t kNumberOfQueues = 0x07;
  if (set && (cmd.Cdw10 & 0x80000000u)) {
    r.status = Specific(kFeatureNotSaveable);
    return r;
  }
  if (fid == kNumberOfQueues) {
    if (set) {
      const uint32_t nsqr = cmd.Cdw11 & 0xFFFF, ncqr = cmd.Cdw11 >> 16;
      if (nsqr == 0xFFFF || ncqr == 0xFFFF) {
        r.status = Generic(kInvalidField);
        return r;
      }
      if (queues_created_) {
        r.status = Generic(kCommandSequenceError);
        return r;
      }
      const uint32_t most = config_.MaxIoQueues ? config_.MaxIoQueues - 1u : 0;
      sq_granted_ = std::min(nsqr, most);
      cq_granted_ = std::min(ncqr, most);
    }
    r.dw0 = sq_granted_ | (cq_granted_ << 16);
    return r;
  }
  // Features kept as plain values. Volatile Write Cache (0x06) is absent:
  // Identify Controller reports no cache.
  static const std::map<uint8_t, uint32_t> kDefaults = {{0x01, 0}, {0x02, 0}, {0x04, 0x0157}, {0x05, 0},
                                                        {0x08, 0}, {0x09, 0}, {0x0A, 0},      {0x0B, 0}};
  auto def = kDefaults.find(fid);
  if (def == kDefaults.end()) {
    r.status = Generic(kInvalidField);
    return r;
  }
  if (set) {
    features_[fid] = cmd.Cdw11;
  }
  auto cur = features_.find(fid);
  r.dw0 = cur != features_.end() ? cur->second : def->second;
  return r;
}

NvmeController::Result NvmeController::GetLogPage(const NVME_COMMAND_REQUEST &cmd) {
  Result r;
  const uint8_t lid = cmd.Cdw10 & 0xFF;
  const uint64_t numd = (((uint64_t)(cmd.Cdw11 & 0xFFFF) << 16) | (cmd.Cdw10 >> 16)) + 1;
  const uint64_t offset = ((uint64_t)cmd.Cdw13 << 32) | cmd.Cdw12;
  std::vector<uint8_t> page;
  switch (lid) {
    case 0x01:
      page.assign(64, 0);
      break;      // error information: one empty entry
    case 0x02: {  // SMART / health
      page.assign(512, 0);
      PutLe(&page[1], 310, 2);  // 37 C
      page[3] = 100;            // available spare
      page[4] = 10;             // spare threshold
      uint64_t reads = io_opcodes_[NVME_IO_READ], writes = io_opcodes_[NVME_IO_WRITE];
      PutLe(&page[64], reads, 8);
      PutLe(&page[80], writes, 8);
      break;
    }
    case 0x03:  // firmware slot information
      page.assign(512, 0);
      page[0] = 1;
      PutAscii(&page[8], config_.FirmwareRevision, 8);
      break;
    default:
      r.status = Specific(kInvalidLogPage);
      return r;
  }
  if (offset & 3) {
    r.status = Generic(kInvalidField);
    return r;
  }
  std::vector<uint8_t> out(numd * 4, 0);
  for (uint64_t i = 0; i < out.size() && offset + i < page.size(); i++)
    out[i] = page[offset + i];
  r.status = ToHost(0, cmd, out.data(), out.size());
  return r;
}

// ---- NVM commands ------------------------------------------------------------------------------

NvmeController::Result NvmeController::Io(uint16_t sqid, const NVME_COMMAND_REQUEST &cmd) {
  Result r;
  switch (cmd.Opcode) {
    case NVME_IO_READ:
      return ReadWrite(sqid, cmd, false);
    case NVME_IO_WRITE:
      return ReadWrite(sqid, cmd, true);
    case NVME_IO_FLUSH:
      if (cmd.Nsid != 0xFFFFFFFFu && !FindNs(cmd.Nsid)) {
        r.status = Generic(kInvalidNamespace);
      } else {
        for (auto &ns : namespaces_)
          if (ns->fd >= 0 && (cmd.Nsid == 0xFFFFFFFFu || ns->cfg.Nsid == cmd.Nsid))
            fsync(ns->fd);
      }
      return r;
    case NVME_IO_DATASET_MANAGEMENT:
      // Hints and deallocation are accepted; the data stay as they were.
      if (!FindNs(cmd.Nsid))
        r.status = Generic(kInvalidNamespace);
      return r;
    default:
      r.status = Generic(kInvalidOpcode);
      return r;
  }
}

NvmeController::Result NvmeController::ReadWrite(uint16_t qid, const NVME_COMMAND_REQUEST &cmd, bool write) {
  Result r;
  NsState *ns = FindNs(cmd.Nsid);
  if (!ns) {
    r.status = Generic(kInvalidNamespace);
    return r;
  }
  const uint64_t slba = ((uint64_t)cmd.Cdw11 << 32) | cmd.Cdw10;
  const uint64_t nlb = (uint64_t)(cmd.Cdw12 & NVME_RW_CDW12_NLB_MASK) + 1;
  const uint64_t cap = ns->cfg.CapacityBlocks;
  if (slba >= cap || nlb > cap - slba) {
    r.status = Generic(kLbaOutOfRange);
    return r;
  }
  const uint32_t bs = ns->cfg.BlockSize, ms = ns->cfg.MetadataSize;
  const bool pract = cmd.Cdw12 & NVME_RW_CDW12_PRACT;
  const uint32_t prchk = (cmd.Cdw12 >> 26) & 7;
  // With PRACT and metadata that is nothing but the protection information,
  // the controller inserts and strips it: no metadata crosses the interface.
  const bool strip = ns->Pi() && pract && ms == 8;
  const uint32_t hostMs = strip ? 0 : ms;
  const bool ext = ns->cfg.ExtendedLba;
  const uint64_t hostBlock = bs + (ext ? hostMs : 0);
  const uint64_t dataLen = nlb * hostBlock;
  const uint64_t metaLen = ext ? 0 : nlb * hostMs;
  const uint64_t mdts = MaxTransferBytes();
  if (mdts && dataLen > mdts) {
    Violation(NvmeViolationKind::TransferBeyondMdts, qid, dataLen, "transfer larger than MDTS");
    r.status = Generic(kInvalidField);
    return r;
  }
  Segments segs, metaSegs;
  if ((r.status = WalkPrps(qid, cmd.Prp1, cmd.Prp2, dataLen, segs)))
    return r;
  if (metaLen) {
    if (cmd.MetadataPointer & 3) {
      r.status = Generic(kInvalidField);
      return r;
    }
    metaSegs.push_back({cmd.MetadataPointer, metaLen});
  }

  const uint32_t piOff = ns->PiOffset();
  const uint16_t lbat = cmd.Cdw15 & 0xFFFF, lbatm = (uint16_t)(cmd.Cdw15 >> 16);
  auto expectedRef = [&](uint64_t i) -> uint32_t {
    return ns->cfg.PiType == 1 ? (uint32_t)(slba + i) : cmd.Cdw14 + (ns->cfg.PiType == 2 ? (uint32_t)i : 0);
  };
  auto guardOf = [&](const uint8_t *block, const uint8_t *meta) {
    uint16_t crc = Crc16T10(block, bs);
    if (!ns->cfg.PiFirstBytes)
      crc = Crc16T10(meta, piOff, crc);  // PI last: it covers the metadata before it
    return crc;
  };
  // Checks the protection information of one block as PRCHK asks.
  auto check = [&](uint64_t i, const uint8_t *block, const uint8_t *meta) -> uint16_t {
    const uint8_t *pi = meta + piOff;
    const uint16_t app = GetBe16(pi + 2);
    const uint32_t ref = GetBe32(pi + 4);
    if (app == 0xFFFF && (ns->cfg.PiType != 3 || ref == 0xFFFFFFFFu))
      return kOk;  // checking disabled
    if ((prchk & 4) && GetBe16(pi) != guardOf(block, meta))
      return NvmeStatusField(kSctMediaError, kGuardCheckError);
    if ((prchk & 2) && ((app ^ lbat) & lbatm))
      return NvmeStatusField(kSctMediaError, 0x83);
    if ((prchk & 1) && ns->cfg.PiType != 3 && ref != expectedRef(i))
      return NvmeStatusField(kSctMediaError, kRefTagCheckError);
    return kOk;
  };

  std::vector<uint8_t> host(dataLen), hostMeta(metaLen), block(bs), meta(ms);
  if (write) {
    if ((r.status = Gather(qid, segs, host.data())))
      return r;
    if (metaLen && (r.status = Gather(qid, metaSegs, hostMeta.data())))
      return r;
    // Check every block before storing any: a failed check writes nothing.
    std::vector<uint8_t> allData(nlb * bs), allMeta(nlb * ms);
    for (uint64_t i = 0; i < nlb; i++) {
      const uint8_t *src = &host[i * hostBlock];
      std::memcpy(&allData[i * bs], src, bs);
      uint8_t *m = ms ? &allMeta[i * ms] : nullptr;
      if (hostMs)
        std::memcpy(m, ext ? src + bs : &hostMeta[i * ms], ms);
      if (!ns->Pi())
        continue;
      if (pract) {
        uint8_t *pi = m + piOff;
        PutBe16(pi, guardOf(&allData[i * bs], m));
        PutBe16(pi + 2, lbat);
        PutBe32(pi + 4, expectedRef(i));
      } else if ((r.status = check(i, &allData[i * bs], m))) {
        return r;
      }
    }
    ns->WriteBlocks(slba, nlb, allData.data());
    if (ms)
      ns->meta.Write(slba * ms, nlb * ms, allMeta.data());
    return r;
  }
  for (uint64_t i = 0; i < nlb; i++) {
    ns->ReadBlocks(slba + i, 1, block.data());
    if (ms)
      ns->meta.Read((slba + i) * ms, ms, meta.data());
    if (ns->Pi() && (r.status = check(i, block.data(), meta.data())))
      return r;
    uint8_t *dst = &host[i * hostBlock];
    std::memcpy(dst, block.data(), bs);
    if (hostMs)
      std::memcpy(ext ? dst + bs : &hostMeta[i * ms], meta.data(), ms);
  }
  if ((r.status = Scatter(qid, segs, host.data())))
    return r;
  if (metaLen)
    r.status = Scatter(qid, metaSegs, hostMeta.data());
  return r;
}

// ---- Backing store access ---------------------------------------------------------------------

std::vector<uint8_t> NvmeController::ReadData(uint32_t nsid, uint64_t lba, uint64_t blocks) const {
  const NsState *ns = FindNs(nsid);
  if (!ns)
    return {};
  std::vector<uint8_t> out(blocks * ns->cfg.BlockSize);
  ns->ReadBlocks(lba, blocks, out.data());
  return out;
}

bool NvmeController::ReadData(uint32_t nsid, uint64_t lba, uint64_t blocks, uint8_t *out) const {
  const NsState *ns = FindNs(nsid);
  if (!ns)
    return false;
  ns->ReadBlocks(lba, blocks, out);
  return true;
}

void NvmeController::WriteData(uint32_t nsid, uint64_t lba, const std::vector<uint8_t> &bytes) {
  NsState *ns = FindNs(nsid);
  if (!ns)
    return;
  std::vector<uint8_t> padded(bytes);
  padded.resize((bytes.size() + ns->cfg.BlockSize - 1) / ns->cfg.BlockSize * ns->cfg.BlockSize, 0);
  ns->WriteBlocks(lba, padded.size() / ns->cfg.BlockSize, padded.data());
}

std::vector<uint8_t> NvmeController::ReadMetadata(uint32_t nsid, uint64_t lba, uint64_t blocks) const {
  const NsState *ns = FindNs(nsid);
  if (!ns)
    return {};
  std::vector<uint8_t> out(blocks * ns->cfg.MetadataSize);
  ns->meta.Read(lba * ns->cfg.MetadataSize, out.size(), out.data());
  return out;
}

void NvmeController::WriteMetadata(uint32_t nsid, uint64_t lba, const std::vector<uint8_t> &bytes) {
  NsState *ns = FindNs(nsid);
  if (!ns || !ns->cfg.MetadataSize)
    return;
  ns->meta.Write(lba * ns->cfg.MetadataSize, bytes.size(), bytes.data());
}

}  // namespace sim
