// Command submission and completion against a hostile device: RunNvmeCommand
// on a handed-off controller whose completion queue the fuzzer writes.
//
// The controller record goes through the real hand-off with fuzzed queue
// geometry and doorbell stride; the shared queue state starts wherever the
// fuzzer puts it (it lives in DXE memory). For every command the device
// posts, after a fuzzed number of polls, an entry with any identifier, queue
// id, phase tag, SqHead and status, into the watched slot or another one, or
// never posts at all, or raises CSTS.CFS at a fuzzed poll.
//
// Oracles: every queue sits between guard pages; the driver writes exactly
// one submission slot, never the completion queue, rings only the doorbells
// of queues 0 and 1 inside the validated register range with values inside
// the queues, keeps the shared positions inside the queues, returns within
// the command's time-out, reports success only for an entry that matches
// and carries no error, fails the controller for good after a time-out or a
// fatal status, and touches nothing on a failed controller.
#include <algorithm>
#include <cstring>

#include "FuzzSupport.h"
#include "Nvme/Registers.h"
#include "engine/CommandEngine.h"
#include "engine/QueueRules.h"
#include "handoff/HandOff.h"
#include "support/SoundRecords.h"

namespace {

struct Queues {
  uint8_t *asq, *acq, *iosq, *iocq;
  uint64_t asqBytes, acqBytes, iosqBytes, iocqBytes;
  NVME_QUEUE_STATE *state;
};

// What the device does for the command that is being waited for.
struct Response {
  bool post = false;
  uint32_t postAtPoll = 0;  // CSTS reads before the entry appears
  bool fatal = false;
  uint32_t fatalAtPoll = 0;
  uint32_t slot = 0;  // completion slot written
  NVME_COMPLETION_ENTRY entry{};
  // The completion of an outstanding Asynchronous Event Request in the slot,
  // and the command's own in the one after it.
  bool eventFirst = false;
  NVME_COMPLETION_ENTRY event{};
};

class HostileDevice : public sim::MmioDevice {
 public:
  uint64_t cap = 0;
  uint32_t dstrd = 0;
  uint64_t window = 0;
  Queues q{};
  const NVME_CONTROLLER_RECORD *controller = nullptr;
  Response response;
  uint32_t polls = 0;
  uint32_t doorbells = 0;
  bool armed = false;
  std::vector<uint8_t> acqShadow, iocqShadow;  // what the device itself wrote

  uint32_t Read32(uint64_t offset) override {
    if (offset == NVME_REG_CAP_LO)
      return (uint32_t)cap;
    if (offset == NVME_REG_CAP_HI)
      return (uint32_t)(cap >> 32);
    // Enabled on the record's admin queues, unless someone took it over.
    if (offset == NVME_REG_CC)
      return takenOver ? 0 : NVME_CC_BRINGUP_CONFIG | NVME_CC_EN;
    if (controller != nullptr && offset >= NVME_REG_ASQ_LO && offset <= NVME_REG_ACQ_HI) {
      const bool submission = offset < NVME_REG_ACQ_LO;
      uint64_t queue = submission ? controller->AdminSubmissionMapped : controller->AdminCompletionMapped;
      // Moved onto a queue of someone else's.
      if (movedQueue == (submission ? 1 : 2))
        queue += 0x1000;
      return (uint32_t)(queue >> (offset % 8 == 0 ? 0 : 32));
    }
    if (offset == NVME_REG_CSTS) {
      const uint32_t poll = polls++;
      if (armed && response.post && poll + 1 == response.postAtPoll)
        Post();
      return NVME_CSTS_RDY | (armed && response.fatal && poll >= response.fatalAtPoll ? NVME_CSTS_CFS : 0);
    }
    return 0;
  }

