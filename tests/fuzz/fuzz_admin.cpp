// Admin queue bring-up, controller stop and the commands between them, on a
// controller whose register behaviour the fuzzer scripts: AdminQueueSetup,
// ControllerStop and RunNvmeCommand in any order on a handed-off record, as
// other SMM drivers call them at OS time.
//
// The controller answers VS (or all ones: no device), CAP with fuzzed page
// sizes, CC/AQA/ASQ/ACQ as written, and CSTS with a ready bit that follows
// CC.EN after a fuzzed number of reads, never rises, or never drops; a
// shutdown may be in progress, a fatal status may rise, an operating system
// may take the controller over (CC.EN cleared behind the driver's back). A
// submission doorbell makes it fetch the new entries from the queue that
// ASQ (or I/O queue 1) names and post their completions, or drop them. The
// platform has an IoMmu or none; its allocations and frees may fail; the PM
// timer may run, stop, or read back and forth.
//
// Oracles: registers written are CC, AQA, ASQ, ACQ and the doorbells of
// queues 0 and 1, with doorbell values inside their queues and no doorbell
// on a controller that is not enabled and ready; at the moment CC.EN rises
// AQA, ASQ, ACQ and CC.MPS are the record's, the admin queues are zeroed,
// lie in memory outside SMRAM and hold the entries AQA announces; a
// successful bring-up leaves the controller enabled and ready and the record
// up (not failed, not stopped); a bring-up that refuses early writes no
// register, one that fails later leaves CC.EN clear and the controller
// failed; after a stop the record is stopped and every command is refused
// with EFI_NOT_READY touching no register, and IoMmu buffers went back only
// while the controller read disabled and not ready; a failed controller is
// never used; IoMmu allocations never pile up; every call ends within its
// budget of virtual time; SMRAM canaries hold.
#include <algorithm>
#include <cstring>

#include "FuzzSupport.h"
#include "Nvme/Registers.h"
#include "engine/AdminQueue.h"
#include "engine/CommandEngine.h"
#include "engine/PmTimer.h"
#include "handoff/HandOff.h"
#include "support/SoundRecords.h"

namespace {

fuzz::Counter gBringUps("bring-ups that succeeded");
fuzz::Counter gStops("stops");
fuzz::Counter gCommandsDone("commands completed on a brought-up controller");
fuzz::Counter gRefusedStopped("commands refused on a stopped controller");

struct QueueDevice {
  uint16_t sqHead = 0, cqTail = 0;
  uint8_t phase = 1;
};

class ScriptedController : public sim::MmioDevice {
 public:
  sim::SmmPlatform *platform = nullptr;
  NVME_CONTROLLER_RECORD *record = nullptr;
  uint64_t cap = 0;
  uint32_t vs = 0x00010400;
  uint32_t cc = 0, aqa = 0, asq[2] = {}, acq[2] = {};
  bool rdy = false, cfs = false, allOnes = false;
  int readyDelay = 0;     // CSTS reads after CC.EN rises before RDY does; -1: never
  int disableDelay = 0;   // CSTS reads after CC.EN drops before RDY does; -1: never
  int shutdownReads = 0;  // CSTS reads that still show a shutdown in progress
  int pending = 0;        // reads left before RDY follows CC.EN
  bool ioQueueExists = true;
  bool dropCompletions = false;
  uint16_t errorStatus = 0;  // status field of posted completions
  QueueDevice admin, io;
  uint64_t writes = 0;
  uint64_t accesses = 0;

  bool Enabled() const { return (cc & NVME_CC_EN) != 0; }
  bool Quiet() const { return !Enabled() && !rdy; }

