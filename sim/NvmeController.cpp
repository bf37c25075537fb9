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

using namespace nvme::sc;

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

uint16_t Generic(uint8_t code) { return nvme::StatusField(nvme::sct::kGeneric, code); }
uint16_t Specific(uint8_t code) { return nvme::StatusField(nvme::sct::kCommandSpecific, code); }
uint16_t Media(uint8_t code) { return nvme::StatusField(nvme::sct::kMediaError, code); }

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
  bool Pi() const { return cfg.PiType != 0 && cfg.MetadataSize >= nvme::pi::kSize; }
  uint32_t PiOffset() const { return cfg.PiFirstBytes ? 0 : cfg.MetadataSize - (uint32_t)nvme::pi::kSize; }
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
  if (config.Nsid == 0 || config.Nsid == nvme::kBroadcastNsid || FindNs(config.Nsid))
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
  const uint64_t end = nvme::SubmissionTailDoorbell((uint16_t)(config_.MaxIoQueues + 1u), config_.Dstrd);
  return (end + 0xFFF) & ~0xFFFull;
}

uint64_t NvmeController::Cap() const {
  using namespace nvme::cap;
  return MQES.Put(config_.Mqes) | CQR.Put(config_.Cqr ? 1 : 0) | TO.Put(config_.TimeOut) | DSTRD.Put(config_.Dstrd) |
         CSS.Put(config_.Css) | MPSMIN.Put(config_.MpsMin) | MPSMAX.Put(config_.MpsMax);
}

uint32_t NvmeController::Csts() const {
  using namespace nvme::csts;
  return (uint32_t)(RDY.Put(rdy_ ? 1 : 0) | CFS.Put(cfs_ ? 1 : 0) | SHST.Put(shst_));
}