  void Write32(uint64_t offset, uint32_t value) override {
    const uint64_t stride = 4ULL << dstrd;
    FUZZ_CHECK(offset >= NVME_REG_DOORBELL_BASE && (offset - NVME_REG_DOORBELL_BASE) % stride == 0,
               "write to register %llx", (unsigned long long)offset);
    const uint64_t index = (offset - NVME_REG_DOORBELL_BASE) / stride;
    FUZZ_CHECK(index < 4 && offset + 4 <= window, "doorbell %llu outside the validated registers",
               (unsigned long long)index);
    // The values come from the command's own queue pair, whichever
    // doorbells its QueueId chose.
    const bool admin = adminTarget;
    const uint32_t sqLast = admin ? controller->AdminSubmissionQueueSize : controller->Queue1SubmissionQueueSize;
    const uint32_t cqLast = admin ? controller->AdminCompletionQueueSize : controller->Queue1CompletionQueueSize;
    FUZZ_CHECK(value <= (index % 2 == 0 ? sqLast : cqLast), "doorbell %llu value %u beyond its queue",
               (unsigned long long)index, value);
    doorbells++;
    if (index % 2 == 0) {
      armed = true;
      if (response.post && response.postAtPoll == 0)
        Post();
    }
  }

  void Post() {
    const bool admin = adminTarget;
    uint8_t *cq = admin ? q.acq : q.iocq;
    const uint32_t last = admin ? controller->AdminCompletionQueueSize : controller->Queue1CompletionQueueSize;
    uint32_t slot = response.slot % (last + 1);
    if (response.eventFirst) {
      std::memcpy(cq + slot * 16ULL, &response.event, 16);
      std::memcpy((admin ? acqShadow : iocqShadow).data() + slot * 16ULL, &response.event, 16);
      slot = slot == last ? 0 : slot + 1;
    }
    std::memcpy(cq + slot * 16ULL, &response.entry, 16);
    std::memcpy((admin ? acqShadow : iocqShadow).data() + slot * 16ULL, &response.entry, 16);
  }
  bool adminTarget = false;
  bool takenOver = false;  // CC.EN reads 0: the controller is someone else's
  int movedQueue = 0;      // 1: ASQ, 2: ACQ reads another queue's address
};

void CopyIn(void *dst, const std::vector<uint8_t> &bytes) {
  if (!bytes.empty())
    std::memcpy(dst, bytes.data(), bytes.size());
}

fuzz::Counter gSucceeded("commands completed with success");
fuzz::Counter gDeviceErrors("commands answered EFI_DEVICE_ERROR");
fuzz::Counter gTimedOut("commands timed out or aborted");

uint64_t Pages(FuzzedDataProvider &in) { return in.ConsumeIntegralInRange<uint64_t>(1, 2); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::LoadedDriver driver;
  sim::SmmPlatform &p = driver.P();
  fuzz::RefuseUnbackedMemory(p);

  HostileDevice dev;
  dev.dstrd = in.ConsumeIntegralInRange<uint32_t>(0, 4);
  dev.cap = ((uint64_t)dev.dstrd << 32) | 0x0000000000FF03FFULL;
  dev.window = 0x1000 + 4 * (4ULL << dev.dstrd);
  const uint64_t bar = p.ReserveMmioRange(dev.window);
  p.Mmio().Attach(bar, dev.window, &dev);

  sim::DxeOptions end;
  Queues &q = dev.q;
  q.asqBytes = 4096 * Pages(in);
  q.acqBytes = 4096 * Pages(in);
  q.iosqBytes = 4096 * Pages(in);
  q.iocqBytes = 4096 * Pages(in);
  q.asq = static_cast<uint8_t *>(p.AllocateDxe(q.asqBytes, end));
  q.acq = static_cast<uint8_t *>(p.AllocateDxe(q.acqBytes, end));
  q.iosq = static_cast<uint8_t *>(p.AllocateDxe(q.iosqBytes, end));
  q.iocq = static_cast<uint8_t *>(p.AllocateDxe(q.iocqBytes, end));
  q.state = static_cast<NVME_QUEUE_STATE *>(p.AllocateDxe(sizeof(NVME_QUEUE_STATE), end));
  const std::vector<uint8_t> stateBytes = in.ConsumeBytes<uint8_t>(sizeof(NVME_QUEUE_STATE));
  CopyIn(q.state, stateBytes);
  // Old completions left in the queues by the DXE side.
  if (in.ConsumeBool()) {
    const std::vector<uint8_t> junk = in.ConsumeBytes<uint8_t>(64);
    CopyIn(q.acq, junk);
    CopyIn(q.iocq, junk);
  }

  testsupport::SoundControllerBuffers buffers;
  buffers.bar = bar;
  buffers.queueState = q.state;
  buffers.adminSubmission = q.asq;
  buffers.adminSubmissionPages = q.asqBytes / 4096;
  buffers.adminCompletion = q.acq;
  buffers.adminCompletionPages = q.acqBytes / 4096;
  buffers.ioSubmission = q.iosq;
  buffers.ioSubmissionPages = q.iosqBytes / 4096;
  buffers.ioCompletion = q.iocq;
  buffers.ioCompletionPages = q.iocqBytes / 4096;
  // A submission queue of at most two pages always fits a completion queue
  // of the same count in one page.
  buffers.adminLast = in.ConsumeIntegralInRange<uint16_t>(1, (uint16_t)(q.asqBytes / 64 - 1));
  buffers.ioLast = in.ConsumeIntegralInRange<uint32_t>(1, (uint32_t)(q.iosqBytes / 64 - 1));
  buffers.legacyBuffer = static_cast<uint8_t *>(p.AllocateDxe(NVME_LEGACY_BUFFER_SIZE, end));
  buffers.identifyData = static_cast<uint8_t *>(p.AllocateDxe(NVME_IDENTIFY_DATA_SIZE, end));
  NVME_CONTROLLER_RECORD record = testsupport::SoundControllerRecord(buffers);
  // Now and then failed, or a value of the DXE side's that is neither.
  record.QueueRecoveryState = fuzz::Rare(in, 7) ? in.ConsumeIntegralInRange<uint32_t>(NVME_QUEUE_RECOVERY_FAILED, 2)
                                                : NVME_QUEUE_RECOVERY_NORMAL;
  p.CommunicateCopy(gVorSmmNvmeCommunicationGuid, testsupport::ControllerMessage(0, record), end);
  NVME_CONTROLLER_RECORD *c = gNvmeSmm.ControllerTable[0];
  FUZZ_CHECK(c != nullptr, "a sound controller record was refused");
  dev.controller = c;
  dev.acqShadow.assign(q.acq, q.acq + q.acqBytes);
  dev.iocqShadow.assign(q.iocq, q.iocq + q.iocqBytes);

  NVME_QUEUE_STATE &s = *q.state;
  // Identifiers of the Asynchronous Event Requests left outstanding, and
  // whether any was left outstanding (their completions may lie ahead of a
  // later command's, the device's answer to the request itself included).
  std::vector<uint16_t> events;
  bool requested = false;
  for (int command = 0; command < 12 && in.remaining_bytes() > 0; command++) {
    // Now and then a call no command may come of: a record with nothing to
    // drive (the default one start-up publishes, one without I/O queues),
    // or an argument left out.
    if (fuzz::Rare(in, 31)) {
      NVME_COMMAND_REQUEST request{};
      request.QueueId = 1;
      request.TimeoutMs = 1;
      NVME_COMPLETION_ENTRY completion{};
      auto *noQueues = new NVME_CONTROLLER_RECORD(*c);
      if (in.ConsumeBool())
        noQueues->Queue1SubmissionAligned = nullptr;
      else
        noQueues->Queue1CompletionAligned = nullptr;
      if (in.ConsumeBool())
        noQueues->NvmeDxeSmmDataArea = nullptr;
      const uint32_t doorbellsBefore = dev.doorbells;
      EFI_STATUS result = EFI_SUCCESS, expected = EFI_NOT_READY;
      switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 5: {
          // An Asynchronous Event Request through a copy of the stored record
          // (all its queues in place): nothing beside the copy can remember
          // it as outstanding, so it is refused.
          auto *copy = new NVME_CONTROLLER_RECORD(*c);
          request.Opcode = NVME_ADMIN_ASYNC_EVENT_REQUEST;
          request.AdminCommand = 1;
          request.QueueId = 0;
          result = RunNvmeCommand(copy, &request, &completion);
          delete copy;
          // Refused, by this rule or one checked before it (a failed
          // controller, one taken over, positions outside the queues).
          expected = EFI_ERROR(result) ? result : EFI_OUT_OF_RESOURCES;
          break;
        }
        case 0:
          result = RunNvmeCommand(gNvmeSmm.DefaultControllerRecord, &request, &completion);
          break;
        case 1:
          result = RunNvmeCommand(noQueues, &request, &completion);
          break;
        case 2:
          result = RunNvmeCommand(nullptr, &request, &completion);
          expected = EFI_INVALID_PARAMETER;
          break;
        case 3:
          result = RunNvmeCommand(c, nullptr, &completion);
          expected = EFI_INVALID_PARAMETER;
          break;
        default:
          result = RunNvmeCommand(c, &request, nullptr);
          expected = EFI_INVALID_PARAMETER;
          break;
      }
      delete noQueues;
      FUZZ_CHECK(result == expected && dev.doorbells == doorbellsBefore, "a call with nothing to drive got %llx",
                 (unsigned long long)result);
      continue;
    }
    // Now and then a burst of Asynchronous Event Requests first, more than
    // the driver keeps outstanding (it refuses the rest); and now and then
    // the shared identifier counter set to one of them, which no ordinary
    // command may take (it takes 0 instead).
    if (fuzz::Rare(in, 15)) {
      const NVME_SMM_CONTROLLER_STATE &outstanding = gNvmeSmm.ControllerState[0];
      const int burst = in.ConsumeIntegralInRange<int>(1, 10);
      for (int i = 0; i < burst; i++) {
        NVME_COMMAND_REQUEST event{};
        event.Opcode = NVME_ADMIN_ASYNC_EVENT_REQUEST;
        event.AdminCommand = 1;
        event.TimeoutMs = 1;
        dev.response = Response{};
        dev.adminTarget = true;
        NVME_COMPLETION_ENTRY none{};
        const EFI_STATUS result = RunNvmeCommand(c, &event, &none);
        fuzz::CheckPlatform(p, "Asynchronous Event Request");
        // The driver may forget requests the positions show settled, never
        // keep more than it can track, and keeps every one it accepts.
        const uint16_t *tracked = outstanding.AsyncEventIds;
        FUZZ_CHECK(outstanding.AsyncEventCount <= NVME_SMM_TRACKED_ASYNC_EVENTS, "%u events outstanding",
                   outstanding.AsyncEventCount);
        FUZZ_CHECK(result != EFI_SUCCESS ||
                       std::find(tracked, tracked + outstanding.AsyncEventCount, event.CommandId) !=
                           tracked + outstanding.AsyncEventCount,
                   "an accepted event request %x is not remembered", event.CommandId);
        requested = requested || result == EFI_SUCCESS;
      }
      events.assign(outstanding.AsyncEventIds, outstanding.AsyncEventIds + outstanding.AsyncEventCount);
    }
    if (!events.empty() && fuzz::Rare(in, 7))
      s.AdminCommandId = events[in.ConsumeIntegralInRange<size_t>(0, events.size() - 1)];
    NVME_COMMAND_REQUEST request{};
    const std::vector<uint8_t> entry = in.ConsumeBytes<uint8_t>(64);
    CopyIn(&request, entry);
    request.AdminCommand = in.ConsumeBool() ? 1 : 0;
    const bool admin = request.AdminCommand != 0;
    request.QueueId = fuzz::Rare(in, 15) ? in.ConsumeIntegral<uint16_t>() : (admin ? 0 : 1);
    if (fuzz::Rare(in, 15))
      request.Opcode = NVME_ADMIN_ASYNC_EVENT_REQUEST;
    if (request.Opcode == NVME_ADMIN_ASYNC_EVENT_REQUEST && in.ConsumeBool())
      request.Opcode = 0x02;
    // Short time-outs keep hostile waits cheap; now and then the full second.
    request.TimeoutMs = fuzz::Rare(in, 63) ? 0 : in.ConsumeIntegralInRange<uint32_t>(1, 3);

    const uint16_t sqLast = admin ? c->AdminSubmissionQueueSize : (uint16_t)c->Queue1SubmissionQueueSize;
    const uint32_t cqLast = admin ? c->AdminCompletionQueueSize : c->Queue1CompletionQueueSize;
    const uint16_t tail = admin ? s.AdminSubmissionTail : s.IoSubmissionTail;
    const uint16_t head = admin ? s.AdminCompletionHead : s.IoCompletionHead;
    // Commands take the counter's identifier, 0 for a counter left in
    // FFF0h..FFFFh (the Asynchronous Event Requests' range, and FFFFh); the
    // counter wraps after FFEFh.
    // Now and then the last identifier before the range, after which the
    // counter wraps.
    if (fuzz::Rare(in, 31))
      (admin ? s.AdminCommandId : s.IoCommandId) = kNvmeAsyncEventIdFirst - 1;
    const uint16_t counter = admin ? s.AdminCommandId : s.IoCommandId;
    const uint16_t cid = counter < 0xFFF0 ? counter : 0;
    const uint16_t nextCid = cid + 1 < 0xFFF0 ? (uint16_t)(cid + 1) : 0;
    const uint8_t phase = (uint8_t)(((admin ? s.AdminPhase : s.IoPhase) & 1) ^ (head == 0 ? 1 : 0));
    // Only an admin command with this opcode is an Asynchronous Event Request
    // and left unawaited; on an I/O queue 0x0C is another command.
    const bool unawaited = admin && request.Opcode == NVME_ADMIN_ASYNC_EVENT_REQUEST;
    const bool inside =
        tail <= sqLast && head <= cqLast && (admin ? s.AdminCompletionHead : s.IoCompletionHead) <= cqLast;
    // With nothing outstanding by the shared positions (tail and completion
    // head count the same), the driver forgets the requests it remembers:
    // the DXE side took their completions, or a reset aborted them. (Cleared
    // here whenever the driver may clear them: the identifiers a new request
    // may not take are then never more than the driver's.)
    // The requests outstanding are those the driver remembers: it forgets
    // one only when it takes the request's completion off the queue (a
    // hostile device may post completions over others, so the harness
    // cannot follow them itself), or when the positions show none left.
    const NVME_SMM_CONTROLLER_STATE &remembered = gNvmeSmm.ControllerState[0];
    events.assign(remembered.AsyncEventIds, remembered.AsyncEventIds + remembered.AsyncEventCount);
    if (admin && inside && tail == head)
      events.clear();
    // The submission head the shared state reports, now and then just ahead
    // of the tail (a full queue, also as one past the last slot) or two
    // ahead (room for one more).
    UINT16 &sharedHead = admin ? s.AdminSubmissionHead : s.IoSubmissionHead;
    if (fuzz::Rare(in, 7)) {
      switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
          sharedHead = (uint16_t)(tail + 1);
          break;
        case 1:
          sharedHead = tail >= sqLast ? 0 : (uint16_t)(tail + 1);
          break;
        default:
          sharedHead = (uint16_t)(tail + 2);
          break;
      }
    }
    const bool full = sharedHead == (uint16_t)(tail + 1) || sharedHead == (tail >= sqLast ? 0 : tail + 1);