  uint32_t Read32(uint64_t offset) override {
    accesses++;
    if (allOnes)
      return 0xFFFFFFFFu;
    switch (offset) {
      case NVME_REG_CAP_LO:
        return (uint32_t)cap;
      case NVME_REG_CAP_HI:
        return (uint32_t)(cap >> 32);
      case NVME_REG_VS:
        return vs;
      case NVME_REG_CC:
        return cc;
      case NVME_REG_AQA:
        return aqa;
      case NVME_REG_ASQ_LO:
        return asq[0];
      case NVME_REG_ASQ_HI:
        return asq[1];
      case NVME_REG_ACQ_LO:
        return acq[0];
      case NVME_REG_ACQ_HI:
        return acq[1];
      case NVME_REG_CSTS: {
        if (pending > 0 && --pending == 0)
          rdy = Enabled();
        uint32_t csts = rdy ? NVME_CSTS_RDY : 0;
        if (shutdownReads > 0) {
          shutdownReads--;
          csts |= NVME_CSTS_SHST_OCCURRING;
        }
        return csts | (cfs ? NVME_CSTS_CFS : 0);
      }
      default:
        return 0;
    }
  }

  void Write32(uint64_t offset, uint32_t value) override {
    accesses++;
    writes++;
    switch (offset) {
      case NVME_REG_CC:
        WriteCc(value);
        return;
      case NVME_REG_AQA:
      case NVME_REG_ASQ_LO:
      case NVME_REG_ASQ_HI:
      case NVME_REG_ACQ_LO:
      case NVME_REG_ACQ_HI:
        FUZZ_CHECK(!Enabled(), "register %llx written while the controller is enabled", (unsigned long long)offset);
        if (offset == NVME_REG_AQA)
          aqa = value;
        else if (offset == NVME_REG_ASQ_LO || offset == NVME_REG_ASQ_HI)
          asq[offset == NVME_REG_ASQ_HI] = value;
        else
          acq[offset == NVME_REG_ACQ_HI] = value;
        return;
      default:
        break;
    }
    const uint64_t stride = 4ULL << NVME_CAP{cap}.Dstrd();
    FUZZ_CHECK(offset >= NVME_REG_DOORBELL_BASE && (offset - NVME_REG_DOORBELL_BASE) % stride == 0,
               "write to register %llx", (unsigned long long)offset);
    const uint64_t index = (offset - NVME_REG_DOORBELL_BASE) / stride;
    FUZZ_CHECK(index < 4, "doorbell %llu has no validated register", (unsigned long long)index);
    FUZZ_CHECK(Enabled() && rdy, "doorbell %llu rung on a controller that is not enabled and ready",
               (unsigned long long)index);
    const bool isAdmin = index < 2;
    const uint32_t entries =
        isAdmin ? (index == 0 ? (aqa & 0xFFF) : ((aqa >> 16) & 0xFFF)) + 1
                : (index == 2 ? record->Queue1SubmissionQueueSize : record->Queue1CompletionQueueSize) + 1;
    FUZZ_CHECK(value < entries, "doorbell %llu value %u past its %u entries", (unsigned long long)index, value,
               entries);
    if (index % 2 == 0)
      Fetch(isAdmin, (uint16_t)value, entries);
  }

  void WriteCc(uint32_t value) {
    const bool wasEnabled = Enabled();
    const bool enable = (value & NVME_CC_EN) != 0;
    if (!wasEnabled && enable) {
      CheckEnable(value);
      admin = {};
      pending = readyDelay < 0 ? 0 : readyDelay + 1;
      if (readyDelay == 0) {
        rdy = true;
        pending = 0;
      }
    } else if (wasEnabled && !enable) {
      // A reset: the I/O queues are gone until someone creates them again.
      ioQueueExists = false;
      pending = disableDelay < 0 ? 0 : disableDelay + 1;
      if (disableDelay == 0) {
        rdy = false;
        pending = 0;
      }
    }
    cc = value;
  }