uint32_t NvmeController::PageSize() const { return 4096u << nvme::cc::MPS.Get(cc_); }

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
  using namespace nvme::reg;
  const uint64_t cap = Cap();
  switch (offset) {
    case kCap:
      return (uint32_t)cap;
    case kCap + 4:
      return (uint32_t)(cap >> 32);
    case kVs:
      return config_.Version;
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
  if (offset >= kDoorbells) {
    const uint64_t stride = nvme::DoorbellStride(config_.Dstrd), rel = offset - kDoorbells;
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
  const bool adminConfig = offset == kAqa || (offset >= kAsq && offset <= kAcq + 4);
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
  const bool en = EN.IsSet(value);
  const uint64_t shnOld = SHN.Get(cc_), shnNew = SHN.Get(value);
  // Only EN and SHN may change while the controller is enabled.
  const uint32_t fixed = ~(uint32_t)(EN.Mask() | SHN.Mask());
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
  if (shnNew != kShnNone && shnOld == kShnNone && shst_ == nvme::csts::kShstNormal) {
    // Shutdown processing: 01b at once, 10b when it finishes.
    shst_ = nvme::csts::kShstOccurring;
    if (!config_.ShutdownStuck) {
      const uint64_t gen = generation_;
      clock_.ScheduleAfter(config_.ShutdownDelayTicks, [this, gen] {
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
  }
  if (mps < config_.MpsMin || mps > config_.MpsMax) {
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
    const uint64_t slot = q.base + (uint64_t)q.head * nvme::kSubmissionEntrySize;
    if (CheckDma(qid, slot, nvme::kSubmissionEntrySize, false) != kOk) {
      q.head = q.tail;  // nothing can be fetched from there
      return;
    }
    nvme::SubmissionEntry cmd;
    std::memset(&cmd, 0, sizeof cmd);
    std::memcpy(&cmd, (const void *)slot, nvme::kSubmissionEntrySize);
    q.head = (q.head + 1) % q.entries;
    total_commands_++;
    per_queue_[qid]++;
    (qid == 0 ? admin_opcodes_ : io_opcodes_)[cmd.Opcode]++;
    const uint64_t serial = next_serial_++;
    log_.push_back({qid, cmd, 0, false, {}, clock_.Now()});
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

void NvmeController::Execute(uint16_t sqid, const nvme::SubmissionEntry &cmd, uint64_t serial) {
  const std::optional<NvmeFault> fault = TakeFault(sqid, cmd.Opcode);
  Result r;
  if (fault && fault->Kind == NvmeFaultKind::ReturnStatus) {
    r.status = nvme::StatusField(fault->Sct, fault->Sc);
  } else if (nvme::flags::FUSE.IsSet(cmd.Flags) || nvme::flags::PSDT.IsSet(cmd.Flags)) {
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
  const uint64_t slot = cq.base + (uint64_t)cq.tail * nvme::kCompletionEntrySize;
  nvme::CompletionEntry posted{};
  if (CheckDma(cqid, slot, nvme::kCompletionEntrySize, true) == kOk) {
    nvme::CompletionEntry e{};
    e.Dw0 = spec.result.dw0;
    e.SqHead = (uint16_t)sqs_[spec.sqid].head;
    e.SqId = spec.sqidOverride ? *spec.sqidOverride : spec.sqid;
    e.CommandId = spec.cidOverride ? *spec.cidOverride : spec.cid;
    const uint16_t phase = spec.stale ? (uint16_t)(cq.phase ^ 1) : cq.phase;
    e.Status = (uint16_t)(spec.result.status | nvme::status::P.Put(phase) | (spec.highBits << 12));
    // The phase tag lives in the last word: write it after the rest of the entry.
    volatile uint8_t *dst = (volatile uint8_t *)slot;
    std::memcpy((void *)dst, &e, 14);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *(volatile uint16_t *)(dst + 14) = e.Status;
    posted = e;
  }
  cq.tail = (cq.tail + 1) % cq.entries;
  if (cq.tail == 0)
    cq.phase ^= 1;
  cq.outstanding++;
  if (auto *log = FindLog(spec.serial)) {
    log->Status = spec.result.status;
    log->Posted = true;
    log->Completion = posted;
    log->PostTick = clock_.Now();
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

uint16_t NvmeController::ToHost(uint16_t qid, const nvme::SubmissionEntry &cmd, const uint8_t *data, uint64_t length) {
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

NvmeController::Result NvmeController::Admin(const nvme::SubmissionEntry &cmd) {
  using namespace nvme::admin;
  switch (cmd.Opcode) {
    case kIdentify:
      return Identify(cmd);
    case kCreateIoCq:
      return CreateCq(cmd);
    case kCreateIoSq:
      return CreateSq(cmd);
    case kDeleteIoSq:
      return DeleteSq(cmd);
    case kDeleteIoCq:
      return DeleteCq(cmd);
    case kSetFeatures:
      return Features(cmd, true);
    case kGetFeatures:
      return Features(cmd, false);
    case kGetLogPage:
      return GetLogPage(cmd);
    case kAsyncEventRequest: {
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
  using namespace nvme::id_ctrl;
  std::vector<uint8_t> d(nvme::identify::kDataSize, 0);
  PutLe(&d[kVid], config_.VendorId, 2);
  PutLe(&d[kSsvid], config_.VendorId, 2);
  PutAscii(&d[kSn], config_.SerialNumber, 20);
  PutAscii(&d[kMn], config_.ModelNumber, 40);
  PutAscii(&d[kFr], config_.FirmwareRevision, 8);
  d[kMdts] = config_.Mdts;
  PutLe(&d[kCntlid], 1, 2);
  if (config_.Version >= nvme::vs::Make(1, 2, 0))
    PutLe(&d[kVer], config_.Version, 4);
  d[kAcl] = 3;
  d[kAerl] = config_.AsyncEventLimit;
  d[kFrmw] = 0x02;  // one firmware slot
  d[kElpe] = 0;     // one error log entry
  // Required and largest entry sizes, as powers of two.
  d[kSqes] = (uint8_t)(nvme::kSubmissionEntrySizeLog2 | (nvme::kSubmissionEntrySizeLog2 << 4));
  d[kCqes] = (uint8_t)(nvme::kCompletionEntrySizeLog2 | (nvme::kCompletionEntrySizeLog2 << 4));
  uint32_t nn = 0;
  for (auto &ns : namespaces_)
    nn = std::max(nn, ns->cfg.Nsid);
  PutLe(&d[kNn], nn, 4);
  PutLe(&d[kOncs], kOncsDatasetManagement, 2);
  d[kVwc] = config_.VolatileWriteCache ? 0x01 : 0x00;
  PutLe(&d[kPsd0], 2500, 2);  // power state 0: 25.00 W
  return d;
}

std::vector<uint8_t> NvmeController::IdentifyNamespaceData(uint32_t nsid) const {
  std::vector<uint8_t> d(nvme::identify::kDataSize, 0);
  const NsState *ns = FindNs(nsid);
  if (!ns)
    return d;
  using namespace nvme::id_ns;
  const NvmeNamespaceConfig &c = ns->cfg;
  PutLe(&d[kNsze], c.CapacityBlocks, 8);
  PutLe(&d[kNcap], c.CapacityBlocks, 8);
  PutLe(&d[kNuse], c.CapacityBlocks, 8);
  d[kNlbaf] = c.FormatIndex;  // zero-based: the formats up to ours
  d[kFlbas] = (uint8_t)(FORMAT.Put(c.FormatIndex) | EXTENDED.Put(c.ExtendedLba && c.MetadataSize ? 1 : 0));
  if (c.MetadataSize)
    d[kMc] = kMcExtended | kMcSeparate;
  if (c.PiType) {
    d[kDpc] = (uint8_t)((1u << (c.PiType - 1)) | (c.PiFirstBytes ? kDpcFirstEight : kDpcLastEight));
    d[kDps] = (uint8_t)(PIT.Put(c.PiType) | PIP.Put(c.PiFirstBytes ? 1 : 0));
  }
  // Formats before ours describe another data size without metadata, so a
  // host that ignores FLBAS reads the wrong one.
  const uint32_t other = c.BlockSize == 512 ? 4096 : 512;
  for (uint32_t i = 0; i < c.FormatIndex; i++)
    PutLe(&d[kLbaf + kLbafSize * i], LBADS.Put(Log2(other)), 4);
  PutLe(&d[kLbaf + kLbafSize * c.FormatIndex], MS.Put(c.MetadataSize) | LBADS.Put(Log2(c.BlockSize)), 4);
  d[kNsattr] = c.WriteProtected ? 0x01 : 0x00;
  for (int i = 0; i < 8; i++)
    d[kEui64 + i] = (uint8_t)(c.Eui64 >> (56 - 8 * i));
  return d;
}

NvmeController::Result NvmeController::Identify(const nvme::SubmissionEntry &cmd) {
  Result r;
  using namespace nvme::identify;
  const uint8_t cns = (uint8_t)CNS.Get(cmd.Cdw10);
  std::vector<uint8_t> data(nvme::identify::kDataSize, 0);
  uint32_t nn = 0;
  for (auto &ns : namespaces_)
    nn = std::max(nn, ns->cfg.Nsid);
  switch (cns) {
    case kCnsNamespace:
      if (cmd.Nsid == 0 || (cmd.Nsid > nn && cmd.Nsid != nvme::kBroadcastNsid)) {
        r.status = Generic(kInvalidNamespace);
        return r;
      }
      if (cmd.Nsid != nvme::kBroadcastNsid)
        data = IdentifyNamespaceData(cmd.Nsid);  // inactive: zeros
      break;
    case kCnsController:
      data = IdentifyControllerData();
      break;
    case kCnsActiveNamespaces: {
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

NvmeController::Result NvmeController::CreateCq(const nvme::SubmissionEntry &cmd) {
  Result r;
  using namespace nvme::create_queue;
  const uint16_t qid = (uint16_t)QID.Get(cmd.Cdw10);
  const uint32_t qsize = (uint32_t)QSIZE.Get(cmd.Cdw10);
  const bool pc = PC.IsSet(cmd.Cdw11);
  if (qid == 0 || qid > cq_granted_ + 1u || qid >= cqs_.size() || cqs_[qid].exists) {
    r.status = Specific(kInvalidQueueId);
  } else if (qsize == 0 || qsize > config_.Mqes) {
    r.status = Specific(kInvalidQueueSize);
  } else if (!pc || (cmd.Prp1 & (PageSize() - 1))) {
    r.status = Generic(kInvalidField);  // only contiguous, page-aligned queues are offered
  } else if (nvme::cc::IOCQES.Get(cc_) != nvme::kCompletionEntrySizeLog2) {
    Violation(NvmeViolationKind::BadEntrySizes, qid, cc_, "I/O completion queue created with CC.IOCQES not 4");
    r.status = Generic(kInvalidField);
  } else {
    cqs_[qid] = Queue{true, cmd.Prp1, qsize + 1, 0, 0, 1, 0, 0};
    queues_created_ = true;
  }
  return r;
}

NvmeController::Result NvmeController::CreateSq(const nvme::SubmissionEntry &cmd) {
  Result r;
  using namespace nvme::create_queue;
  const uint16_t qid = (uint16_t)QID.Get(cmd.Cdw10);
  const uint32_t qsize = (uint32_t)QSIZE.Get(cmd.Cdw10);
  const bool pc = PC.IsSet(cmd.Cdw11);
  const uint16_t cqid = (uint16_t)CQID.Get(cmd.Cdw11);
  if (qid == 0 || qid > sq_granted_ + 1u || qid >= sqs_.size() || sqs_[qid].exists) {
    r.status = Specific(kInvalidQueueId);
  } else if (cqid == 0 || cqid >= cqs_.size() || !cqs_[cqid].exists) {
    r.status = Specific(kCompletionQueueInvalid);
  } else if (qsize == 0 || qsize > config_.Mqes) {
    r.status = Specific(kInvalidQueueSize);
  } else if (!pc || (cmd.Prp1 & (PageSize() - 1))) {
    r.status = Generic(kInvalidField);
  } else if (nvme::cc::IOSQES.Get(cc_) != nvme::kSubmissionEntrySizeLog2) {
    Violation(NvmeViolationKind::BadEntrySizes, qid, cc_, "I/O submission queue created with CC.IOSQES not 6");
    r.status = Generic(kInvalidField);
  } else {
    sqs_[qid] = Queue{true, cmd.Prp1, qsize + 1, 0, 0, 1, cqid, 0};
    queues_created_ = true;
  }
  return r;
}

NvmeController::Result NvmeController::DeleteSq(const nvme::SubmissionEntry &cmd) {
  Result r;
  const uint16_t qid = (uint16_t)nvme::delete_queue::QID.Get(cmd.Cdw10);
  if (qid == 0 || qid >= sqs_.size() || !sqs_[qid].exists) {
    r.status = Specific(kInvalidQueueId);
  } else {
    sqs_[qid] = Queue{};
  }
  return r;
}

NvmeController::Result NvmeController::DeleteCq(const nvme::SubmissionEntry &cmd) {
  Result r;
  const uint16_t qid = (uint16_t)nvme::delete_queue::QID.Get(cmd.Cdw10);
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

NvmeController::Result NvmeController::Features(const nvme::SubmissionEntry &cmd, bool set) {
  using namespace nvme::features;
  Result r;
  const uint8_t fid = (uint8_t)FID.Get(cmd.Cdw10);
  if (set && SV.IsSet(cmd.Cdw10)) {
    r.status = Specific(kFeatureNotSaveable);
    return r;
  }
  // Get Features names which value it wants; nothing here can be saved, so
  // the saved value is the default one.
  const uint64_t sel = set ? kSelCurrent : SEL.Get(cmd.Cdw10);
  if (sel > kSelSupportedCapabilities) {
    r.status = Generic(kInvalidField);
    return r;
  }
  const uint32_t mostQueues = config_.MaxIoQueues ? config_.MaxIoQueues - 1u : 0;
  if (fid == kNumberOfQueues) {
    if (set) {
      const uint32_t nsqr = (uint32_t)NSQ.Get(cmd.Cdw11), ncqr = (uint32_t)NCQ.Get(cmd.Cdw11);
      if (nsqr == 0xFFFF || ncqr == 0xFFFF) {
        r.status = Generic(kInvalidField);
        return r;
      }
      if (queues_created_) {
        r.status = Generic(kCommandSequenceError);
        return r;
      }
      sq_granted_ = std::min(nsqr, mostQueues);
      cq_granted_ = std::min(ncqr, mostQueues);
    }
    if (sel == kSelSupportedCapabilities) {
      r.dw0 = kCapabilityChangeable;
    } else if (sel == kSelCurrent) {
      r.dw0 = (uint32_t)(NSQ.Put(sq_granted_) | NCQ.Put(cq_granted_));
    } else {
      r.dw0 = (uint32_t)(NSQ.Put(mostQueues) | NCQ.Put(mostQueues));
    }
    return r;
  }
  // Features kept as plain values. Volatile Write Cache is absent: Identify
  // Controller reports no cache.
  static const std::map<uint8_t, uint32_t> kDefaults = {
      {kArbitration, 0},          {kPowerManagement, 0},        {kTemperatureThreshold, 0x0157},  // 343 K
      {kErrorRecovery, 0},        {kInterruptCoalescing, 0},    {kInterruptVectorConfiguration, 0},
      {kWriteAtomicityNormal, 0}, {kAsyncEventConfiguration, 0}};
  auto def = kDefaults.find(fid);
  if (def == kDefaults.end()) {
    r.status = Generic(kInvalidField);
    return r;
  }
  if (set) {
    features_[fid] = cmd.Cdw11;
  }
  auto cur = features_.find(fid);
  if (sel == kSelSupportedCapabilities) {
    r.dw0 = kCapabilityChangeable;
  } else if (sel == kSelCurrent && cur != features_.end()) {
    r.dw0 = cur->second;
  } else {
    r.dw0 = def->second;
  }
  return r;
}

NvmeController::Result NvmeController::GetLogPage(const nvme::SubmissionEntry &cmd) {
  Result r;
  using namespace nvme::log_page;
  const uint8_t lid = (uint8_t)LID.Get(cmd.Cdw10);
  const uint64_t numd = ((NUMDU.Get(cmd.Cdw11) << 16) | NUMDL.Get(cmd.Cdw10)) + 1;
  const uint64_t offset = ((uint64_t)cmd.Cdw13 << 32) | cmd.Cdw12;
  std::vector<uint8_t> page;
  switch (lid) {
    case kErrorInformation:
      page.assign(64, 0);  // one empty entry
      break;
    case kHealth: {
      page.assign(512, 0);
      PutLe(&page[1], 310, 2);                              // 37 C
      page[3] = 100;                                        // available spare
      page[4] = 10;                                         // spare threshold
      PutLe(&page[64], io_opcodes_[nvme::nvm::kRead], 8);   // host read commands
      PutLe(&page[80], io_opcodes_[nvme::nvm::kWrite], 8);  // host write commands
      break;
    }
    case kFirmwareSlot:
      page.assign(512, 0);
      page[0] = 1;  // slot 1 active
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

NvmeController::Result NvmeController::Io(uint16_t sqid, const nvme::SubmissionEntry &cmd) {
  Result r;
  using namespace nvme::nvm;
  switch (cmd.Opcode) {
    case kRead:
      return ReadWrite(sqid, cmd, false);
    case kWrite:
      return ReadWrite(sqid, cmd, true);
    case kFlush:
      if (cmd.Nsid != nvme::kBroadcastNsid && !FindNs(cmd.Nsid)) {
        r.status = Generic(kInvalidNamespace);
      } else {
        for (auto &ns : namespaces_)
          if (ns->fd >= 0 && (cmd.Nsid == nvme::kBroadcastNsid || ns->cfg.Nsid == cmd.Nsid))
            fsync(ns->fd);
      }
      return r;
    case kDatasetManagement:
      // Hints and deallocation are accepted; the data stay as they were.
      if (!FindNs(cmd.Nsid))
        r.status = Generic(kInvalidNamespace);
      return r;
    default:
      r.status = Generic(kInvalidOpcode);
      return r;
  }
}

NvmeController::Result NvmeController::ReadWrite(uint16_t qid, const nvme::SubmissionEntry &cmd, bool write) {
  using namespace nvme::rw;
  Result r;
  NsState *ns = FindNs(cmd.Nsid);
  if (!ns) {
    r.status = Generic(kInvalidNamespace);
    return r;
  }
  const uint64_t slba = ((uint64_t)cmd.Cdw11 << 32) | cmd.Cdw10;
  const uint64_t nlb = NLB.Get(cmd.Cdw12) + 1;
  const uint64_t cap = ns->cfg.CapacityBlocks;
  if (slba >= cap || nlb > cap - slba) {
    r.status = Generic(kLbaOutOfRange);
    return r;
  }
  if (write && ns->cfg.WriteProtected) {
    r.status = Generic(kNamespaceWriteProtected);
    return r;
  }
  const uint32_t bs = ns->cfg.BlockSize, ms = ns->cfg.MetadataSize;
  const uint8_t type = ns->Pi() ? ns->cfg.PiType : 0;
  const bool pract = PRACT.IsSet(cmd.Cdw12);
  const uint64_t prchk = PRCHK.Get(cmd.Cdw12);
  // Type 1 ties each block's reference tag to its LBA: a command that asks
  // for the reference check must start from the low 32 bits of its SLBA.
  if (type == 1 && (prchk & kCheckReferenceTag) && cmd.Cdw14 != (uint32_t)slba) {
    r.status = Specific(kInvalidProtectionInformation);
    return r;
  }
  // With PRACT and metadata that is nothing but the protection information,
  // the controller inserts and strips it: no metadata crosses the interface.
  const bool strip = type != 0 && pract && ms == nvme::pi::kSize;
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
      r.status = Generic(kInvalidField);  // a metadata pointer is dword aligned
      return r;
    }
    metaSegs.push_back({cmd.MetadataPointer, metaLen});
  }

  const uint32_t piOff = ns->PiOffset();
  const uint16_t lbat = (uint16_t)LBAT.Get(cmd.Cdw15), lbatm = (uint16_t)LBATM.Get(cmd.Cdw15);
  // The reference tag of block i of the command, whether it is generated or
  // checked: the initial tag of dword 14 counting up one a block for types 1
  // and 2; type 3 keeps the initial tag for every block.
  auto referenceTag = [&](uint64_t i) -> uint32_t { return type == 3 ? cmd.Cdw14 : (uint32_t)(cmd.Cdw14 + i); };
  auto guardOf = [&](const uint8_t *block, const uint8_t *meta) {
    uint16_t crc = Crc16T10(block, bs);
    if (!ns->cfg.PiFirstBytes)
      crc = Crc16T10(meta, piOff, crc);  // PI last: it covers the metadata before it
    return crc;
  };
  // Checks the protection information of one block as PRCHK asks.
  auto check = [&](uint64_t i, const uint8_t *block, const uint8_t *meta) -> uint16_t {
    const uint8_t *pi = meta + piOff;
    const uint16_t app = GetBe16(pi + nvme::pi::kAppTag);
    const uint32_t ref = GetBe32(pi + nvme::pi::kRefTag);
    if (app == nvme::pi::kAppTagEscape && (type != 3 || ref == nvme::pi::kRefTagEscape))
      return kOk;  // checking disabled for this block
    if ((prchk & kCheckGuard) && GetBe16(pi + nvme::pi::kGuard) != guardOf(block, meta))
      return Media(kGuardCheckError);
    if ((prchk & kCheckApplicationTag) && ((app ^ lbat) & lbatm))
      return Media(kApplicationTagCheckError);
    if ((prchk & kCheckReferenceTag) && type != 3 && ref != referenceTag(i))
      return Media(kReferenceTagCheckError);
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
      if (type == 0)
        continue;
      if (pract) {
        uint8_t *pi = m + piOff;
        PutBe16(pi + nvme::pi::kGuard, guardOf(&allData[i * bs], m));
        PutBe16(pi + nvme::pi::kAppTag, lbat);
        PutBe32(pi + nvme::pi::kRefTag, referenceTag(i));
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
    if (type != 0 && (r.status = check(i, block.data(), meta.data())))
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
