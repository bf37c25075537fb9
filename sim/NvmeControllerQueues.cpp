// The simulated controller's queue machinery: doorbells, fetching and
// dispatching commands, the injected faults that bend their completions, and
// posting completions with their phase tags.
#include <atomic>
#include <cstring>

#include "sim/NvmeControllerModel.h"

namespace sim {

using namespace nvme::sc;

// ---- Doorbells and the queue machinery ----------------------------------------------------

void NvmeController::RingSubmission(uint16_t qid, uint32_t value) {
  // The size test runs first, so a queue number past the end never indexes sqs_.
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
  // Both distances count from the head round the ring, so wrapping does no harm. With 8 entries,
  // head 6 and tail 1, 3 commands are unfetched; a new value of 0 gives 2, which is a step
  // backwards.
  const uint32_t unfetched = (q.tail + q.entries - q.head) % q.entries;
  const uint32_t now = (value + q.entries - q.head) % q.entries;
  if (now < unfetched) {
    Violation(NvmeViolationKind::SubmissionQueueOverflow, qid, value, "submission tail moved past the head");
  }
  // An overflow is only recorded: the new tail is still taken and fetching runs up to it.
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
  // With 8 entries, moving the head from 6 to 1 releases 3 slots, which needs at least 3
  // outstanding.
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
  // Post tests outstanding, so blocked completions are retried only after the count has been
  // lowered.
  FlushBlocked(qid);
}

void NvmeController::ProcessSubmissions(uint16_t qid) {
  Queue &q = sqs_[qid];
  while (q.exists && q.head != q.tail) {
    const uint64_t entry = q.base + (uint64_t)q.head * nvme::kSubmissionEntrySize;
    uint64_t slot = 0;
    if (CheckDma(qid, entry, nvme::kSubmissionEntrySize, false, &slot) != kOk) {
      q.head = q.tail;  // nothing can be fetched from there
      return;
    }
    nvme::SubmissionEntry cmd;
    std::memset(&cmd, 0, sizeof cmd);
    std::memcpy(&cmd, (const void *)slot, nvme::kSubmissionEntrySize);
    q.head = (q.head + 1) % q.entries;
    totalCommands_++;
    perQueue_[qid]++;
    (qid == 0 ? adminOpcodes_ : ioOpcodes_)[cmd.Opcode]++;
    const uint64_t serial = nextSerial_++;
    log_.push_back({qid, cmd, 0, false, {}, clock_.Now()});
    while (log_.size() > config_.commandLogLimit)
      log_.pop_front();
    if (IdentifierInUse(qid, cmd.CommandId)) {
      // The command is not run: it completes at once with Command ID
      // Conflict, and the outstanding command keeps its identifier.
      Violation(NvmeViolationKind::CommandIdConflict, qid, cmd.CommandId,
                "command identifier of a command still outstanding on the queue");
      PostSpec spec;
      spec.sqid = qid;
      spec.cid = cmd.CommandId;
      spec.result.status = Generic(kCommandIdConflict);
      spec.serial = serial;
      spec.outstanding = false;
      Finish(spec, std::nullopt);
      continue;
    }
    inFlight_[qid].insert(cmd.CommandId);
    if (config_.completionLatencyTicks == 0) {
      Execute(qid, cmd, serial);
    } else {
      const uint64_t gen = generation_;
      clock_.ScheduleAfter(config_.completionLatencyTicks, [this, gen, qid, cmd, serial] {
        if (gen == generation_)
          Execute(qid, cmd, serial);
      });
    }
  }
}

NvmeCommandLogEntry *NvmeController::FindLog(uint64_t serial) {
  // The log holds the newest serials without gaps: with nextSerial_ 10 and 4 entries it covers 6
  // to 9, and serial 7 is at index 1. Trimmed serials give null.
  const uint64_t first = nextSerial_ - log_.size();
  if (serial < first || serial >= nextSerial_)
    return nullptr;
  return &log_[serial - first];
}

std::optional<NvmeFault> NvmeController::TakeFault(uint16_t sqid, uint8_t opcode) {
  std::optional<size_t> chosen;
  for (size_t i = 0; i < faults_.size(); i++) {
    auto &f = faults_[i];
    if (f.fault.queueId != sqid || (f.fault.opcode && *f.fault.opcode != opcode))
      continue;
    // The loop goes on after a fault is chosen, so every matching fault counts this command. If
    // the first has skip 0 and the second skip 2, the first is taken and the second drops to 1.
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
  if (!f.persistent)
    faults_.erase(faults_.begin() + (long)*chosen);
  return f;
}

void NvmeController::Execute(uint16_t sqid, const nvme::SubmissionEntry &cmd, uint64_t serial) {
  const std::optional<NvmeFault> fault = TakeFault(sqid, cmd.Opcode);
  Result r;
  if (fault && fault->kind == NvmeFaultKind::ReturnStatus) {
    r.status = nvme::StatusField(fault->sct, fault->sc);
  } else if (nvme::flags::FUSE.IsSet(cmd.Flags) || nvme::flags::PSDT.IsSet(cmd.Flags)) {
    r.status = Generic(kInvalidField);  // fused operations and SGLs are not offered
  } else {
    r = sqid == 0 ? Admin(cmd) : Io(sqid, cmd);
  }
  if (r.hold) {
    heldAers_.push_back({sqid, cmd.CommandId, serial});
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
    switch (fault->kind) {
      case NvmeFaultKind::DropCompletion:
        Retire(spec);  // the controller is done with it: the completion is lost
        return;
      case NvmeFaultKind::FatalBeforePosting:
        Retire(spec);
        cfs_ = true;
        return;
      case NvmeFaultKind::FatalAfterPosting:
        spec.fatalAfter = true;
        break;
      case NvmeFaultKind::WrongCommandId:
        spec.cidOverride = fault->value ? fault->value : (uint16_t)(spec.cid ^ 0xFFFF);
        break;
      case NvmeFaultKind::WrongSqId:
        spec.sqidOverride = fault->value ? fault->value : (uint16_t)(spec.sqid + 1);
        break;
      case NvmeFaultKind::StalePhase:
        spec.stale = true;
        break;
      case NvmeFaultKind::StatusHighBits:
        spec.highBits = fault->value & 0xF;
        break;
      case NvmeFaultKind::DelayCompletion: {
        const uint64_t gen = generation_;
        clock_.ScheduleAfter(fault->delayTicks, [this, gen, spec] {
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
  if (!sqs_[spec.sqid].exists || !cqs_[cqid].exists) {
    Retire(spec);
    return;  // queue deleted meanwhile
  }
  if (!blocked_[cqid].empty() || !Post(spec)) {
    blocked_[cqid].push_back(spec);  // waits for the host to free a slot
  }
}

bool NvmeController::Post(const PostSpec &spec) {
  const uint16_t cqid = sqs_[spec.sqid].cqid;
  Queue &cq = cqs_[cqid];
  if (cq.outstanding + 1 >= cq.entries)
    return false;  // full: one slot always stays empty
  const uint64_t entry = cq.base + (uint64_t)cq.tail * nvme::kCompletionEntrySize;
  uint64_t slot = 0;
  nvme::CompletionEntry posted{};
  if (CheckDma(cqid, entry, nvme::kCompletionEntrySize, true, &slot) == kOk) {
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
  Retire(spec);
  if (auto *log = FindLog(spec.serial)) {
    log->status = spec.result.status;
    log->posted = true;
    log->completion = posted;
    log->postTick = clock_.Now();
  }
  if (spec.fatalAfter)
    cfs_ = true;
  return true;
}

bool NvmeController::IdentifierInUse(uint16_t sqid, uint16_t cid) const {
  auto it = inFlight_.find(sqid);
  return it != inFlight_.end() && it->second.count(cid) != 0;
}

void NvmeController::Retire(const PostSpec &spec) {
  if (!spec.outstanding)
    return;
  auto it = inFlight_.find(spec.sqid);
  if (it == inFlight_.end())
    return;
  auto one = it->second.find(spec.cid);
  if (one != it->second.end())
    it->second.erase(one);
}

void NvmeController::FlushBlocked(uint16_t cqid) {
  auto it = blocked_.find(cqid);
  if (it == blocked_.end())
    return;
  // An entry is removed only once posted, so a queue that fills up again leaves the rest waiting
  // in order.
  while (!it->second.empty() && Post(it->second.front()))
    it->second.pop_front();
}

}  // namespace sim