  // At the moment the controller is enabled the admin queues it is given
  // are the record's, zeroed, outside SMRAM, and large enough.
  void CheckEnable(uint32_t value) {
    const uint64_t sq = ((uint64_t)asq[1] << 32) | asq[0];
    const uint64_t cq = ((uint64_t)acq[1] << 32) | acq[0];
    FUZZ_CHECK(sq == record->AdminSubmissionMapped && cq == record->AdminCompletionMapped,
               "ASQ/ACQ %llx/%llx are not the record's queues", (unsigned long long)sq, (unsigned long long)cq);
    FUZZ_CHECK(aqa == NvmeAqa(record->AdminCompletionQueueSize, record->AdminSubmissionQueueSize),
               "AQA %x is not the record's sizes", aqa);
    const uint32_t page = 4096u << ((value & NVME_CC_MPS_MASK) >> NVME_CC_MPS_SHIFT);
    FUZZ_CHECK(page == record->MemoryPageSizeMin && (sq & (page - 1)) == 0 && (cq & (page - 1)) == 0,
               "CC.MPS %u and queues %llx/%llx", page, (unsigned long long)sq, (unsigned long long)cq);
    const uint64_t sqBytes = (record->AdminSubmissionQueueSize + 1ULL) * 64;
    const uint64_t cqBytes = (record->AdminCompletionQueueSize + 1ULL) * 16;
    FUZZ_CHECK(!platform->OverlapsSmram(sq, sqBytes) && !platform->OverlapsSmram(cq, cqBytes),
               "an admin queue in SMRAM");
    FUZZ_CHECK(platform->IsDxeBuffer(reinterpret_cast<const void *>(sq), sqBytes) &&
                   platform->IsDxeBuffer(reinterpret_cast<const void *>(cq), cqBytes),
               "an admin queue outside memory");
    const auto *sqBytesPtr = reinterpret_cast<const uint8_t *>(sq);
    const auto *cqBytesPtr = reinterpret_cast<const uint8_t *>(cq);
    for (uint64_t i = 0; i < cqBytes; i++)
      FUZZ_CHECK(cqBytesPtr[i] == 0, "admin completion queue not zeroed at enable");
    for (uint64_t i = 0; i < sqBytes; i++)
      FUZZ_CHECK(sqBytesPtr[i] == 0, "admin submission queue not zeroed at enable");
  }