    // The device's answer.
    Response &r = dev.response;
    r = Response{};
    dev.adminTarget = admin;
    r.post = !fuzz::Rare(in, 7);
    r.postAtPoll = in.ConsumeIntegralInRange<uint32_t>(0, 4);
    r.fatal = fuzz::Rare(in, 7);
    r.fatalAtPoll = in.ConsumeIntegralInRange<uint32_t>(0, 4);
    r.slot = fuzz::Rare(in, 7) ? in.ConsumeIntegral<uint32_t>() : head;
    r.entry.Dw0 = in.ConsumeIntegral<uint32_t>();
    r.entry.CommandId = fuzz::Rare(in, 7) ? in.ConsumeIntegral<uint16_t>() : cid;
    r.entry.SqId = fuzz::Rare(in, 7) ? in.ConsumeIntegral<uint16_t>() : request.QueueId;
    r.entry.SqHead = fuzz::Rare(in, 3) ? in.ConsumeIntegral<uint16_t>() : (uint16_t)(tail + 1 > sqLast ? 0 : tail + 1);
    uint16_t status = fuzz::Rare(in, 3) ? in.ConsumeIntegral<uint16_t>() : 0;
    // The completion of an outstanding Asynchronous Event Request ahead of
    // the command's: the command's lands one slot on, with that slot's phase.
    uint8_t ownPhase = phase;
    if (admin && !events.empty() && fuzz::Rare(in, 3)) {
      r.eventFirst = true;
      r.slot = head;
      r.event.CommandId = events[in.ConsumeIntegralInRange<size_t>(0, events.size() - 1)];
      // Now and then an identifier of the requests' range that no request
      // outstanding holds: an entry nothing waits for, left where it is.
      if (fuzz::Rare(in, 7))
        r.event.CommandId =
            (uint16_t)(kNvmeAsyncEventIdFirst + in.ConsumeIntegralInRange<int>(0, kNvmeAsyncEventIds - 1));
      r.event.SqId = 0;
      r.event.SqHead = (uint16_t)(tail + 1 > sqLast ? 0 : tail + 1);
      r.event.Status = phase;
      if (head >= cqLast)
        ownPhase ^= 1;
    }
    status = (uint16_t)((status & ~1u) | (fuzz::Rare(in, 7) ? !ownPhase : ownPhase));
    r.entry.Status = status;
    dev.polls = 0;
    dev.doorbells = 0;
    dev.armed = false;
    dev.takenOver = fuzz::Rare(in, 15);
    dev.movedQueue = fuzz::Rare(in, 15) ? in.ConsumeIntegralInRange<int>(1, 2) : 0;
    const uint16_t callersCommandId = request.CommandId;

