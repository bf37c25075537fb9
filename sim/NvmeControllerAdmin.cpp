// The simulated controller's admin commands: Identify (and the data it
// returns), I/O queue creation and deletion, Get and Set Features, Get Log
// Page, and Asynchronous Event Requests.
#include <algorithm>
#include <map>

#include "sim/NvmeControllerModel.h"

namespace sim {

using namespace nvme::sc;

namespace {

// Stores v low byte first whatever the byte order of the machine running the simulator, so 0x0157
// in 2 bytes becomes 57 01. Bytes of v above the given width are dropped; bytes must not exceed 8,
// or the shift would pass the width of v.
void PutLe(uint8_t *p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}
// Fills the whole field: a short string is padded with spaces, a long one is cut at width, and no
// terminating NUL is added. "1.0" in a width of 8 becomes three characters and five spaces.
void PutAscii(uint8_t *p, const std::string &s, size_t width) {
  for (size_t i = 0; i < width; i++)
    p[i] = i < s.size() ? (uint8_t)s[i] : ' ';
}

// Rounds up to the next power of two, so it is exact only for powers of two: 512 gives 9 and 4096
// gives 12. v must not exceed 2^31, since the shift has no larger value to reach.
uint8_t Log2(uint32_t v) {
  uint8_t r = 0;
  while ((1u << r) < v)
    r++;
  return r;
}

}  // namespace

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
    case kSecuritySend:
      return SecuritySend(cmd);
    case kSecurityReceive:
      return SecurityReceive(cmd);
    case kAsyncEventRequest: {
      Result r;
      if (heldAers_.size() >= (size_t)config_.asyncEventLimit + 1) {
        r.status = Specific(kAsyncEventLimitExceeded);
      } else if (!pendingEvents_.empty()) {
        r.dw0 = pendingEvents_.front();  // an event that found no request waiting
        pendingEvents_.pop_front();
      } else {
        r.hold = true;  // completes when a test posts an event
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

bool NvmeController::PostAsyncEvent(uint8_t type, uint8_t info, uint8_t logPage) {
  using namespace nvme::aer;
  const uint32_t dw0 = (uint32_t)(TYPE.Put(type) | INFO.Put(info) | LOG_PAGE.Put(logPage));
  if (heldAers_.empty()) {
    pendingEvents_.push_back(dw0);
    return false;
  }
  const HeldAer held = heldAers_.front();
  heldAers_.pop_front();
  PostSpec spec;
  spec.sqid = held.sqid;
  spec.cid = held.cid;
  spec.result.dw0 = dw0;
  spec.serial = held.serial;
  Finish(spec, std::nullopt);
  return true;
}

std::vector<uint8_t> NvmeController::IdentifyControllerData() const {
  using namespace nvme::id_ctrl;
  std::vector<uint8_t> d(nvme::identify::kDataSize, 0);
  PutLe(&d[kVid], config_.vendorId, 2);
  PutLe(&d[kSsvid], config_.vendorId, 2);
  PutAscii(&d[kSn], config_.serialNumber, 20);
  PutAscii(&d[kMn], config_.modelNumber, 40);
  PutAscii(&d[kFr], config_.firmwareRevision, 8);
  d[kMdts] = config_.mdts;
  PutLe(&d[kCntlid], 1, 2);
  if (config_.version >= nvme::vs::Make(1, 2, 0))
    PutLe(&d[kVer], config_.version, 4);
  d[kAcl] = 3;
  d[kAerl] = config_.asyncEventLimit;
  d[kFrmw] = 0x02;  // one firmware slot
  d[kElpe] = 0;     // one error log entry
  // Required and largest entry sizes, as powers of two.
  d[kSqes] = (uint8_t)(nvme::kSubmissionEntrySizeLog2 | (nvme::kSubmissionEntrySizeLog2 << 4));
  d[kCqes] = (uint8_t)(nvme::kCompletionEntrySizeLog2 | (nvme::kCompletionEntrySizeLog2 << 4));
  uint32_t nn = 0;
  for (auto &ns : namespaces_)
    nn = std::max(nn, ns->cfg.nsid);
  PutLe(&d[kNn], nn, 4);
  PutLe(&d[kOncs], kOncsDatasetManagement, 2);
  PutLe(&d[kOacs], config_.securityCommands ? kOacsSecurity : 0, 2);
  d[kVwc] = config_.volatileWriteCache ? 0x01 : 0x00;
  PutLe(&d[kPsd0], 2500, 2);  // power state 0: 25.00 W
  return d;
}

// An NSID without a namespace yields an all-zero structure rather than an error; Identify relies
// on this for inactive namespaces.
std::vector<uint8_t> NvmeController::IdentifyNamespaceData(uint32_t nsid) const {
  std::vector<uint8_t> d(nvme::identify::kDataSize, 0);
  const NsState *ns = FindNs(nsid);
  if (!ns)
    return d;
  using namespace nvme::id_ns;
  const NvmeNamespaceConfig &c = ns->cfg;
  PutLe(&d[kNsze], c.capacityBlocks, 8);
  PutLe(&d[kNcap], c.capacityBlocks, 8);
  PutLe(&d[kNuse], c.capacityBlocks, 8);
  d[kNlbaf] = c.formatIndex;  // zero-based: the formats up to ours
  // The extended bit is set only when there is metadata to place inline, so extendedLba has no
  // effect on a format whose metadataSize is 0.
  d[kFlbas] = (uint8_t)(FORMAT.Put(c.formatIndex) | EXTENDED.Put(c.extendedLba && c.metadataSize ? 1 : 0));
  if (c.metadataSize)
    d[kMc] = kMcExtended | kMcSeparate;
  if (c.piType) {
    // DPC is a capability mask with one bit per type, while DPS holds the type number itself. Type
    // 3 therefore sets bit 2 here and the value 3 below. Only the configured type and position are
    // advertised.
    d[kDpc] = (uint8_t)((1u << (c.piType - 1)) | (c.piFirstBytes ? kDpcFirstEight : kDpcLastEight));
    d[kDps] = (uint8_t)(PIT.Put(c.piType) | PIP.Put(c.piFirstBytes ? 1 : 0));
  }
  // Formats before ours describe another data size without metadata, so a
  // host that ignores FLBAS reads the wrong one.
  const uint32_t other = c.blockSize == 512 ? 4096 : 512;
  for (uint32_t i = 0; i < c.formatIndex; i++)
    PutLe(&d[kLbaf + kLbafSize * i], LBADS.Put(Log2(other)), 4);
  PutLe(&d[kLbaf + kLbafSize * c.formatIndex], MS.Put(c.metadataSize) | LBADS.Put(Log2(c.blockSize)), 4);
  d[kNsattr] = c.writeProtected ? 0x01 : 0x00;
  // EUI64 is stored most significant byte first, unlike the other numbers in this structure, so
  // PutLe cannot be used. The shift runs from 56 down to 0.
  for (int i = 0; i < 8; i++)
    d[kEui64 + i] = (uint8_t)(c.eui64 >> (56 - 8 * i));
  return d;
}

NvmeController::Result NvmeController::Identify(const nvme::SubmissionEntry &cmd) {
  Result r;
  using namespace nvme::identify;
  const uint8_t cns = (uint8_t)CNS.Get(cmd.Cdw10);
  std::vector<uint8_t> data(nvme::identify::kDataSize, 0);
  uint32_t nn = 0;
  for (auto &ns : namespaces_)
    nn = std::max(nn, ns->cfg.nsid);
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
      // The active namespace list came with NVMe 1.1: an older controller
      // knows no such CNS value.
      if (config_.version < nvme::vs::Make(1, 1, 0)) {
        r.status = Generic(kInvalidField);
        return r;
      }
      if (cmd.Nsid >= 0xFFFFFFFEu) {
        r.status = Generic(kInvalidNamespace);
        return r;
      }
      size_t k = 0;
      for (auto &ns : namespaces_)
        if (ns->cfg.nsid > cmd.Nsid && k < 1024)
          PutLe(&data[4 * k++], ns->cfg.nsid, 4);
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
  // The grant is zero-based and queue 0 is the admin queue, so a grant of 63 permits IDs 1 to 64.
  // The size test guards the indexing of cqs_ after it and must stay ahead of it.
  if (qid == 0 || qid > cqGranted_ + 1u || qid >= cqs_.size() || cqs_[qid].exists) {
    r.status = Specific(kInvalidQueueId);
  } else if (qsize == 0 || qsize > config_.mqes) {
    r.status = Specific(kInvalidQueueSize);
  } else if (!pc || (cmd.Prp1 & (PageSize() - 1))) {
    r.status = Generic(kInvalidField);  // only contiguous, page-aligned queues are offered
  } else if (nvme::cc::IOCQES.Get(cc_) != nvme::kCompletionEntrySizeLog2) {
    Violation(NvmeViolationKind::BadEntrySizes, qid, cc_, "I/O completion queue created with CC.IOCQES not 4");
    r.status = Generic(kInvalidField);
  } else {
    // QSIZE is zero-based while entries is one-based: 255 makes a 256-entry queue. Head and tail
    // start at 0 and the phase tag at 1, so the first pass of postings differs from a zeroed queue
    // in host memory.
    cqs_[qid] = Queue{true, cmd.Prp1, qsize + 1, 0, 0, 1, 0, 0};
    queuesCreated_ = true;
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
  if (qid == 0 || qid > sqGranted_ + 1u || qid >= sqs_.size() || sqs_[qid].exists) {
    r.status = Specific(kInvalidQueueId);
  } else if (cqid == 0 || cqid >= cqs_.size() || !cqs_[cqid].exists) {
    // The completion queue must exist before a submission queue can name it. This is tested after
    // the queue ID but before the size, so a command with several mistakes reports the earliest
    // one in this chain.
    r.status = Specific(kCompletionQueueInvalid);
  } else if (qsize == 0 || qsize > config_.mqes) {
    r.status = Specific(kInvalidQueueSize);
  } else if (!pc || (cmd.Prp1 & (PageSize() - 1))) {
    r.status = Generic(kInvalidField);
  } else if (nvme::cc::IOSQES.Get(cc_) != nvme::kSubmissionEntrySizeLog2) {
    Violation(NvmeViolationKind::BadEntrySizes, qid, cc_, "I/O submission queue created with CC.IOSQES not 6");
    r.status = Generic(kInvalidField);
  } else {
    // The cqid stored here is the link DeleteCq searches for, so it must name the queue validated
    // above.
    sqs_[qid] = Queue{true, cmd.Prp1, qsize + 1, 0, 0, 1, cqid, 0};
    queuesCreated_ = true;
  }
  return r;
}

NvmeController::Result NvmeController::DeleteSq(const nvme::SubmissionEntry &cmd) {
  Result r;
  const uint16_t qid = (uint16_t)nvme::delete_queue::QID.Get(cmd.Cdw10);
  if (qid == 0 || qid >= sqs_.size() || !sqs_[qid].exists) {
    r.status = Specific(kInvalidQueueId);
  } else {
    // A default Queue has exists false, which frees the ID for a later CreateSq and releases the
    // completion queue it was tied to.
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
  // A completion queue cannot go while a submission queue still posts to it, so the host has to
  // delete the submission queues first. The scan starts at 1 because slot 0 is the admin queue.
  for (size_t i = 1; i < sqs_.size(); i++) {
    if (sqs_[i].exists && sqs_[i].cqid == qid) {
      r.status = Specific(kInvalidQueueDeletion);
      return r;
    }
  }
  cqs_[qid] = Queue{};
  // Completions still waiting for space belong to the deleted queue; left in place, they could
  // surface in a new queue created with the same ID.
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
  const uint32_t mostQueues = config_.maxIoQueues ? config_.maxIoQueues - 1u : 0;
  if (fid == kNumberOfQueues) {
    if (set) {
      const uint32_t nsqr = (uint32_t)NSQ.Get(cmd.Cdw11), ncqr = (uint32_t)NCQ.Get(cmd.Cdw11);
      if (nsqr == 0xFFFF || ncqr == 0xFFFF) {
        r.status = Generic(kInvalidField);
        return r;
      }
      if (queuesCreated_) {
        r.status = Generic(kCommandSequenceError);
        return r;
      }
      sqGranted_ = std::min(nsqr, mostQueues);
      cqGranted_ = std::min(ncqr, mostQueues);
    }
    if (sel == kSelSupportedCapabilities) {
      r.dw0 = kCapabilityChangeable;
    } else if (sel == kSelCurrent) {
      r.dw0 = (uint32_t)(NSQ.Put(sqGranted_) | NCQ.Put(cqGranted_));
    } else {
      r.dw0 = (uint32_t)(NSQ.Put(mostQueues) | NCQ.Put(mostQueues));
    }
    return r;
  }
  // Features kept as plain values. Volatile Write Cache exists only on a
  // controller that reports a cache (Identify Controller VWC bit 0), which
  // starts with it enabled.
  static const std::map<uint8_t, uint32_t> kDefaults = {
      {kArbitration, 0},          {kPowerManagement, 0},        {kTemperatureThreshold, 0x0157},  // 343 K
      {kErrorRecovery, 0},        {kInterruptCoalescing, 0},    {kInterruptVectorConfiguration, 0},
      {kWriteAtomicityNormal, 0}, {kAsyncEventConfiguration, 0}, {kVolatileWriteCache, 1}};
  auto def = kDefaults.find(fid);
  if (def == kDefaults.end() || (fid == kVolatileWriteCache && !config_.volatileWriteCache)) {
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
  // The dword count is zero-based and split over two command dwords. A lower half of 127 with an
  // upper half of 0 means 128 dwords, or 512 bytes.
  const uint64_t numd = ((NUMDU.Get(cmd.Cdw11) << 16) | NUMDL.Get(cmd.Cdw10)) + 1;
  const uint64_t offset = ((uint64_t)cmd.Cdw13 << 32) | cmd.Cdw12;
  std::vector<uint8_t> page;
  switch (lid) {
    case kErrorInformation:
      page.assign(64, 0);  // one empty entry
      break;
    case kHealth: {
      page.assign(512, 0);
      PutLe(&page[1], 310, 2);                             // 37 C
      page[3] = 100;                                       // available spare
      page[4] = 10;                                        // spare threshold
      PutLe(&page[64], ioOpcodes_[nvme::nvm::kRead], 8);   // host read commands
      PutLe(&page[80], ioOpcodes_[nvme::nvm::kWrite], 8);  // host write commands
      break;
    }
    case kFirmwareSlot:
      page.assign(512, 0);
      page[0] = 1;  // slot 1 active
      PutAscii(&page[8], config_.firmwareRevision, 8);
      break;
    default:
      r.status = Specific(kInvalidLogPage);
      return r;
  }
  if (offset & 3) {
    r.status = Generic(kInvalidField);
    return r;
  }
  // The host gets the full length it asked for, with zeros past the end of the page. Reading 64
  // bytes at offset 500 of a 512-byte page returns 12 bytes of the page and 52 zeros.
  std::vector<uint8_t> out(numd * 4, 0);
  for (uint64_t i = 0; i < out.size() && offset + i < page.size(); i++)
    out[i] = page[offset + i];
  r.status = ToHost(0, cmd, out.data(), out.size());
  return r;
}

}  // namespace sim