  // Takes the entries from the device's head up to the new tail and posts
  // a completion for each, unless told to drop them.
  void Fetch(bool isAdmin, uint16_t tail, uint32_t entries) {
    if (!isAdmin && !ioQueueExists)
      return;
    QueueDevice &q = isAdmin ? admin : io;
    const uint64_t sqBase = isAdmin ? (((uint64_t)asq[1] << 32) | asq[0]) : record->Queue1SubmissionMapped;
    const uint64_t cqBase = isAdmin ? (((uint64_t)acq[1] << 32) | acq[0]) : record->Queue1CompletionMapped;
    for (uint32_t n = 0; q.sqHead != tail && n < entries; n++) {
      NVME_COMMAND_REQUEST entry;
      std::memcpy(&entry, reinterpret_cast<const void *>(sqBase + q.sqHead * 64ULL), 64);
      q.sqHead = (uint16_t)((q.sqHead + 1) % entries);
      if (dropCompletions || (isAdmin && entry.Opcode == NVME_ADMIN_ASYNC_EVENT_REQUEST))
        continue;
      NVME_COMPLETION_ENTRY c{};
      c.SqHead = q.sqHead;
      c.SqId = isAdmin ? 0 : 1;
      c.CommandId = entry.CommandId;
      c.Status = (uint16_t)((errorStatus << 1) | q.phase);
      std::memcpy(reinterpret_cast<void *>(cqBase + q.cqTail * 16ULL), &c, 16);
      q.cqTail = (uint16_t)((q.cqTail + 1) % entries);
      if (q.cqTail == 0)
        q.phase ^= 1;
    }
  }
};

// Buffers the IoMmu refused to take back (an injected failure): the driver
// no longer names them, and nobody can give them back.
uint64_t RefusedFrees(const sim::SmmPlatform &p) {
  uint64_t refused = 0;
  for (const auto &call : p.IoMmuCalls())
    refused += !call.allocate && call.status != EFI_SUCCESS;
  return refused;
}

uint64_t LiveIoMmuBuffers(const sim::SmmPlatform &p) {
  uint64_t live = 0;
  for (const auto &call : p.IoMmuCalls()) {
    if (call.status != EFI_SUCCESS)
      continue;
    live += call.allocate ? 1 : 0;
    live -= call.allocate ? 0 : 1;
  }
  return live;
}

size_t IoMmuFrees(const sim::SmmPlatform &p) {
  size_t frees = 0;
  for (const auto &call : p.IoMmuCalls())
    frees += !call.allocate;
  return frees;
}

// A step of a state wait is at most a millisecond of timer ticks (the
// longer of the two kinds of step) and the reads it costs; with a timer that
// stops or reads back and forth a step is what the read budget of one wait
// allows.
constexpr uint64_t kTicksPerRead = fuzz::kTicksPerPmRead;
constexpr uint64_t kStepPmTicks =
    std::max<uint64_t>(kNvmeStateStepTicks, kNvmeReadyStepMicroseconds * PM_TIMER_FREQUENCY / 1000000 + 1);
constexpr uint64_t kOddStepTicks = (kPmTimerStoppedReads + kStepPmTicks * kPmTimerReadsPerTick + 16) * kTicksPerRead;

// Ticks a bring-up or a stop may take: three waits of the whole budget.
uint64_t StateBudgetTicks(uint8_t timeOut, bool oddTimer) {
  return 3 * (timeOut * kNvmeStateStepsPerTimeoutUnit + 1) *
             (oddTimer ? kOddStepTicks : kStepPmTicks + 20 + 64 * kTicksPerRead) +
         200000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::LoadedDriver driver;
  sim::SmmPlatform &p = driver.P();
  fuzz::RefuseUnbackedMemory(p);
  const bool ioMmu = !fuzz::Rare(in, 3);
  p.SetPresent(sim::PlatformProtocol::IoMmu, ioMmu);

  ScriptedController dev;
  dev.platform = &p;
  const uint32_t mpsMin = in.ConsumeIntegralInRange<uint32_t>(0, 2);
  const uint32_t mpsMax = mpsMin + in.ConsumeIntegralInRange<uint32_t>(0, 2);
  const uint32_t dstrd = in.ConsumeIntegralInRange<uint32_t>(0, 2);
  dev.cap = 0x3FFULL | (1ULL << 16) | ((uint64_t)dstrd << 32) | (1ULL << 37) | ((uint64_t)mpsMin << 48) |
            ((uint64_t)mpsMax << 52);
  const uint64_t window = 0x1000 + 4 * (4ULL << dstrd);
  const uint64_t bar = p.ReserveMmioRange(window);
  p.Mmio().Attach(bar, window, &dev);

  // The DXE side's admin queues, on the memory page it brought the
  // controller up with.
  const uint32_t pageSize = 4096u << in.ConsumeIntegralInRange<uint32_t>(0, 2);
  sim::DxeOptions onPage;
  onPage.align = pageSize;
  const uint64_t adminEntries = in.ConsumeIntegralInRange<uint64_t>(2, 64);
  const uint64_t ioEntries = in.ConsumeIntegralInRange<uint64_t>(2, 64);
  auto pages = [](uint64_t bytes) { return (bytes + 4095) / 4096; };
  auto *asq = static_cast<uint8_t *>(p.AllocateDxe(pages(adminEntries * 64) * 4096, onPage));
  auto *acq = static_cast<uint8_t *>(p.AllocateDxe(pages(adminEntries * 16) * 4096, onPage));
  auto *iosq = static_cast<uint8_t *>(p.AllocateDxe(pages(ioEntries * 64) * 4096, onPage));
  auto *iocq = static_cast<uint8_t *>(p.AllocateDxe(pages(ioEntries * 16) * 4096, onPage));
  auto *state = static_cast<NVME_QUEUE_STATE *>(p.AllocateDxe(sizeof(NVME_QUEUE_STATE), {}));
  *state = {};
  state->AdminPhase = state->IoPhase = 0;

  const uint8_t timeOut = in.ConsumeIntegralInRange<uint8_t>(0, 2);
  testsupport::SoundControllerBuffers buffers;
  buffers.bar = bar;
  buffers.pageSize = fuzz::Rare(in, 7) ? 4096u << 3 : pageSize;
  buffers.queueState = state;
  buffers.adminSubmission = asq;
  buffers.adminSubmissionPages = pages(adminEntries * 64);
  buffers.adminCompletion = acq;
  buffers.adminCompletionPages = pages(adminEntries * 16);
  buffers.adminLast = (uint16_t)(adminEntries - 1);
  buffers.ioSubmission = iosq;
  buffers.ioSubmissionPages = pages(ioEntries * 64);
  buffers.ioCompletion = iocq;
  buffers.ioCompletionPages = pages(ioEntries * 16);
  buffers.ioLast = (uint32_t)(ioEntries - 1);
  buffers.legacyBuffer = static_cast<uint8_t *>(p.AllocateDxe(NVME_LEGACY_BUFFER_SIZE, {}));
  buffers.identifyData = static_cast<uint8_t *>(p.AllocateDxe(NVME_IDENTIFY_DATA_SIZE, {}));
  NVME_CONTROLLER_RECORD record = testsupport::SoundControllerRecord(buffers);
  record.TimeOut = timeOut;
  p.CommunicateCopy(gVorSmmNvmeCommunicationGuid, testsupport::ControllerMessage(0, record));
  NVME_CONTROLLER_RECORD *c = gNvmeSmm.ControllerTable[0];
  FUZZ_CHECK(c != nullptr, "a sound controller record was refused");
  dev.record = c;
  // The DXE side left it enabled and ready on those queues.
  dev.cc = NVME_CC_BRINGUP_CONFIG | NvmeCcMpsField(pageSize) | NVME_CC_EN;
  dev.rdy = true;
  dev.aqa = NvmeAqa(c->AdminCompletionQueueSize, c->AdminSubmissionQueueSize);
  dev.asq[0] = (uint32_t)c->AdminSubmissionMapped;
  dev.asq[1] = (uint32_t)(c->AdminSubmissionMapped >> 32);
  dev.acq[0] = (uint32_t)c->AdminCompletionMapped;
  dev.acq[1] = (uint32_t)(c->AdminCompletionMapped >> 32);

  // The PM timer: running, now and then stopped or reading back and forth.
  bool oddTimer = true;
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 14:
      p.SetPmTimerReading([](uint64_t, uint64_t) { return 0x345678u; });
      break;
    case 15:
      p.SetPmTimerReading([](uint64_t reads, uint64_t) { return 0x100000u + (uint32_t)(reads & 1) * 7; });
      break;
    default:
      oddTimer = false;
      break;
  }