    const uint32_t recoveryBefore = c->QueueRecoveryState;
    const std::vector<uint8_t> asqBefore(q.asq, q.asq + q.asqBytes), iosqBefore(q.iosq, q.iosq + q.iosqBytes);
    NVME_COMPLETION_ENTRY completion;
    std::memset(&completion, 0xA5, sizeof completion);
    NVME_COMPLETION_ENTRY untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);

    EFI_STATUS result;
    {
      fuzz::TickBudget budget(p, fuzz::CommandBudgetTicks(request.TimeoutMs ? request.TimeoutMs : kSmmCommandTimeoutMs),
                              "RunNvmeCommand");
      result = RunNvmeCommand(c, &request, &completion);
    }
    fuzz::CheckPlatform(p, "RunNvmeCommand");
    if (result == EFI_SUCCESS)
      ++gSucceeded;
    if (result == EFI_DEVICE_ERROR)
      ++gDeviceErrors;
    if (result == EFI_TIMEOUT || result == EFI_ABORTED)
      ++gTimedOut;

    // The completion queues hold only what the device wrote.
    FUZZ_CHECK(std::memcmp(q.acq, dev.acqShadow.data(), q.acqBytes) == 0 &&
                   std::memcmp(q.iocq, dev.iocqShadow.data(), q.iocqBytes) == 0,
               "the driver wrote a completion queue");
    // At most the one slot at the old tail of the chosen queue changed.
    const uint8_t *sq = admin ? q.asq : q.iosq;
    const std::vector<uint8_t> &sqBefore = admin ? asqBefore : iosqBefore;
    const uint8_t *other = admin ? q.iosq : q.asq;
    const std::vector<uint8_t> &otherBefore = admin ? iosqBefore : asqBefore;
    FUZZ_CHECK(std::memcmp(other, otherBefore.data(), otherBefore.size()) == 0, "the other submission queue changed");
    for (size_t i = 0; i < sqBefore.size(); i += 64) {
      if (i == tail * 64ULL)
        continue;
      FUZZ_CHECK(std::memcmp(sq + i, sqBefore.data() + i, 64) == 0, "submission slot %zu written, tail %u", i / 64,
                 tail);
    }

    if (recoveryBefore == NVME_QUEUE_RECOVERY_FAILED) {
      FUZZ_CHECK(result == EFI_DEVICE_ERROR && dev.doorbells == 0 &&
                     std::memcmp(sq, sqBefore.data(), sqBefore.size()) == 0,
                 "a failed controller was used");
      continue;
    }
    if ((dev.takenOver || dev.movedQueue != 0) && recoveryBefore != NVME_QUEUE_RECOVERY_FAILED) {
      FUZZ_CHECK(EFI_ERROR(result) && dev.doorbells == 0, "a controller taken over was used");
      continue;
    }
    if (!inside) {
      FUZZ_CHECK(EFI_ERROR(result) && dev.doorbells == 0, "positions outside the queues were used");
      continue;
    }
    // A full queue takes nothing, and the request keeps its identifier.
    if (full && request.QueueId <= 1) {
      FUZZ_CHECK(result == EFI_OUT_OF_RESOURCES && dev.doorbells == 0 && request.CommandId == callersCommandId,
                 "a full queue (tail %u, head %u) got %llx", tail, sharedHead, (unsigned long long)result);
      continue;
    }
    // What went out carries an identifier no request outstanding holds: a
    // request one of the range, every other command one below it.
    if (dev.doorbells != 0) {
      uint16_t sent;
      std::memcpy(&sent, sq + tail * 64ULL + 2, sizeof sent);
      FUZZ_CHECK(sent == request.CommandId, "the caller was told another identifier than the slot's");
      if (unawaited) {
        FUZZ_CHECK(sent >= 0xFFF0 && sent < 0xFFF8 &&
                       std::find(events.begin(), events.end(), sent) == events.end(),
                   "an event request went out with %x", sent);
      } else {
        FUZZ_CHECK(sent == cid, "a command went out with %x, not %x", sent, cid);
      }
    }
    if (unawaited && result == EFI_SUCCESS) {
      events.push_back(request.CommandId);
      requested = true;
    }
    // The event's completion is gone once the completion head has moved
    // past its slot.
    if (r.eventFirst && (admin ? s.AdminCompletionHead : s.IoCompletionHead) != head) {
      for (size_t i = 0; i < events.size(); i++) {
        if (events[i] == r.event.CommandId) {
          events.erase(events.begin() + i);
          break;
        }
      }
    }
    if (result == EFI_SUCCESS && dev.doorbells != 0 && !unawaited) {
      // The entry was taken from the slot before the completion head, and
      // carries the phase of that slot's pass: the watched slot's phase up
      // to the queue's end, the other from slot 0 on. (An entry left in the
      // queue that looks like the command's, on the pass the shared state
      // claims, is taken before the device posts its own.)
      const uint16_t cqAfter = admin ? s.AdminCompletionHead : s.IoCompletionHead;
      const uint32_t taken = cqAfter == 0 ? cqLast : cqAfter - 1u;
      const uint8_t takenPhase = taken >= head ? phase : (uint8_t)(phase ^ 1);
      FUZZ_CHECK(completion.CommandId == cid && completion.SqId == request.QueueId &&
                     (completion.Status & 1) == takenPhase && (completion.Status & 0x0FFE) == 0,
                 "success for a completion of id %u sq %u status %x from slot %u (command %u, phase %u, counter %u, "
                 "%zu events)",
                 completion.CommandId, completion.SqId, completion.Status, taken, cid, takenPhase, counter,
                 events.size());
    }
    if (unawaited && result == EFI_SUCCESS) {
      FUZZ_CHECK(std::memcmp(&completion, &untouched, sizeof completion) == 0,
                 "an unawaited command wrote the completion");
    }
    if ((result == EFI_TIMEOUT || result == EFI_ABORTED) && recoveryBefore == NVME_QUEUE_RECOVERY_NORMAL) {
      FUZZ_CHECK(c->QueueRecoveryState == NVME_QUEUE_RECOVERY_FAILED,
                 "time-out or fatal status left the controller usable");
    }
    // A record whose recovery state is neither NORMAL nor FAILED is not
    // latched after a time-out: the command's late completion may then stand
    // in the queue and match a later command of the same identifier, which
    // is why the driver latches. Nothing this input does next can be judged.
    if ((result == EFI_TIMEOUT || result == EFI_ABORTED) && c->QueueRecoveryState != NVME_QUEUE_RECOVERY_FAILED)
      break;
    // Positions that were inside the queues stay inside.
    FUZZ_CHECK(s.AdminSubmissionTail <= c->AdminSubmissionQueueSize || !admin, "admin tail left the queue");
    FUZZ_CHECK(s.IoSubmissionTail <= c->Queue1SubmissionQueueSize || admin, "I/O tail left the queue");
    FUZZ_CHECK((admin ? s.AdminCompletionHead : s.IoCompletionHead) <= cqLast, "completion head left the queue");
    // A consumed completion moves the counter on past the command's
    // identifier; a submitted Asynchronous Event Request leaves it. A
    // consumed completion leaves both heads inside their queues, the
    // completion head moved on (perhaps all the way round, past the
    // completions of requests left outstanding).
    const uint16_t cidAfter = admin ? s.AdminCommandId : s.IoCommandId;
    if (cidAfter != counter) {
      FUZZ_CHECK(cidAfter == nextCid && !unawaited, "identifier counter moved from %x to %x", counter, cidAfter);
    }
    if (cidAfter != counter) {
      const uint16_t sqHead = admin ? s.AdminSubmissionHead : s.IoSubmissionHead;
      const uint16_t cqHead = admin ? s.AdminCompletionHead : s.IoCompletionHead;
      FUZZ_CHECK(sqHead <= sqLast && cqHead <= cqLast && (cqHead != head || r.eventFirst || requested),
                 "heads %u/%u after a completion from %u", sqHead, cqHead, head);
    }
  }
  p.Mmio().Detach(&dev);
  return 0;
}