  bool stopped = false;
  uint64_t copiesBroughtUp = 0;
  for (int op = 0; op < 8 && in.remaining_bytes() > 0; op++) {
    // How the controller behaves from here on.
    static const int delays[] = {0, 0, 1, 3, -1};
    dev.readyDelay = delays[in.ConsumeIntegralInRange<int>(0, 4)];
    dev.disableDelay = delays[in.ConsumeIntegralInRange<int>(0, 4)];
    dev.shutdownReads = fuzz::Rare(in, 7) ? in.ConsumeIntegralInRange<int>(1, 3) : 0;
    dev.cfs = fuzz::Rare(in, 15);
    dev.allOnes = fuzz::Rare(in, 31);
    dev.vs = fuzz::Rare(in, 31) ? NVME_VS_ABSENT : 0x00010400;
    dev.dropCompletions = fuzz::Rare(in, 7);
    dev.errorStatus = fuzz::Rare(in, 7) ? in.ConsumeIntegralInRange<uint16_t>(1, 0x7FF) : 0;
    if (fuzz::Rare(in, 15)) {
      dev.cc &= ~NVME_CC_EN;  // an operating system took the controller
      dev.rdy = false;
    }
    if (ioMmu && fuzz::Rare(in, 7)) {
      static const EFI_STATUS failures[] = {EFI_OUT_OF_RESOURCES, EFI_NOT_READY, EFI_DEVICE_ERROR};
      p.Control(in.ConsumeBool() ? sim::Service::IoMmuAllocateBuffer : sim::Service::IoMmuFreeBuffer)
          .FailNth(in.ConsumeIntegralInRange<uint64_t>(1, 3), failures[in.ConsumeIntegralInRange<int>(0, 2)]);
    }

    const uint64_t writesBefore = dev.writes, accessesBefore = dev.accesses;
    const size_t freesBefore = IoMmuFrees(p);
    const uint32_t recoveryBefore = c->QueueRecoveryState;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 4: {
        // A record the hand-off never stored, as another SMM driver may pass
        // one: none at all, the default record start-up publishes (no
        // registers), or a copy of the stored one without queue state, with
        // a page size no controller offers, or (with an IoMmu) a page above
        // 4 KiB whose allocation it could not remember, or with queues larger
        // than its pages. Each is refused before a register is written.
        auto *copy = new NVME_CONTROLLER_RECORD(*c);
        NVME_CONTROLLER_RECORD *target = copy;
        const int variant = in.ConsumeIntegralInRange<int>(0, 6);
        switch (variant) {
          case 0:
            target = nullptr;
            break;
          case 1:
            target = gNvmeSmm.DefaultControllerRecord;
            break;
          case 2:
            copy->NvmeDxeSmmDataArea = nullptr;
            break;
          case 3:
            copy->MemoryPageSizeMin = in.ConsumeBool() ? 4096 + 512 : 4096u << 8;
            break;
          case 4:
            // Without an IoMmu such a copy would be brought up on the
            // stored record's queues: the same controller again.
            copy->MemoryPageSizeMin = 8192;
            if (!ioMmu)
              copy->NvmeDxeSmmDataArea = nullptr;
            break;
          case 6:
            // Admin queues of one entry more than the pages it names hold:
            // without an IoMmu no buffer of the right size can be had.
            copy->AdminSubmissionQueueSize = copy->AdminCompletionQueueSize =
                (uint16_t)(copy->AdminSubmissionPages * 4096 / 64);
            if (ioMmu)
              copy->NvmeDxeSmmDataArea = nullptr;
            break;
          default:
            break;  // the copy as it is
        }
        // A copy of a record on 4 KiB pages, with an IoMmu, is a caller's
        // own record of the same controller: a bring-up through it takes
        // queues of its own and puts the controller on them. The stored
        // record has then lost the controller to it (its commands are
        // refused) until a bring-up through the stored record takes it back.
        const bool takesOver = variant == 5 && ioMmu && copy->MemoryPageSizeMin == 4096;
        if (variant == 5 && !takesOver)
          copy->NvmeDxeSmmDataArea = nullptr;  // else the same controller brought up again
        if (takesOver) {
          dev.record = copy;
          EFI_STATUS status;
          {
            fuzz::TickBudget budget(p, StateBudgetTicks(copy->TimeOut, oddTimer), "AdminQueueSetup");
            status = AdminQueueSetup(copy);
          }
          dev.record = c;
          copiesBroughtUp++;
          FUZZ_CHECK(status != EFI_SUCCESS || (dev.Enabled() && dev.rdy), "a copy's bring-up left it not ready");
          delete copy;
          break;
        }
        const bool stop = in.ConsumeBool() && target != copy;
        const EFI_STATUS status = stop ? ControllerStop(target) : AdminQueueSetup(target);
        FUZZ_CHECK(EFI_ERROR(status) && dev.writes == writesBefore, "a record never stored was driven: %llx",
                   (unsigned long long)status);
        delete copy;
        break;
      }
      case 0: {
        // Now and then queue sizes programmed by someone else, the queues'
        // addresses still ours: only AQA then says the controller is not on
        // our queues, and the bring-up must go the whole way.
        const bool otherSizes = fuzz::Rare(in, 15);
        if (otherSizes)
          dev.aqa ^= 1;
        const uint32_t aqaBefore = dev.aqa;
        EFI_STATUS status;
        {
          fuzz::TickBudget budget(p, StateBudgetTicks(c->TimeOut, oddTimer), "AdminQueueSetup");
          status = AdminQueueSetup(c);
        }
        // A bring-up refused before it programmed AQA leaves the sizes as
        // they were (the commands that follow are judged against ours).
        if (otherSizes && dev.aqa == aqaBefore)
          dev.aqa ^= 1;
        const bool early = status == EFI_NOT_FOUND || status == EFI_NOT_READY || status == EFI_UNSUPPORTED ||
                           (EFI_ERROR(status) && status != EFI_DEVICE_ERROR);
        if (status == EFI_SUCCESS) {
          FUZZ_CHECK(dev.Enabled() && dev.rdy, "a bring-up that succeeded left the controller not ready");
          FUZZ_CHECK(c->QueueRecoveryState == NVME_QUEUE_RECOVERY_NORMAL && c->ControllerStopped == 0 &&
                         c->AdminQueuesReady == 1,
                     "a bring-up that succeeded left the record failed or stopped");
          stopped = false;
          ++gBringUps;
        } else if (early) {
          FUZZ_CHECK(dev.writes == writesBefore, "a bring-up refused with %llx wrote a register",
                     (unsigned long long)status);
          FUZZ_CHECK(c->QueueRecoveryState == recoveryBefore, "a bring-up refused early failed the controller");
        } else {
          FUZZ_CHECK(!dev.Enabled() || dev.writes == writesBefore, "a failed bring-up left the controller enabled");
          FUZZ_CHECK(c->QueueRecoveryState == NVME_QUEUE_RECOVERY_FAILED || dev.writes == writesBefore,
                     "a failed bring-up left the controller usable");
        }
        break;
      }
      case 1: {
        EFI_STATUS status;
        {
          fuzz::TickBudget budget(p, StateBudgetTicks(c->TimeOut, oddTimer), "ControllerStop");
          status = ControllerStop(c);
        }
        ++gStops;
        stopped = true;
        FUZZ_CHECK(c->ControllerStopped == 1 && c->AdminQueuesReady == 0, "a stop left the record up");
        FUZZ_CHECK(!dev.Enabled() || dev.allOnes, "a stop left CC.EN set");
        if (!dev.Quiet() || dev.allOnes) {
          FUZZ_CHECK(IoMmuFrees(p) == freesBefore, "queues given back to a controller that is not quiet");
          FUZZ_CHECK(status != EFI_SUCCESS, "a stop of a controller that stays ready succeeded");
        }
        break;
      }
      default: {
        NVME_COMMAND_REQUEST request{};
        const std::vector<uint8_t> entry = in.ConsumeBytes<uint8_t>(64);
        if (!entry.empty())
          std::memcpy(&request, entry.data(), entry.size());
        request.AdminCommand = in.ConsumeBool() ? 1 : 0;
        request.QueueId = request.AdminCommand != 0 ? 0 : 1;
        request.TimeoutMs = in.ConsumeIntegralInRange<uint32_t>(1, 2);
        if (request.AdminCommand != 0 && fuzz::Rare(in, 7))
          request.Opcode = NVME_ADMIN_ASYNC_EVENT_REQUEST;
        NVME_COMPLETION_ENTRY completion{};
        EFI_STATUS status;
        {
          fuzz::TickBudget budget(
              p, fuzz::CommandBudgetTicks(request.TimeoutMs, kTicksPerRead) + StateBudgetTicks(0, oddTimer),
              "RunNvmeCommand");
          status = RunNvmeCommand(c, &request, &completion);
        }
        if (stopped) {
          // A controller failed before its stop may answer as failed.
          const bool refused =
              status == EFI_NOT_READY || (recoveryBefore == NVME_QUEUE_RECOVERY_FAILED && status == EFI_DEVICE_ERROR);
          FUZZ_CHECK(refused && dev.accesses == accessesBefore,
                     "a command on a stopped controller got %llx with %llu register accesses",
                     (unsigned long long)status, (unsigned long long)(dev.accesses - accessesBefore));
          ++gRefusedStopped;
        }
        if (recoveryBefore == NVME_QUEUE_RECOVERY_FAILED) {
          FUZZ_CHECK(EFI_ERROR(status) && dev.writes == writesBefore, "a failed controller was used");
        }
        if (status == EFI_SUCCESS && !stopped)
          ++gCommandsDone;
        break;
      }
    }
    fuzz::CheckPlatform(p, "admin queue");
    // Two queues a bring-up, and two more kept from a stop the controller did
    // not answer; a copy's bring-up keeps its own, which only its caller
    // could give back.
    FUZZ_CHECK(LiveIoMmuBuffers(p) <= 4 + 2 * copiesBroughtUp + RefusedFrees(p), "%llu IoMmu buffers live",
               (unsigned long long)LiveIoMmuBuffers(p));
    p.Control(sim::Service::IoMmuAllocateBuffer).Clear();
    p.Control(sim::Service::IoMmuFreeBuffer).Clear();
  }
  p.Mmio().Detach(&dev);
  return 0;
}
